// The documents a storage node serves, through the decoders the client uses:
// state and gossip (JSON), topology (XML), and the generic JSON tree under
// them.
//
// Invariants: every decoder starts from a fresh record (decoding into a
// filled one gives the same result); a decoded document reads the same with
// more bytes after it; the JSON tree parses the same from just the bytes it
// consumed, its number literals are JSON numbers, and the untyped rewrite is
// stable once applied; the topology path built from a node's current hash
// is clean.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "merlowclient/common.hpp"
#include "merlowclient/gossip.hpp"
#include "merlowclient/state.hpp"
#include "merlowclient/topology.hpp"
#include "platform/json_decode.hpp"

namespace {

using platform::JsonValue;

bool sameTree(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!sameTree(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key) return false;
    if (!sameTree(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

void checkNumbers(const JsonValue& v) {
  if (v.isNumber()) FUZZ_CHECK(platform::isJsonNumber(v.text), v.text);
  for (const auto& item : v.items) checkNumbers(item);
  for (const auto& m : v.members) checkNumbers(m.value);
}

void checkTree(std::string_view text) {
  JsonValue v;
  std::size_t consumed = 0;
  if (platform::parseJson(text, v, &consumed)) return;
  FUZZ_CHECK(consumed <= text.size());
  JsonValue prefix;
  FUZZ_CHECK(!platform::parseJson(text.substr(0, consumed), prefix), "the consumed bytes parse");
  FUZZ_CHECK(sameTree(v, prefix), "the consumed bytes give the same tree");
  checkNumbers(v);

  JsonValue once = v;
  if (platform::toUntypedJson(once)) return;
  checkNumbers(once);
  JsonValue twice = once;
  FUZZ_CHECK(!platform::toUntypedJson(twice), "an untyped tree converts again");
  FUZZ_CHECK(sameTree(once, twice), "the untyped form is stable");
}

// Decodes `text` three ways: into a fresh record, into one already holding
// the `sample` document, and with bytes after it. All must agree.
template <class T, class Decode>
bool decodeAgrees(std::string_view text, std::string_view sample, Decode decode, T& out) {
  platform::Error e = decode(text, out);
  T again;
  FUZZ_CHECK(!decode(sample, again), sample);
  platform::Error e2 = decode(text, again);
  FUZZ_CHECK(static_cast<bool>(e) == static_cast<bool>(e2) && e.text() == e2.text(), e.text());
  FUZZ_CHECK(again == out, "decoding into a filled record gives the same record");
  if (e) return false;
  std::string more(text);
  more += " ]</x>";
  T trailing;
  platform::Error e3 = decode(more, trailing);
  FUZZ_CHECK(!e3, e3.text());
  FUZZ_CHECK(trailing == out, "bytes after the document change nothing");
  return true;
}

void checkTopologyPath(std::string_view current) {
  std::string p = merlowclient::topologyPath(current);
  FUZZ_CHECK(!p.empty() && p[0] == '/', p);
  if (p == "/") return;
  std::string_view rest = std::string_view(p).substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", p);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

constexpr std::string_view kState =
    R"({"identity":"n1","current":"c1","next":"c2","base_rollup":60,"rollups":[60,300],)"
    R"("nnt":{"rollup_60":{"put.calls":3},"rollups":[60],"aggregate":{"get.count":1}},)"
    R"("features":{"nnt:store":"1"},"rusage.utime":1.5,"version":"v"})";
constexpr std::string_view kGossip =
    R"([{"id":"n1","gossip_time":"1.5","gossip_age":"0.25","topo_current":"c1",)"
    R"("latency":{"n2":"0.1"}}])";
constexpr std::string_view kTopology =
    R"(<nodes n="2"><node id="n1" address="10.0.0.1" port="8112" apiport="8112" weight="1"/>)"
    R"(<node id="n2" address="::1" port="1" apiport="2" weight="-3"/></nodes>)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkTree(text);

  merlowclient::NodeState state;
  if (decodeAgrees(text, kState, merlowclient::decodeNodeState, state)) {
    checkTopologyPath(state.Current);
    checkTopologyPath(state.Next);
  }

  merlowclient::Gossip gossip;
  decodeAgrees(text, kGossip, merlowclient::decodeGossip, gossip);

  merlowclient::Topology topo;
  if (decodeAgrees(text, kTopology, merlowclient::decodeTopology, topo)) {
    FUZZ_CHECK(topo.XMLName == "nodes", topo.XMLName);
    for (const auto& n : topo.Nodes) FUZZ_CHECK(n.XMLName == "node", n.XMLName);
  }
  return 0;
}
