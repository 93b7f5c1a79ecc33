#include "platform/log/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/scoped_tz.hpp"

using namespace std::string_view_literals;
using platform::log::EventLog;
using platform::log::EventLogOptions;
using platform::log::Field;
using platform::log::Level;
using platform::log::TimePoint;

namespace {

// An in-memory file the log writes into, read back whole.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("events", MFD_CLOEXEC)) {}
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  int fd() const { return fd_; }

  std::string contents() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

  std::vector<std::string> lines() const { return splitLines(contents()); }

  static std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    EXPECT_EQ(start, s.size()) << "output does not end with a line feed";
    return out;
  }

 private:
  int fd_;
};

TimePoint atNanos(std::int64_t ns) {
  return TimePoint(std::chrono::nanoseconds(ns));
}

// A clock moved by hand.
struct ManualClock {
  std::atomic<std::int64_t> ns{1'700'000'000'000'000'000};
  platform::log::Clock fn() {
    return [this] { return atNanos(ns.load()); };
  }
};

std::vector<std::string> keysOf(const boost::json::object& obj) {
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  return keys;
}

// The "stacktrace" text split into its entries: {function, "\tfile:line"}.
std::vector<std::pair<std::string, std::string>> stackEntries(const std::string& trace) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> lines = MemFile::splitLines(trace + "\n");
  EXPECT_EQ(lines.size() % 2, 0u) << trace;
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2)
    entries.emplace_back(lines[i], lines[i + 1]);
  return entries;
}

std::uint32_t slotOf(std::string_view msg) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : msg) h = (h ^ c) * 16777619u;
  return h % 4096;
}

}  // namespace

TEST(EventLogEscaping, BytesAreEscapedOrReplaced) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\"", R"(say \"hi\")"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\0\x01\x1f\x08\x0c"sv, R"(\u0000\u0001\u001f\u0008\u000c)"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays as it is
      {"a\xff"
       "b\x80",
       R"(a\ufffdb\ufffd)"},                                // bytes that never lead
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong two-byte form
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong four-byte form
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate half
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xe2\x82"
       "a",
       R"(\ufffd\ufffda)"},                         // truncated, text follows
      {"x\xf0\x9f\x98", R"(x\ufffd\ufffd\ufffd)"},  // truncated at the end
      {"\xc3\xa9\xc3", "\xc3\xa9\\ufffd"},
  };
  for (const auto& c : cases) {
    std::string out;
    platform::log::appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + std::string(c.want) + "\"") << "input: " << testing::PrintToString(c.in);
    // Whatever came in, the result is JSON that reads back.
    boost::system::error_code ec;
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

TEST(EventLogEvents, InfoEventLayout) {
  MemFile file;
  EventLog log({.fd = file.fd(), .clock = [] { return atNanos(1'500'000'000); }});
  const unsigned line = __LINE__ + 1;
  log.info("served \"x\"", {Field::text("user", "bob"), Field::integer("status", -404),
                            Field::url("url", "https://h.example/p?q=1&r=2")});

  EXPECT_EQ(
      file.contents(),
      R"({"level":"info","ts":1.5,"caller":"unit/event_log_test.cpp:)" + std::to_string(line) +
          R"(","msg":"served \"x\"","user":"bob","status":-404,"url":"https://h.example/p?q=1&r=2"})"
          "\n");
}

TEST(EventLogEvents, ErrorEventEndsWithCallersStack) {
  MemFile file;
  EventLog log({.fd = file.fd()});
  const unsigned line = __LINE__ + 1;
  log.error("upstream failed", {Field::text("peer", "10.0.0.1:443")});

  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto obj = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(keysOf(obj),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "peer", "stacktrace"}));
  EXPECT_EQ(obj["level"], "error");
  EXPECT_EQ(obj["caller"].as_string(), "unit/event_log_test.cpp:" + std::to_string(line));

  auto entries = stackEntries(std::string(obj["stacktrace"].as_string()));
  ASSERT_GE(entries.size(), 2u) << obj["stacktrace"];
  EXPECT_EQ(
      entries[0].first.rfind("EventLogEvents_ErrorEventEndsWithCallersStack_Test::TestBody", 0), 0u)
      << obj["stacktrace"];
  EXPECT_NE(entries[0].second.find("event_log_test.cpp:"), std::string::npos);
  for (const auto& [function, where] : entries) {
    EXPECT_FALSE(function.empty());
    EXPECT_EQ(where.rfind('\t', 0), 0u) << where;
    EXPECT_NE(where.rfind(':'), std::string::npos) << where;
  }
}

