#pragma once
// The state document a storage node serves, and how it is decoded. Only
// Identity and Current are used by this system; the rest is there for callers.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json_decode.hpp"

namespace merlowclient {

struct FileSystemDetails {
  std::uint64_t ID = 0;
  double TotalMB = 0;  // megabytes
  double FreeMB = 0;   // megabytes

  friend bool operator==(const FileSystemDetails&, const FileSystemDetails&) = default;
};

struct RollupDetails {
  FileSystemDetails FilesSystem;
  std::uint64_t PutCalls = 0;
  std::uint64_t PutElapsedUS = 0;  // microseconds
  std::uint64_t GetCalls = 0;
  std::uint64_t GetProxyCalls = 0;
  std::uint64_t GetCount = 0;
  std::uint64_t GetElapsedUS = 0;  // microseconds
  std::uint64_t ExtendCalls = 0;

  friend bool operator==(const RollupDetails&, const RollupDetails&) = default;
};

// Keyed by the full member name ("rollup_60").
using RollupEntries = std::map<std::string, RollupDetails>;

// Statistics of one kind of stored data. Decodes itself (see decodeOwnJson).
struct Rollup {
  merlowclient::RollupEntries RollupEntries;
  std::vector<std::uint32_t> RollupList;
  RollupDetails Aggregate;

  friend bool operator==(const Rollup&, const Rollup&) = default;
};

// Decodes itself (see decodeOwnJson).
struct Features {
  bool TextStore = false;
  bool HistogramStore = false;
  bool NNTSecondOrder = false;
  bool HistogramDynamicRollups = false;
  bool NNTStore = false;
  bool FeatureFlags = false;

  friend bool operator==(const Features&, const Features&) = default;
};

struct NodeState {
  std::string Identity;
  std::string Current;  // hash of the topology the node serves
  std::string Next;     // hash of the topology the node moves to
  Rollup NNT;
  Rollup Text;
  Rollup Histogram;
  std::uint64_t BaseRollup = 0;
  std::vector<std::uint64_t> Rollups;
  std::uint64_t NNTCacheSize = 0;
  double RUsageUTime = 0;
  double RUsageSTime = 0;
  std::uint64_t RUsageMaxRSS = 0;
  std::uint64_t RUsageMinFLT = 0;
  std::uint64_t RUsageMajFLT = 0;
  std::uint64_t RUsageNSwap = 0;
  std::uint64_t RUsageInBlock = 0;
  std::uint64_t RUsageOuBlock = 0;
  std::uint64_t RUsageMsgSnd = 0;
  std::uint64_t RUsageMsgRcv = 0;
  std::uint64_t RUsageNSignals = 0;
  std::uint64_t RUsageNvcSW = 0;
  std::uint64_t RUsageNivcSW = 0;
  double MaxPeerLag = 0;
  double AvgPeerLag = 0;
  merlowclient::Features Features;
  std::string Version;
  std::string Application;

  friend bool operator==(const NodeState&, const NodeState&) = default;
};

void describeJson(FileSystemDetails& r, platform::JsonFields& f);
void describeJson(RollupDetails& r, platform::JsonFields& f);
void describeJson(NodeState& r, platform::JsonFields& f);

// A Rollup is read from a generic view of its object: members whose key starts
// with "rollup_" become entries, "rollups" the list, "aggregate" the totals.
// Only a value that is not an object (or null) fails; trouble inside an entry
// or the totals leaves what did decode. Numbers pass through 64-bit floats on
// the way, so counts above 2^53 lose their lowest digits.
bool decodeOwnJson(const platform::JsonValue& v, Rollup& out, platform::JsonDecoder& d);

// Each flag is set only by its exact key with the text "1". The value must be
// an object of strings (null counts as empty text), else it fails.
bool decodeOwnJson(const platform::JsonValue& v, Features& out, platform::JsonDecoder& d);

// Reads one JSON value from `body` (bytes after it are ignored) into a fresh
// `out`; the failure text is the decoder's own message.
platform::Error decodeNodeState(std::string_view body, NodeState& out);

}  // namespace merlowclient
