// Decoding of the storage nodes' state, gossip and topology documents.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "merlowclient/gossip.hpp"
#include "merlowclient/state.hpp"
#include "merlowclient/topology.hpp"
#include "platform/json_decode.hpp"

using merlowclient::Features;
using merlowclient::Gossip;
using merlowclient::GossipDetail;
using merlowclient::NodeState;
using merlowclient::Rollup;
using merlowclient::RollupDetails;
using merlowclient::Topology;
using merlowclient::TopologyNode;

namespace {

// A document that fails, and a piece of the message it must fail with.
struct Failure {
  // Shows up only in the output of a failed case, so two cases may share it.
  const char* name;
  std::string body;
  // Looked for as a substring of the error text, so a fragment such as "json:" is enough where the
  // rest of the wording does not matter.
  std::string message;
};

// Decodes a body that must be accepted. It uses EXPECT because the ASSERT macros need a function
// returning void; after a failure the caller goes on with whatever was decoded so far.
NodeState decodedState(const std::string& body) {
  NodeState s;
  platform::Error e = merlowclient::decodeNodeState(body, s);
  EXPECT_FALSE(e) << body << ": " << e.text();
  return s;
}

// Decodes a body that must be refused and returns the error text for the caller to search. The
// record itself is dropped, so what a failed decode leaves in it is not checked.
std::string stateFailure(const std::string& body) {
  NodeState s;
  platform::Error e = merlowclient::decodeNodeState(body, s);
  EXPECT_TRUE(e) << body;
  return e.text();
}

// Every key of the state document with a distinct value, so that a key bound
// to the wrong field or misspelt shows.
TEST(NodeStateRecord, EveryKeyReachesItsField) {
  // The rusage counters run from 9 to 19 without a gap, in the order of the array further down; a
  // new counter has to continue the run in both places.
  const std::string body = R"({
    "identity": "node-a", "current": "c1", "next": "n2",
    "nnt": {"rollups": [60]}, "text": {"rollups": [300]}, "histogram": {"rollups": [1800]},
    "base_rollup": 3, "rollups": [4, 5], "nnt_cache_size": 6,
    "rusage.utime": 7.5, "rusage.stime": 8.25, "rusage.maxrss": 9, "rusage.minflt": 10,
    "rusage.majflt": 11, "rusage.nswap": 12, "rusage.inblock": 13, "rusage.oublock": 14,
    "rusage.msgsnd": 15, "rusage.msgrcv": 16, "rusage.nsignals": 17, "rusage.nvcsw": 18,
    "rusage.nivcsw": 19, "max_peer_lag": 20.5, "avg_peer_lag": 21.5,
    "features": {"text:store": "1", "histogram:store": "1", "nnt:second_order": "1",
                 "histogram:dynamic_rollups": "1", "nnt:store": "1", "features": "1"},
    "version": "v1.2", "application": "store"
  })";
  NodeState s = decodedState(body);
  EXPECT_EQ(s.Identity, "node-a");
  EXPECT_EQ(s.Current, "c1");
  EXPECT_EQ(s.Next, "n2");
  EXPECT_EQ(s.NNT.RollupList, std::vector<std::uint32_t>{60});
  EXPECT_EQ(s.Text.RollupList, std::vector<std::uint32_t>{300});
  EXPECT_EQ(s.Histogram.RollupList, std::vector<std::uint32_t>{1800});
  EXPECT_EQ(s.BaseRollup, 3u);
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(s.Rollups, (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(s.NNTCacheSize, 6u);
  // Fractions such as 7.5 and 8.25 are exact in binary, so plain equality holds for the
  // floating-point fields.
  EXPECT_EQ(s.RUsageUTime, 7.5);
  EXPECT_EQ(s.RUsageSTime, 8.25);
  const std::uint64_t counters[] = {s.RUsageMaxRSS, s.RUsageMinFLT,  s.RUsageMajFLT,
                                    s.RUsageNSwap,  s.RUsageInBlock, s.RUsageOuBlock,
                                    s.RUsageMsgSnd, s.RUsageMsgRcv,  s.RUsageNSignals,
                                    s.RUsageNvcSW,  s.RUsageNivcSW};
  // Index 0 is maxrss with 9 and index 3 is nswap with 12, up to index 10, nivcsw, with 19. A
  // mismatch prints the index of the counter that got the wrong value.
  for (std::uint64_t i = 0; i < std::size(counters); ++i) EXPECT_EQ(counters[i], 9 + i) << i;
  EXPECT_EQ(s.MaxPeerLag, 20.5);
  EXPECT_EQ(s.AvgPeerLag, 21.5);
  EXPECT_EQ(s.Features, (Features{true, true, true, true, true, true}));
  EXPECT_EQ(s.Version, "v1.2");
  EXPECT_EQ(s.Application, "store");
}

// Keys match as whole names in any letter case, and members apply in document order, so the last
// match wins whichever way it is spelt. A null leaves the field as it was, and reading stops after
// the first complete value.
TEST(NodeStateRecord, MemberMatchingAndFraming) {
  const struct {
    const char* name;
    std::string body;
    // Turns a default record into the expected one. As the whole record is compared, a value that
    // strays into a field the case does not mention fails it too.
    std::function<void(NodeState&)> want;
  } cases[] = {
      {"capitalised key", R"({"Identity":"a"})", [](NodeState& s) { s.Identity = "a"; }},
      {"any letter case", R"({"IDENTITY":"a","BASE_ROLLUP":2})",
       [](NodeState& s) {
         s.Identity = "a";
         s.BaseRollup = 2;
       }},
      {"case-folded later wins", R"({"identity":"a","Identity":"b"})",
       [](NodeState& s) { s.Identity = "b"; }},
      {"exact later wins", R"({"Identity":"b","identity":"a"})",
       [](NodeState& s) { s.Identity = "a"; }},
      {"repeated key", R"({"current":"x","current":"y"})", [](NodeState& s) { s.Current = "y"; }},
      {"nulls leave zero",
       R"({"identity":null,"base_rollup":null,"rollups":null,"rusage.utime":null,
           "features":null,"version":null})",
       [](NodeState&) {}},
      {"null keeps an earlier value", R"({"identity":"a","identity":null})",
       [](NodeState& s) { s.Identity = "a"; }},
      {"unknown members", R"({"zzz":[1,{"identity":"no"}],"identity":"a","ident":"b"})",
       [](NodeState& s) { s.Identity = "a"; }},
      {"trailing bytes ignored", "{\"identity\":\"a\"} {garbage",
       [](NodeState& s) { s.Identity = "a"; }},
      {"blanks around", " \n\t{\"identity\":\"a\"}\n", [](NodeState& s) { s.Identity = "a"; }},
      {"top-level null", "null", [](NodeState&) {}},
      {"widest uint64", R"({"base_rollup":18446744073709551615})",
       [](NodeState& s) { s.BaseRollup = 18446744073709551615u; }},
      {"float takes any number", R"({"rusage.utime":-3,"rusage.stime":1e-3})",
       [](NodeState& s) {
         // A sign and an exponent are fine for a float field, while the unsigned fields refuse
         // both, as the failure cases below show.
         s.RUsageUTime = -3;
         s.RUsageSTime = 1e-3;
       }},
  };
  for (const auto& c : cases) {
    NodeState want;
    c.want(want);
    EXPECT_EQ(decodedState(c.body), want) << c.name;
  }
}