namespace {

[[gnu::noinline]] void failElsewhere(EventLog& log) {
  log.error("elsewhere failed");
  asm volatile("");  // keeps the call from becoming a tail call
}

std::string stackOf(const std::string& line) {
  return std::string(boost::json::parse(line).as_object()["stacktrace"].as_string());
}

}  // namespace

// Frames are symbolised once per address: events from one place print the
// same stack every time, and an event from another place prints its own.
TEST(EventLogEvents, RepeatedErrorsPrintEachTheirOwnStack) {
  MemFile file;
  EventLog log({.fd = file.fd()});
  for (int i = 0; i < 2; ++i) {
    log.error("here failed");
    failElsewhere(log);
  }
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(stackOf(lines[0]), stackOf(lines[2]));
  EXPECT_EQ(stackOf(lines[1]), stackOf(lines[3]));
  auto here = stackEntries(stackOf(lines[0]));
  auto elsewhere = stackEntries(stackOf(lines[1]));
  ASSERT_FALSE(here.empty());
  ASSERT_GE(elsewhere.size(), 2u);
  EXPECT_EQ(
      here[0].first.rfind("EventLogEvents_RepeatedErrorsPrintEachTheirOwnStack_Test::TestBody", 0),
      0u)
      << stackOf(lines[0]);
  EXPECT_NE(elsewhere[0].first.find("failElsewhere"), std::string::npos) << stackOf(lines[1]);
  EXPECT_EQ(elsewhere[1].first.rfind(
                "EventLogEvents_RepeatedErrorsPrintEachTheirOwnStack_Test::TestBody", 0),
            0u)
      << stackOf(lines[1]);
}

