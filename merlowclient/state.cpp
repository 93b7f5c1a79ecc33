#include "merlowclient/state.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace merlowclient {

namespace {

// The low 32 bits of the number truncated toward zero to a signed 64-bit
// integer. Values beyond that range saturate first (so 1e19 gives 0xFFFFFFFF
// and -1e19 gives 0); the node never sends such values and nothing reads the
// list, so only a stable answer matters.
std::uint32_t rollupPeriod(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  std::int64_t i = 0;
  if (x >= kTwo63) {
    i = std::numeric_limits<std::int64_t>::max();
  } else if (x < -kTwo63) {
    i = std::numeric_limits<std::int64_t>::min();
  } else {
    i = static_cast<std::int64_t>(x);
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(i));
}

// A named entry or the totals: failures inside are not the document's, and
// whatever decoded before them stays.
RollupDetails lenientDetails(const platform::JsonValue& v) {
  RollupDetails details;
  platform::JsonDecoder ignored;
  platform::decodeJsonInto(v, details, ignored);
  return details;
}

}  // namespace

void describeJson(FileSystemDetails& r, platform::JsonFields& f) {
  f.record("FileSystemDetails").add("id", r.ID).add("totalMb", r.TotalMB).add("availMb", r.FreeMB);
}

void describeJson(RollupDetails& r, platform::JsonFields& f) {
  f.record("RollupDetails")
      .add("fs", r.FilesSystem)
      .add("put.calls", r.PutCalls)
      .add("put.elapsed_us", r.PutElapsedUS)
      .add("get.calls", r.GetCalls)
      .add("get.proxy_calls", r.GetProxyCalls)
      .add("get.count", r.GetCount)
      .add("get.elapsed_us", r.GetElapsedUS)
      .add("extend.calls", r.ExtendCalls);
}

void describeJson(NodeState& r, platform::JsonFields& f) {
  f.record("NodeState")
      .add("identity", r.Identity)
      .add("current", r.Current)
      .add("next", r.Next)
      .add("nnt", r.NNT)
      .add("text", r.Text)
      .add("histogram", r.Histogram)
      .add("base_rollup", r.BaseRollup)
      .add("rollups", r.Rollups)
      .add("nnt_cache_size", r.NNTCacheSize)
      .add("rusage.utime", r.RUsageUTime)
      .add("rusage.stime", r.RUsageSTime)
      .add("rusage.maxrss", r.RUsageMaxRSS)
      .add("rusage.minflt", r.RUsageMinFLT)
      .add("rusage.majflt", r.RUsageMajFLT)
      .add("rusage.nswap", r.RUsageNSwap)
      .add("rusage.inblock", r.RUsageInBlock)
      .add("rusage.oublock", r.RUsageOuBlock)
      .add("rusage.msgsnd", r.RUsageMsgSnd)
      .add("rusage.msgrcv", r.RUsageMsgRcv)
      .add("rusage.nsignals", r.RUsageNSignals)
      .add("rusage.nvcsw", r.RUsageNvcSW)
      .add("rusage.nivcsw", r.RUsageNivcSW)
      .add("max_peer_lag", r.MaxPeerLag)
      .add("avg_peer_lag", r.AvgPeerLag)
      .add("features", r.Features)
      .add("version", r.Version)
      .add("application", r.Application);
}

bool decodeOwnJson(const platform::JsonValue& v, Rollup& out, platform::JsonDecoder& d) {
  if (!v.isNull() && !v.isObject()) {
    d.mismatch(v, "Rollup");
    return false;
  }
  // The generic view: one value per key (the last), numbers as 64-bit floats.
  std::map<std::string, platform::JsonValue> members;
  for (const auto& m : v.members) members.insert_or_assign(m.key, m.value);
  for (auto& [key, value] : members) {
    if (platform::Error e = platform::toUntypedJson(value)) {
      d.fail(e.text() + " in " + d.where());
      return false;
    }
  }

  // Appends: a Rollup decoded twice (a repeated member) keeps both lists.
  if (auto it = members.find("rollups"); it != members.end() && it->second.isArray()) {
    for (const auto& item : it->second.items) {
      // Periods are numbers; anything else in the list is skipped rather than
      // failing the whole state document over a field nothing reads.
      double x = 0;
      if (!item.isNumber() || !platform::jsonNumberToDouble(item.text, x)) continue;
      out.RollupList.push_back(rollupPeriod(x));
    }
  }

  out.Aggregate = RollupDetails{};
  if (auto it = members.find("aggregate"); it != members.end() && it->second.isObject()) {
    out.Aggregate = lenientDetails(it->second);
  }

  RollupEntries entries;
  for (const auto& [key, value] : members) {
    if (key.starts_with("rollup_")) entries.insert_or_assign(key, lenientDetails(value));
  }
  out.RollupEntries = std::move(entries);
  return true;
}

bool decodeOwnJson(const platform::JsonValue& v, Features& out, platform::JsonDecoder& d) {
  out = Features{};
  std::map<std::string, std::string> flags;
  if (!v.isNull() && !v.isObject()) {
    d.mismatch(v, "Features");
    return false;
  }
  if (!platform::decodeJsonInto(v, flags, d)) return false;
  const std::array<std::pair<const char*, bool*>, 6> keys{{
      {"text:store", &out.TextStore},
      {"histogram:store", &out.HistogramStore},
      {"nnt:second_order", &out.NNTSecondOrder},
      {"histogram:dynamic_rollups", &out.HistogramDynamicRollups},
      {"nnt:store", &out.NNTStore},
      {"features", &out.FeatureFlags},
  }};
  for (const auto& [key, flag] : keys) {
    auto it = flags.find(key);
    *flag = it != flags.end() && it->second == "1";
  }
  return true;
}

platform::Error decodeNodeState(std::string_view body, NodeState& out) {
  out = NodeState{};
  return platform::decodeJsonDocument(body, out);
}

}  // namespace merlowclient