// Top-level fields are strict: one bad member fails the document. Integers have to be written as
// plain digits, so 1e2 is refused although it equals 100, and 18446744073709551616 is 2^64, one
// past the widest value. A body that merely stops gets the end-of-input message, while a comma
// before a closing brace is a syntax error.
TEST(NodeStateRecord, Failures) {
  const Failure cases[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"blanks only", "  \n", "unexpected end of JSON input"},
      {"truncated", R"({"identity":"a",)", "unexpected end of JSON input"},
      {"malformed", R"({"identity" "a"})", "json:"},
      {"trailing comma", R"({"identity":"a",})", "json:"},
      {"negative unsigned", R"({"base_rollup":-1})",
       "number -1 out of range for uint64 field NodeState.base_rollup"},
      {"beyond uint64", R"({"base_rollup":18446744073709551616})", "out of range"},
      {"fraction into unsigned", R"({"base_rollup":1.5})",
       "cannot decode number 1.5 into field NodeState.base_rollup of type uint64"},
      {"exponent into unsigned", R"({"nnt_cache_size":1e2})", "number 1e2"},
      {"text into number", R"({"base_rollup":"5"})",
       "cannot decode string into field NodeState.base_rollup of type uint64"},
      {"number into text", R"({"identity":5})",
       "cannot decode number into field NodeState.identity"},
      {"array into text", R"({"identity":["a"]})", "cannot decode array"},
      {"bool into float", R"({"max_peer_lag":true})", "cannot decode bool"},
      {"float beyond range", R"({"max_peer_lag":1e400})", "out of range"},
      {"text in number list", R"({"rollups":[1,"2"]})", "cannot decode string"},
      {"object as list", R"({"rollups":{}})", "cannot decode object"},
      {"array as document", "[]", "cannot decode array into value of type NodeState"},
      {"wrong kind after a good member", R"({"identity":"a","current":1,"next":"b"})",
       "NodeState.current"},
      {"case-folded member checked too", R"({"Base_Rollup":-2})", "out of range"},
  };
  for (const auto& c : cases) {
    // The streamed text is evaluated only when the expectation fails, so the second decode costs
    // nothing in a passing run.
    EXPECT_NE(stateFailure(c.body).find(c.message), std::string::npos)
        << c.name << ": " << stateFailure(c.body);
  }
}

