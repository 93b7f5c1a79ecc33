// Where node requests go: reference resolution against a node's address and
// the topology request path.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "merlowclient/common.hpp"

using merlowclient::resolveURL;
using merlowclient::topologyPath;

namespace {

struct ResolveCase {
  const char* base;
  const char* ref;
  const char* out;
};

// Each reference resolves against its base to the expected text.
template <std::size_t N>
void expectResolves(const ResolveCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto base = boost::urls::parse_uri_reference(c.base);
    ASSERT_TRUE(base) << c.base;
    auto r = resolveURL(*base, c.ref);
    EXPECT_FALSE(r.err) << c.base << " " << c.ref << ": " << r.err.text();
    EXPECT_EQ(r.value, c.out) << c.base << " " << c.ref;
  }
}

TEST(NodeURL, ResolvesReferencesAgainstTheNodeAddress) {
  const ResolveCase cases[] = {
      // An absolute path replaces the base's path, query and fragment and
      // keeps everything before them, credentials included.
      {"http://u:p@h:1/base/x?q=1#f", "/state", "http://u:p@h:1/state"},
      {"https://[::1]:8443", "/gossip/json", "https://[::1]:8443/gossip/json"},
      {"http://h:1/a/b", "/topology/xml/abc?x=1", "http://h:1/topology/xml/abc?x=1"},
      // The general rules, for references that are not absolute paths.
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "//g/x", "http://g/x"},
      // No scheme or host to keep: the reference alone.
      {"", "/state", "/state"},
      {"//h:1/x", "/state", "//h:1/state"},
  };
  expectResolves(cases);
}

// Found by fuzzing (fuzz/regressions/url/absolute_ref_schemeless_base): the
// stand-in scheme lent to a base without one was removed after resolution
// even when the reference had replaced it with its own, so "http://x/y"
// against "//node:1" came out as "//x/y".
TEST(NodeURL, ReferenceKeepsItsOwnSchemeAgainstABaseWithout) {
  const ResolveCase cases[] = {
      {"//node:1", "http://x/y", "http://x/y"},
      {"", "https://h/a/../b?q", "https://h/b?q"},
      {"a/b", "x:c", "x:c"},
      {"//node:1/a", "c", "//node:1/c"},
  };
  expectResolves(cases);
}

// Found by fuzzing (fuzz/regressions/url/rootless_base_dot_segments): Boost
// leaves a URL inconsistent when it removes dot segments from a path without
// a leading "/", and the next read of it ran past its buffer (a crash for
// "htt/n" and "../x"). Such paths are kept away from the resolver.
TEST(NodeURL, PathsWithoutLeadingSlashResolveSafely) {
  const ResolveCase cases[] = {
      {"htt/n", ".././etaetacs.swd", "/etaetacs.swd"},
      {"a/b/c", "../d", "/a/d"},
      {"a/b", "c", "/a/c"},
      {"", "c", "/c"},
      {"http:a/b", "./c", "http:/a/c"},
      {"http://n", "http:&/.././x", "http:&/.././x"},
      {"//node:1", "urn:a:b", "urn:a:b"},
  };
  expectResolves(cases);
}

// Found by fuzzing (fuzz/regressions/url/host_not_read_back): a topology
// address such as "0.0.0.1:8112" becomes the host "0.0.0.1%3A8112", whose
// text Boost reads back as host "0.0.0.1" and a path, so the request would
// have gone to another machine.
TEST(NodeURL, ResultThatDoesNotReadBackFails) {
  boost::urls::url node;
  node.set_scheme("http");
  node.set_host("10.0.0.1:8112");
  node.set_port_number(8112);
  auto r = resolveURL(node, "/state");
  ASSERT_TRUE(r.err) << r.value;
  EXPECT_NE(r.err.text().find("does not parse back"), std::string::npos) << r.err.text();

  node.set_host("node-1.example");
  r = resolveURL(node, "/state");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, "http://node-1.example:8112/state");
}

TEST(NodeURL, ReferenceThatDoesNotParseFails) {
  auto base = boost::urls::parse_uri_reference("http://h:1");
  auto r = resolveURL(*base, "/topology/xml/%zz");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("parse \"/topology/xml/%zz\": ", 0), 0u) << r.err.text();
}

TEST(NodeURL, TopologyPathIsJoinedAndCleaned) {
  const struct {
    const char* current;
    const char* path;
  } cases[] = {
      {"", "/topology/xml"},
      {"abc", "/topology/xml/abc"},
      {"/abc/", "/topology/xml/abc"},
      {"a//b/./c", "/topology/xml/a/b/c"},
      {"a/../b", "/topology/xml/b"},
      {"..", "/topology"},
      {"../../../../x", "/x"},
      {".", "/topology/xml"},
      {"a%2Fb?q", "/topology/xml/a%2Fb?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(topologyPath(c.current), c.path) << c.current;
}

}  // namespace
