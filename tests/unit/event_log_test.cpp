#include "platform/log/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/stack.hpp"
#include "platform/symboliser.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_tz.hpp"

using namespace std::string_view_literals;
using platform::log::EventLog;
using platform::log::EventLogOptions;
using platform::log::Field;
using platform::log::Level;
using platform::log::StackText;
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

// ------------------------------------------------ stacks symbolised elsewhere

namespace {

// Holds the symboliser's worker until released, so that what a logging call
// left to it is still outstanding when the test looks.
class HeldWorker {
 public:
  HeldWorker() {
    platform::symboliser::post([held = released_.get_future().share()] { held.wait(); });
  }
  ~HeldWorker() { release(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;
  void release() {
    if (done_) return;
    done_ = true;
    released_.set_value();
  }

 private:
  bool done_ = false;
  std::promise<void> released_;
};

std::vector<std::string> functionsOf(const std::vector<std::pair<std::string, std::string>>& e) {
  std::vector<std::string> out;
  for (const auto& entry : e) out.push_back(entry.first);
  return out;
}

// Runs `body` in a child process that stands in for the proxy: it has a
// single thread when it starts, as the proxy has when it starts its
// symboliser. Returns what the child wrote to the descriptor it is given, and
// its exit status, once it has ended (bounded; a child that overruns is
// killed).
struct ChildRun {
  std::string out;
  int status = -1;
};

// ThreadSanitizer cannot follow a child that starts threads after a fork of a
// multi-threaded process; ctest runs each test in a process of its own, where
// the fork comes first.
bool forkUnsupportedHere() {
#if defined(__SANITIZE_THREAD__)
  std::size_t threads = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec))
    ++threads;
  return threads > 1;
#else
  return false;
#endif
}

ChildRun runAsProxy(const std::function<void(int fd)>& body) {
  ChildRun r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (child < 0) return r;
  int st = 0;
  bool ended = testsupport::eventually([&] { return ::waitpid(child, &st, WNOHANG) == child; },
                                       std::chrono::seconds(10));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
  }
  r.status = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void report(int fd, const std::string& key, const std::string& value) {
  const std::string line = key + " " + value + "\n";
  (void)!::write(fd, line.data(), line.size());
}

// The child's reports ("key value" lines) and its events (JSON lines).
struct ChildReport {
  std::map<std::string, std::string> values;
  std::vector<boost::json::object> events;
};

ChildReport readReport(const std::string& out) {
  ChildReport r;
  for (const auto& line : MemFile::splitLines(out)) {
    if (line.starts_with("{")) {
      r.events.push_back(boost::json::parse(line).as_object());
    } else {
      auto sp = line.find(' ');
      r.values[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
  }
  return r;
}

// The state letter of /proc/<pid>/stat; 0 when there is no such process.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

// The caller's thread captures the stack and moves on; the text is made on
// the worker, and the line that comes out is the one the caller would have
// written itself, with the time of the call.
TEST(EventLogDeferredStacks, ErrorEventIsFinishedOffTheCallingThreadInItsUsualForm) {
  MemFile inlineFile, deferredFile;
  ManualClock clock;
  EventLog inlineLog({.fd = inlineFile.fd(), .clock = clock.fn(), .stacks = StackText::Inline});
  EventLog deferredLog(
      {.fd = deferredFile.fd(), .clock = clock.fn(), .stacks = StackText::Deferred});
  failElsewhere(inlineLog);

  const auto symbolisedBefore = platform::symboliser::symbolisedOnThisThread();
  const std::int64_t raisedAt = clock.ns.load();
  {
    HeldWorker held;
    failElsewhere(deferredLog);
    deferredLog.info("after the failure");
    clock.ns += 5'000'000'000;
    // Written neither the failure nor what the thread logged after it.
    EXPECT_EQ(deferredFile.contents(), "");
    // Request handlers call sync() for every request: it never waits for the
    // worker.
    std::atomic<bool> synced{false};
    std::thread syncer([&] {
      deferredLog.sync();
      synced = true;
    });
    EXPECT_TRUE(testsupport::eventually([&] { return synced.load(); }, std::chrono::seconds(5)));
    held.release();
    syncer.join();
    deferredLog.flush();
  }
  EXPECT_EQ(platform::symboliser::symbolisedOnThisThread(), symbolisedBefore);

  auto lines = deferredFile.lines();
  ASSERT_EQ(lines.size(), 2u);
  auto event = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(keysOf(event),
            (std::vector<std::string>{"level", "ts", "caller", "msg", "stacktrace"}));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["msg"], "elsewhere failed");
  EXPECT_EQ(event["ts"].to_number<double>(), static_cast<double>(raisedAt) / 1e9);
  EXPECT_EQ(boost::json::parse(lines[1]).as_object()["msg"], "after the failure");

  // The same frames as the caller's own symbolising gives; only the line
  // of this test's call differs.
  auto reference = stackEntries(stackOf(inlineFile.lines().at(0)));
  auto deferred = stackEntries(stackOf(lines[0]));
  ASSERT_GE(deferred.size(), 2u) << stackOf(lines[0]);
  EXPECT_EQ(functionsOf(deferred), functionsOf(reference)) << stackOf(lines[0]);
  EXPECT_EQ(deferred[0], reference[0]);
  EXPECT_NE(deferred[0].first.find("failElsewhere"), std::string::npos);
  EXPECT_EQ(deferred[1].first.rfind(
                "EventLogDeferredStacks_ErrorEventIsFinishedOffTheCallingThreadInItsUsualForm_"
                "Test::TestBody",
                0),
            0u);
  EXPECT_NE(deferred[1].second.find("event_log_test.cpp:"), std::string::npos);
}

// Once the frames of a place are known, its next events need no worker: a
// burst of failures from one place is written as it happens.
TEST(EventLogDeferredStacks, FramesSeenBeforeAreWrittenAtOnce) {
  MemFile file;
  EventLog log({.fd = file.fd(), .stacks = StackText::Deferred});
  // Each failure on a thread of its own: the same frames every time, from
  // the thread's start to the logger.
  const auto failOnANewThread = [&log] { std::thread([&log] { failElsewhere(log); }).join(); };
  failOnANewThread();
  log.flush();
  ASSERT_EQ(file.lines().size(), 1u);
  {
    HeldWorker held;
    failOnANewThread();
    EXPECT_EQ(file.lines().size(), 2u);
  }
  log.flush();
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(stackOf(lines[0]), stackOf(lines[1]));
}

// As the proxy runs: the symboliser started while single-threaded forks its
// helper, which does all the reading of debug information; the helper holds
// none of the proxy's output and ends with it.
TEST(EventLogDeferredStacks, HelperSymbolisesForTheProcessAndEndsWithIt) {
  if (forkUnsupportedHere()) GTEST_SKIP() << "run on its own under ThreadSanitizer";
  ChildRun run = runAsProxy([](int fd) {
    // Counted since the fork: what the test process did before is no concern.
    const auto inProcessBefore = platform::symboliser::symbolisedInProcess();
    platform::symboliser::start();
    const pid_t helper = platform::symboliser::helperPid();
    report(fd, "helper", std::to_string(helper));
    EventLog log({.fd = fd});  // StackText::Auto, as the proxy's
    failElsewhere(log);
    log.flush();
    // A wrapped failure's extended form symbolises the same way.
    const std::string direct = platform::Stack::capture().format();
    report(fd, "direct", direct.substr(0, direct.find('\n')));
    report(fd, "inprocess",
           std::to_string(platform::symboliser::symbolisedInProcess() - inProcessBefore));
    char target[256];
    for (int i : {1, 2}) {
      const std::string link = "/proc/" + std::to_string(helper) + "/fd/" + std::to_string(i);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      report(fd, "fd" + std::to_string(i), std::string(target, n > 0 ? n : 0));
    }
  });
  ASSERT_EQ(run.status, 0) << run.out;
  ChildReport r = readReport(run.out);
  const pid_t helper = std::stoi(r.values["helper"]);
  ASSERT_GT(helper, 0) << run.out;
  EXPECT_EQ(r.values["fd1"], "/dev/null");
  EXPECT_EQ(r.values["fd2"], "/dev/null");
  EXPECT_EQ(r.values["inprocess"], "0") << run.out;

  ASSERT_EQ(r.events.size(), 1u) << run.out;
  auto entries = stackEntries(std::string(r.events[0]["stacktrace"].as_string()));
  ASSERT_GE(entries.size(), 2u) << run.out;
  EXPECT_NE(entries[0].first.find("failElsewhere"), std::string::npos) << run.out;
  EXPECT_NE(entries[0].second.find("event_log_test.cpp:"), std::string::npos) << run.out;
  EXPECT_NE(entries[1].first.find("HelperSymbolisesForTheProcessAndEndsWithIt"), std::string::npos)
      << run.out;
  EXPECT_NE(r.values["direct"].find("HelperSymbolisesForTheProcessAndEndsWithIt"),
            std::string::npos)
      << run.out;

  // Its parent gone, the helper goes too (left as a zombie at most, for
  // whoever inherited it to reap).
  EXPECT_TRUE(testsupport::eventually([&] {
    const char s = processState(helper);
    return s == 0 || s == 'Z';
  }));
}

// A helper that dies is reaped at once, and the worker symbolises in its
// place.
TEST(EventLogDeferredStacks, DeadHelperIsReapedAndTheWorkerTakesOver) {
  if (forkUnsupportedHere()) GTEST_SKIP() << "run on its own under ThreadSanitizer";
  ChildRun run = runAsProxy([](int fd) {
    const auto inProcessBefore = platform::symboliser::symbolisedInProcess();
    platform::symboliser::start();
    const pid_t helper = platform::symboliser::helperPid();
    ::kill(helper, SIGKILL);
    const bool reaped = testsupport::eventually([&] { return processState(helper) == 0; });
    report(fd, "reaped", reaped ? "yes" : "no");
    report(fd, "helper", std::to_string(platform::symboliser::helperPid()));
    EventLog log({.fd = fd});
    failElsewhere(log);
    log.flush();
    report(fd, "inprocess",
           std::to_string(platform::symboliser::symbolisedInProcess() - inProcessBefore));
  });
  ASSERT_EQ(run.status, 0) << run.out;
  ChildReport r = readReport(run.out);
  EXPECT_EQ(r.values["reaped"], "yes");
  EXPECT_EQ(r.values["helper"], "0");
  EXPECT_NE(r.values["inprocess"], "0") << run.out;
  ASSERT_EQ(r.events.size(), 1u) << run.out;
  auto entries = stackEntries(std::string(r.events[0]["stacktrace"].as_string()));
  ASSERT_GE(entries.size(), 2u) << run.out;
  EXPECT_NE(entries[0].first.find("failElsewhere"), std::string::npos) << run.out;
}