// Inside a rollup, decoding is lenient: a member of the wrong kind is skipped or left at zero and
// the document still succeeds. That is why each fragment here goes through the helper that expects
// no error.
TEST(RollupRecord, ListEntriesAndAggregate) {
  using List = std::vector<std::uint32_t>;
  const struct {
    const char* name;
    std::string nnt;
    std::function<void(const Rollup&)> check;
  } cases[] = {
      {"periods", R"({"rollups":[60,300,1800]})",
       [](const Rollup& r) {
         EXPECT_EQ(r.RollupList, (List{60, 300, 1800}));
       }},
      {"periods truncated to 32 bits", R"({"rollups":[2.9,-1,4294967296,4294967297]})",
       [](const Rollup& r) {
         // Fractions are cut off and the low 32 bits kept: 2.9 gives 2, -1 has all bits set and
         // gives 4294967295, 4294967296 is 2^32 and gives 0, and 4294967297 gives 1.
         EXPECT_EQ(r.RollupList, (List{2, 4294967295u, 0, 1}));
       }},
      // Beyond the signed 64-bit range the value saturates before the low 32
      // bits are taken.
      {"periods beyond int64", R"({"rollups":[1e19,-1e19]})",
       [](const Rollup& r) {
         // 1e19 is clamped to 2^63-1, whose low 32 bits are all ones; -1e19 is clamped to -2^63,
         // whose low 32 bits are all zero.
         EXPECT_EQ(r.RollupList, (List{4294967295u, 0}));
       }},
      {"non-numbers in the list skipped", R"({"rollups":["60",null,{},5]})",
       [](const Rollup& r) { EXPECT_EQ(r.RollupList, List{5}); }},
      {"list that is not an array", R"({"rollups":"60"})",
       [](const Rollup& r) { EXPECT_TRUE(r.RollupList.empty()); }},
      {"entry names",
       R"({"rollup_60":{"put.calls":1},"rollup_":{"get.calls":2},"Rollup_60":{},"rollup":{},
           "rollups":[],"xrollup_1":{}})",
       [](const Rollup& r) {
         // A key makes an entry when it starts with "rollup_" in exactly this case, even with
         // nothing after the underscore. Unlike ordinary members, "Rollup_60" is not matched
         // regardless of case. The assertion only leaves this lambda, so the remaining cases still
         // run.
         ASSERT_EQ(r.RollupEntries.size(), 2u);
         EXPECT_EQ(r.RollupEntries.at("rollup_60").PutCalls, 1u);
         EXPECT_EQ(r.RollupEntries.at("rollup_").GetCalls, 2u);
       }},
      {"entry that is not an object", R"({"rollup_x":5})",
       [](const Rollup& r) { EXPECT_EQ(r.RollupEntries.at("rollup_x"), RollupDetails{}); }},
      {"entry keeps what decoded",
       R"({"rollup_60":{"put.calls":"x","get.calls":3,"fs":{"id":4,"totalMb":1.5,"availMb":"no"}}})",
       [](const Rollup& r) {
         // The text under "put.calls" leaves that count at zero without losing the members after
         // it, and the same holds one level down, in "fs".
         const RollupDetails& d = r.RollupEntries.at("rollup_60");
         EXPECT_EQ(d.PutCalls, 0u);
         EXPECT_EQ(d.GetCalls, 3u);
         EXPECT_EQ(d.FilesSystem.ID, 4u);
         EXPECT_EQ(d.FilesSystem.TotalMB, 1.5);
       }},
      {"entry counts pass through 64-bit floats",
       R"({"rollup_1":{"put.calls":9007199254740993,"get.calls":-1,"extend.calls":5}})",
       [](const Rollup& r) {
         const RollupDetails& d = r.RollupEntries.at("rollup_1");
         // 9007199254740993 is 2^53+1, which a double cannot hold, so it rounds to the even
         // neighbour 2^53. The count of -1 becomes 0 instead of wrapping round or failing, unlike
         // a negative top-level number.
         EXPECT_EQ(d.PutCalls, 9007199254740992u);
         EXPECT_EQ(d.GetCalls, 0u);
         EXPECT_EQ(d.ExtendCalls, 5u);
       }},
      {"every field of an entry",
       R"({"rollup_9":{"fs":{"id":1,"totalMb":2.5,"availMb":3.5},"put.calls":4,
           "put.elapsed_us":5,"get.calls":6,"get.proxy_calls":7,"get.count":8,
           "get.elapsed_us":9,"extend.calls":10}})",
       [](const Rollup& r) {
         // The initialiser is positional, and the values rise in field order from the file
         // system's id to the extend calls, so two swapped fields would show. Reordering the
         // struct's members means reordering these values.
         EXPECT_EQ(r.RollupEntries.at("rollup_9"),
                   (RollupDetails{{1, 2.5, 3.5}, 4, 5, 6, 7, 8, 9, 10}));
       }},
      {"aggregate", R"({"aggregate":{"put.calls":7}})",
       [](const Rollup& r) {
         EXPECT_EQ(r.Aggregate, (RollupDetails{{}, 7, 0, 0, 0, 0, 0, 0}));
       }},
      {"aggregate that is not an object", R"({"aggregate":5})",
       [](const Rollup& r) { EXPECT_EQ(r.Aggregate, RollupDetails{}); }},
      {"aggregate with a bad member", R"({"aggregate":{"put.calls":-7,"get.count":2}})",
       [](const Rollup& r) {
         // The refused -7 leaves zero, and "get.count", the fifth number after the file system,
         // still gets its 2.
         EXPECT_EQ(r.Aggregate, (RollupDetails{{}, 0, 0, 0, 0, 2, 0, 0}));
       }},
      {"null", "null", [](const Rollup& r) { EXPECT_EQ(r, Rollup{}); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas and carry no case name of their own; the trace adds it to each
    // failure they report.
    SCOPED_TRACE(c.name);
    // The fragment is pasted in as the value of "nnt", so it has to be complete JSON, and every
    // case passes through the decoder of the whole state document.
    NodeState s = decodedState(R"({"nnt":)" + c.nnt + "}");
    c.check(s.NNT);
  }
}