TEST(EventLogEvents, TimestampIsShortestPlainDecimal) {
  struct Case {
    std::int64_t ns;
    std::string_view want;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      {0, "0"},
      {1, "0.000000001"},
      {1'000'000, "0.001"},
      {1'500'000'000, "1.5"},
      {1'700'000'000'000'000'000, "1700000000"},
      {1'700'000'000'123'456'789, ""},
      {1'734'567'890'987'654'321, ""},
  };
  for (const auto& c : cases) {
    MemFile file;
    EventLog log({.fd = file.fd(), .clock = [&] { return atNanos(c.ns); }});
    log.info("tick");
    const std::string out = file.contents();
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
    ASSERT_TRUE(v.as_object()["ts"].is_number()) << out;

    const auto from = out.find(R"("ts":)") + 5;
    const std::string ts = out.substr(from, out.find(',', from) - from);
    EXPECT_EQ(ts.find_first_of("eE"), std::string::npos) << ts;
    double back = -1;
    auto [end, ec2] = std::from_chars(ts.data(), ts.data() + ts.size(), back);
    ASSERT_TRUE(ec2 == std::errc() && end == ts.data() + ts.size()) << ts;
    EXPECT_EQ(back, static_cast<double>(c.ns) / 1e9) << ts;
    if (!c.want.empty()) {
      EXPECT_EQ(ts, c.want);
    }
  }
}

TEST(EventLogEvents, EventsBelowInfoAreDropped) {
  MemFile file;
  EventLog log({.fd = file.fd()});
  log.log(Level::Debug, "noise");
  log.log(Level::Warn, "careful");
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(boost::json::parse(lines[0]).as_object()["level"], "warn");
}

TEST(EventLogEvents, ErrorLinesBecomeTrimmedErrorEvents) {
  MemFile file;
  EventLog log({.fd = file.fd()});
  auto lines = log.errorLines();
  const unsigned line = __LINE__ + 1;
  lines.writeLine(" \t http: TLS handshake error from 10.1.2.3:5555: EOF \r\n");

  auto out = file.lines();
  ASSERT_EQ(out.size(), 1u);
  auto obj = boost::json::parse(out[0]).as_object();
  EXPECT_EQ(keysOf(obj), (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace"}));
  EXPECT_EQ(obj["level"], "error");
  EXPECT_EQ(obj["msg"], "http: TLS handshake error from 10.1.2.3:5555: EOF");
  EXPECT_EQ(obj["caller"].as_string(), "unit/event_log_test.cpp:" + std::to_string(line));
  auto entries = stackEntries(std::string(obj["stacktrace"].as_string()));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(
      entries[0].first.rfind("EventLogEvents_ErrorLinesBecomeTrimmedErrorEvents_Test::TestBody", 0),
      0u)
      << obj["stacktrace"];
}

class EventLogSampling : public testing::Test {
 protected:
  std::size_t written() { return file.lines().size(); }
  void burst(Level level, platform::log::Message msg, int n) {
    for (int i = 0; i < n; ++i) log.log(level, msg);
  }

  MemFile file;
  ManualClock clock;
  EventLog log{{.fd = file.fd(), .clock = clock.fn()}};
};

TEST_F(EventLogSampling, FirstHundredThenEveryHundredthPerWindow) {
  burst(Level::Info, "cache miss", 1000);
  EXPECT_EQ(written(), 109u);  // 1..100, then 200, 300, ..., 1000

  // Still the same window: counts 1001..1099. The text now comes at run time
  // rather than as a literal and must land on the same counter.
  clock.ns += 999'999'999;
  burst(Level::Info, std::string("cache miss"), 99);
  EXPECT_EQ(written(), 109u);

  clock.ns += 1;  // one second after the window opened: counting starts over
  burst(Level::Info, "cache miss", 1000);
  EXPECT_EQ(written(), 218u);
}

// A lazily built event shares the counter of its message, builds its fields
// only when kept, and is written as the plain call would write it.
TEST_F(EventLogSampling, LazyFieldsAreBuiltOnlyForKeptEvents) {
  int built = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      log.info("rewrite", {Field::text("k", "v")});
    } else {
      log.infoLazy("rewrite", [&](auto put) {
        ++built;
        const std::string value = "v";
        put({Field::text("k", value)});
      });
    }
  }
  // Counts 1..100 kept, then 200 and 300; the lazy calls are the even
  // counts: 50 of the first hundred, and both later ones.
  EXPECT_EQ(written(), 102u);
  EXPECT_EQ(built, 52);
  auto lines = file.lines();
  auto first = boost::json::parse(lines[0]).as_object();
  auto second = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(second["k"], "v");
  EXPECT_EQ(second["msg"], first["msg"]);
  EXPECT_EQ(second.size(), first.size());
}

TEST_F(EventLogSampling, CountersAreKeptPerLevelAndMessageSlot) {
  // Messages in distinct slots, and two whose hashes share a slot.
  std::map<std::uint32_t, std::string> bySlot;
  std::string sharedA, sharedB;
  for (int i = 0; sharedB.empty(); ++i) {
    std::string m = "message " + std::to_string(i);
    auto [it, fresh] = bySlot.emplace(slotOf(m), m);
    if (!fresh) {
      sharedA = it->second;
      sharedB = m;
    }
  }
  std::string apart = "apart";
  while (slotOf(apart) == slotOf(sharedA)) apart += '!';

  for (int i = 0; i < 150; ++i) {
    log.info(sharedA);
    log.info(apart);
  }
  EXPECT_EQ(written(), 200u);

  clock.ns += 2'000'000'000;
  for (int i = 0; i < 150; ++i) {
    log.info(sharedA);
    log.info(sharedB);
  }
  EXPECT_EQ(written(), 200u + 102u);  // one counter: 1..100, 200, 300

  clock.ns += 2'000'000'000;
  burst(Level::Info, "same text", 150);
  burst(Level::Warn, "same text", 150);
  EXPECT_EQ(written(), 302u + 200u);
}

TEST(EventLogConcurrency, LinesOfConcurrentWritersNeverMix) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      received.append(buf, static_cast<std::size_t>(n));
  });

  constexpr int kThreads = 4, kEach = 2000;
  // Larger than the pipe's atomic write size, so only the log's lock keeps
  // lines whole.
  const std::string payload(5000, 'p');
  {
    EventLog log({.fd = fds[1]});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string msg = "worker " + std::to_string(t) + " event " + std::to_string(i);
          log.info(msg, {Field::text("payload", payload), Field::integer("i", i)});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::string> messages;
  for (const auto& line : MemFile::splitLines(received)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(0, 200);
    EXPECT_EQ(v.as_object()["payload"].as_string(), payload);
    messages.emplace(v.as_object()["msg"].as_string());
  }
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(EventLogWriteErrors, FailedWriteIsReportedOnErrorOutput) {
  struct Case {
    const char* tz;
    std::int64_t ns;
    std::string_view wantTime;
  };
  const Case cases[] = {
      {"XST-5:30", 1'123'456'780, "1970-01-01 05:30:01.12345678 +0530 XST"},
      {"XST-5:30", 2'000'000'000, "1970-01-01 05:30:02 +0530 XST"},
      {"WXT+7", 1'700'000'000'000'000'001, "2023-11-14 15:13:20.000000001 -0700 WXT"},
  };
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const auto& c : cases) {
    testsupport::ScopedTz tz(c.tz);
    MemFile errors;
    EventLog log({.fd = full, .errorFd = errors.fd(), .clock = [&] { return atNanos(c.ns); }});
    log.info("lost");
    EXPECT_EQ(errors.contents(),
              std::string(c.wantTime) + " write error: " + std::strerror(ENOSPC) + "\n");
  }
  ::close(full);
}