// The leniency ends at the rollup itself: a value of another kind in its place fails the whole
// document. Null is the exception, and leaves the rollup empty.
TEST(RollupRecord, OnlyANonObjectFailsTheDocument) {
  const Failure cases[] = {
      {"string", R"({"text":"x"})",
       "cannot decode string into field NodeState.text of type Rollup"},
      {"array", R"({"histogram":[1]})", "cannot decode array"},
      {"number", R"({"nnt":60})", "cannot decode number"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(stateFailure(c.body).find(c.message), std::string::npos)
        << c.name << ": " << stateFailure(c.body);
  }
}

// Feature keys are compared exactly, unlike the keys of the state document, and a flag is set by
// the text "1" alone. Any other text clears it, so a later "0" undoes an earlier "1", and unknown
// keys change nothing.
TEST(FeaturesRecord, OnlyTheTextOneUnderAnExactKeySetsAFlag) {
  const struct {
    const char* name;
    std::string features;
    // Filled by position: the third flag is nnt:second_order, the fifth nnt:store and the sixth
    // features.
    Features want;
  } cases[] = {
      {"mixed values",
       R"({"nnt:store":"1","text:store":"0","histogram:store":"yes"})",
       {false, false, false, false, true, false}},
      {"capitalised key", R"({"NNT:STORE":"1"})", {}},
      {"other spellings of one", R"({"nnt:store":"11","text:store":"true","features":""})", {}},
      {"null value",
       R"({"nnt:store":null,"features":"1"})",
       {false, false, false, false, false, true}},
      {"later repeat wins", R"({"nnt:store":"1","nnt:store":"0"})", {}},
      {"unknown keys",
       R"({"disk:store":"1","nnt:second_order":"1"})",
       {false, false, true, false, false, false}},
      {"null features", "null", {}},
  };
  for (const auto& c : cases) {
    NodeState s = decodedState(R"({"features":)" + c.features + "}");
    EXPECT_EQ(s.Features, c.want) << c.name;
  }

  // The kind of each value is checked even under a key that names no feature, so "other" with true
  // fails the document while "disk:store" with a text passes.
  const Failure failures[] = {
      {"number value", R"({"features":{"nnt:store":1}})", "cannot decode number"},
      {"bool value", R"({"features":{"other":true}})", "cannot decode bool"},
      {"not an object", R"({"features":["nnt:store"]})", "cannot decode array"},
  };
  for (const auto& c : failures) {
    EXPECT_NE(stateFailure(c.body).find(c.message), std::string::npos)
        << c.name << ": " << stateFailure(c.body);
  }
}

TEST(GossipRecord, EntriesInDocumentOrder) {
  const std::string body = R"([
    {"id":"a","gossip_time":"1700000000.5","gossip_age":"0.25","topo_current":"c",
     "topo_next":"n","topo_state":"stable","latency":{"b":"1ms","c":null},"extra":1},
    null,
    {"ID":"b","gossip_age":"3.5"},
    {"id":"c","gossip_age":null}
  ] trailing)";
  Gossip g;
  // The assertions here and on the size stop the test before the indexing below could run past the
  // end of a short list.
  ASSERT_FALSE(merlowclient::decodeGossip(body, g));
  ASSERT_EQ(g.size(), 4u);
  // The two times arrive as quoted text and come out as doubles. A null latency keeps its key with
  // an empty text, and the unknown "extra" is passed over.
  EXPECT_EQ(g[0],
            (GossipDetail{"a", 1700000000.5, 0.25, "c", "n", "stable", {{"b", "1ms"}, {"c", ""}}}));
  // A null entry still takes its place in the list as a default record, so positions match those
  // in the document.
  EXPECT_EQ(g[1], GossipDetail{});
  EXPECT_EQ(g[2], (GossipDetail{"b", 0, 3.5, "", "", "", {}}));
  EXPECT_EQ(g[3], (GossipDetail{"c", 0, 0, "", "", "", {}}));
}

// The text must itself be a valid JSON number, which rules out blanks around it, leading zeros and
// hexadecimal. The quotes are required as well: a bare 3.5 is refused.
TEST(GossipRecord, FloatsCarriedAsStrings) {
  const struct {
    std::string age;
    double want;
  } good[] = {{R"("3.5")", 3.5}, {R"("-2")", -2}, {R"("1e3")", 1000}, {R"("0")", 0}};
  for (const auto& c : good) {
    Gossip g;
    platform::Error e = merlowclient::decodeGossip(R"([{"gossip_age":)" + c.age + "}]", g);
    ASSERT_FALSE(e) << c.age << ": " << e.text();
    EXPECT_EQ(g.at(0).Age, c.want) << c.age;
  }
  // Each item is raw JSON put in unquoted, so "null" here is the four-letter text, which fails,
  // whereas a bare null is accepted and leaves zero. This loop uses gossip_time and the one above
  // gossip_age, so both fields get exercised.
  for (const char* age : {"3.5", R"("")", R"("abc")", R"(" 1")", R"("1 ")", R"("01")", R"("0x10")",
                          R"("null")", "true", R"(["1"])"}) {
    Gossip g;
    EXPECT_TRUE(
        merlowclient::decodeGossip(R"([{"id":"a","gossip_time":)" + std::string(age) + "}]", g))
        << age;
  }
}

TEST(GossipRecord, Failures) {
  const Failure cases[] = {
      {"object instead of array", R"({"id":"a"})", "cannot decode object into value of type list"},
      {"entry of the wrong kind", R"([{"id":"a"},5])",
       "cannot decode number into value of type GossipDetail"},
      {"bare number age", R"([{"gossip_age":3.5}])", "GossipDetail.gossip_age"},
      {"latency value not text", R"([{"latency":{"b":1}}])", "cannot decode number"},
      {"latency not an object", R"([{"latency":"1ms"}])", "cannot decode string"},
      {"empty body", "", "unexpected end of JSON input"},
      {"malformed", R"([{"id":"a"})", "unexpected end of JSON input"},
      {"malformed", R"([{"id":'a'}])", "json:"},
  };
  for (const auto& c : cases) {
    Gossip g;
    platform::Error e = merlowclient::decodeGossip(c.body, g);
    // Stops the whole test at the first body that is wrongly accepted, since there would be no
    // message to search.
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.text().find(c.message), std::string::npos) << c.name << ": " << e.text();
  }
}

// Only direct children of the root named exactly "node" become entries, so the one nested in
// "meta" and the capitalised one are left out. Content inside a node and anything after the
// closing root tag are ignored.
TEST(TopologyRecord, NodesFromTheDocumentElement) {
  const std::string body = R"(<?xml version="1.0"?>
<nodes n="3" hash="ignored" extra="1">
  <meta><node id="nested" address="x"/></meta>
  <node id="n1" address="10.0.0.1" port="7000" apiport="8080" weight="100" colour="red"/>
  <node id="n2" address="host-b" port=" 7001 " apiport="8081" weight="-5"><child/>text</node>
  <Node id="capital"/>
  <node/>
</nodes>
<<< not xml & after the document)";
  Topology t;
  platform::Error e = merlowclient::decodeTopology(body, t);
  ASSERT_FALSE(e) << e.text();
  // The third member stays empty although the root carries a "hash" attribute, and so does the
  // last zero of each node, which no attribute here fills. The port " 7001 " loses its blanks,
  // unlike the numbers in gossip texts, and a node without attributes is kept with zeros.
  Topology want{"nodes",
                3,
                "",
                {
                    {"node", "n1", "10.0.0.1", 7000, 8080, 100, 0},
                    {"node", "n2", "host-b", 7001, 8081, -5, 0},
                    {"node", "", "", 0, 0, 0, 0},
                }};
  EXPECT_EQ(t, want);
}

// Ports must fit 16 bits, and a number has to be decimal to its end, so "80a" is not read as 80.
// The count 9223372036854775808 is 2^63, one past int64. The root must be "nodes" itself; finding
// one further down does not help.
TEST(TopologyRecord, Failures) {
  const Failure cases[] = {
      {"apiport above 65535", R"(<nodes><node apiport="70000"/></nodes>)", "apiport"},
      {"negative port", R"(<nodes><node port="-1"/></nodes>)", "port"},
      {"port not a number", R"(<nodes><node port="80a"/></nodes>)", "port"},
      {"weight not decimal", R"(<nodes><node weight="0x10"/></nodes>)", "weight"},
      {"count beyond int64", R"(<nodes n="9223372036854775808"/>)", "attribute n="},
      {"root named node", R"(<node id="a"/>)", "expected element type <nodes> but have <node>"},
      {"other root", R"(<cluster><nodes/></cluster>)", "expected element type <nodes>"},
      {"empty body", "", "unexpected end of XML input"},
      {"unclosed", "<nodes><node id=\"a\"/>", "unexpected end of XML input"},
      {"mismatched tags", "<nodes><node></nodes>", "xml: mismatched tag"},
      {"not xml", "{\"nodes\":[]}", "xml:"},
  };
  for (const auto& c : cases) {
    Topology t;
    platform::Error e = merlowclient::decodeTopology(c.body, t);
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.text().find(c.message), std::string::npos) << c.name << ": " << e.text();
  }
}

// Integer widths the node records do not use in JSON, checked through a
// record of the test's own.
struct Widths {
  std::int64_t I64 = 0;
  std::uint32_t U32 = 0;
  std::uint16_t U16 = 0;
};

// The decoder is a template declared before this function, so it can find it only through the
// types of the arguments. Keep it in the same namespace as Widths.
void describeJson(Widths& w, platform::JsonFields& f) {
  f.record("Widths").add("i64", w.I64).add("u32", w.U32).add("u16", w.U16);
}

// For each width the largest value passes and the next one fails, for instance 65535 and 65536 for
// 16 bits; the signed type is tried at its lower end too.
TEST(JsonDecode, IntegerWidths) {
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"i64":-9223372036854775808})", true},
      {R"({"i64":9223372036854775807})", true},
      {R"({"i64":9223372036854775808})", false},
      {R"({"i64":-9223372036854775809})", false},
      {R"({"i64":-0})", true},
      {R"({"u32":4294967295})", true},
      {R"({"u32":4294967296})", false},
      {R"({"u16":65535})", true},
      {R"({"u16":65536})", false},
      {R"({"u16":-1})", false},
  };
  for (const auto& c : cases) {
    Widths w;
    // A decode returns an error that is true on failure, hence the negation to compare it with the
    // expected success.
    EXPECT_EQ(!platform::decodeJsonDocument(c.body, w), c.ok) << c.body;
  }
  Widths w;
  // Matching in any letter case belongs to the decoder and not to the node records, so "I64" and
  // "U16" reach their fields here as well.
  ASSERT_FALSE(platform::decodeJsonDocument(R"({"I64":-5,"u32":7,"U16":9})", w));
  EXPECT_EQ(w.I64, -5);
  EXPECT_EQ(w.U32, 7u);
  EXPECT_EQ(w.U16, 9u);
}

TEST(JsonDecode, ParseReadsOneValue) {
  platform::JsonValue v;
  std::size_t used = 0;
  const std::string text = R"( {"a":[1,"x"],"a":2} {"b":3})";
  ASSERT_FALSE(platform::parseJson(text, v, &used));
  // The first object fills offsets 1 to 19 and the blank sits at 20, so 21 is reported, and a
  // caller could go on parsing from there.
  EXPECT_EQ(used, text.find(R"({"b")"));  // the blank after the value too
  ASSERT_EQ(v.members.size(), 2u);        // the repeat is kept for member-by-member decoding
  // A parsed number keeps its source text; turning it into a type, with the range checks above, is
  // left to the field it is decoded into.
  EXPECT_EQ(v.members[0].value.items[0].text, "1");
  EXPECT_EQ(v.members[1].value.text, "2");
}

}  // namespace
