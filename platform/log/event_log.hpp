#pragma once
// The structured event log: one compact JSON object per line, written whole
// with a single write(2) so that lines of concurrent threads never mix. Hot
// messages are sampled per level and message so that a flood of one event
// cannot drown the rest or stall the callers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform::log {

// Events below Info are dropped. Levels above Error differ from it only in the
// name written: logging at them neither panics nor ends the process.
enum class Level : std::uint8_t { Debug, Info, Warn, Error, DPanic, Panic, Fatal };

// The lower-case name written as "level".
std::string_view levelName(Level level);

// One field of an event. Key and value are borrowed: they must outlive the
// logging call, nothing more.
struct Field {
  enum class Kind : std::uint8_t { Text, Integer };

  std::string_view key;
  Kind kind = Kind::Text;
  std::string_view textValue;
  std::int64_t intValue = 0;

  static constexpr Field text(std::string_view key, std::string_view value) {
    return Field{key, Kind::Text, value, 0};
  }
  static constexpr Field integer(std::string_view key, std::int64_t value) {
    return Field{key, Kind::Integer, {}, value};
  }
  // A URL is written as the string of its text form.
  static constexpr Field url(std::string_view key, std::string_view urlText) {
    return Field{key, Kind::Text, urlText, 0};
  }
};

// The 32-bit FNV-1a hash of a message, which picks its sampling counter.
constexpr std::uint32_t messageHash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

namespace detail {
// Text that is not a const char array (those are taken as literals).
template <class T>
concept RuntimeText = std::is_convertible_v<T&&, std::string_view> &&
    !(std::is_array_v<std::remove_reference_t<T>> && std::is_const_v<std::remove_reference_t<T>>);
}  // namespace detail

// An event's message with its hash. Hashing is a large part of the cost of an
// event the sampler drops, so a literal is hashed when the program is compiled;
// any other text (std::string, string_view, char pointer) when it is logged. A
// const char array that is not a constant must be passed as a string_view.
class Message {
 public:
  template <std::size_t N>
  consteval Message(const char (&text)[N])  // NOLINT: implicit on purpose
      : text_(text, std::char_traits<char>::length(text)), hash_(messageHash(text_)) {}

  template <detail::RuntimeText T>
  Message(T&& text)  // NOLINT: implicit on purpose
      : text_(std::string_view(std::forward<T>(text))), hash_(messageHash(text_)) {}

  constexpr std::string_view text() const { return text_; }
  constexpr std::uint32_t hash() const { return hash_; }

 private:
  std::string_view text_;
  std::uint32_t hash_;
};

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// Where the call stack of an error event is turned into text.
enum class StackText : std::uint8_t {
  // Deferred once the process has started its symboliser
  // (platform::symboliser::start), Inline otherwise.
  Auto,
  // Before the logging call returns, which waits for it; the event is written
  // by then.
  Inline,
  // Through the symboliser's worker unless every frame's text is already
  // known: the event is written from there, with the "ts" of the call, and
  // the calling thread's later events follow it there, so that each thread's
  // events keep their order. The calling thread never waits for debug
  // information.
  Deferred,
};

struct EventLogOptions {
  // Where events go.
  int fd = 2;
  // Where a failed event write is reported.
  int errorFd = 2;
  // Drives both the sampling windows and "ts"; the system clock when empty.
  Clock clock = {};
  StackText stacks = StackText::Auto;
};

// Appends `s` as a JSON string, quotes included. Bytes that do not start a
// well-formed UTF-8 sequence become U+FFFD one byte at a time.
void appendJsonString(std::string& out, std::string_view s);

// Replaces `out` with the full event line, line feed included. `stacktrace`
// is written only when not null.
void encodeEvent(std::string& out, Level level, TimePoint ts, std::string_view msg,
                 std::span<const Field> fields, const std::source_location& loc,
                 const std::string_view* stacktrace);

// The time as written in a write-error report: local date, time with the
// nanoseconds trimmed of trailing zeros, numeric zone and zone abbreviation.
std::string formatReportTime(TimePoint t);

class ErrorLineLogger;

class EventLog {
 public:
  explicit EventLog(EventLogOptions opts = {});
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The logging calls are kept out of line so the frames above them in a
  // stack trace are always the caller's.
  [[gnu::noinline]] void log(Level level, Message msg, std::initializer_list<Field> fields = {},
                             std::source_location loc = std::source_location::current());
  [[gnu::noinline]] void info(Message msg, std::initializer_list<Field> fields = {},
                              std::source_location loc = std::source_location::current());
  [[gnu::noinline]] void error(Message msg, std::initializer_list<Field> fields = {},
                               std::source_location loc = std::source_location::current());

  // An Info event whose fields cost something to build: `build` is called
  // only when the sampler lets the event through, with a function to which
  // it passes the fields, e.g.
  //   log.infoLazy("msg", [&](auto put) { put({Field::text("k", costly())}); });
  template <class Build>
  void infoLazy(Message msg, Build&& build,
                std::source_location loc = std::source_location::current()) {
    TimePoint t;
    if (!admitNow(Level::Info, msg, t)) return;
    build([&](std::initializer_list<Field> fields) {
      write(Level::Info, t, msg, std::span<const Field>(fields.begin(), fields.size()), loc);
    });
  }

  // Nothing to do, and it must stay so: request handlers call it for every
  // request. Events are written as they come, but for an error event whose
  // stack is still being symbolised (and what its thread logged after it),
  // which the worker writes shortly; flush() waits for those.
  void sync() {}

  // Waits until every event this log took before the call has been written.
  // Off event loops, and not on the symboliser's worker.
  void flush();

  // A line logger whose every line becomes an error event.
  ErrorLineLogger errorLines();

 private:
  friend class ErrorLineLogger;

  struct Counter {
    std::atomic<std::int64_t> resetAtNs{0};
    std::atomic<std::uint64_t> count{0};
  };
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  static constexpr std::int64_t kWindowNs = 1'000'000'000;

  TimePoint now() const;
  bool admit(Level level, const Message& msg, TimePoint now);
  [[gnu::noinline]] void emit(Level level, const Message& msg, std::span<const Field> fields,
                              const std::source_location& loc);
  // Whether the sampler lets the event through now; `t` is then its time.
  bool admitNow(Level level, const Message& msg, TimePoint& t);
  void write(Level level, TimePoint t, const Message& msg, std::span<const Field> fields,
             const std::source_location& loc);
  void writeEvent(std::string_view line);
  bool defersStacks() const;
  // Hands a job that ends in writeEvent to the symboliser's worker.
  void queue(std::function<void()> job);

  EventLogOptions opts_;
  std::unique_ptr<Counter[]> counters_;
  std::mutex writeMu_;
  // The number of the last job queued for this log (0: none).
  std::atomic<std::uint64_t> lastQueued_{0};
};

// Waits, at most `bound`, until every event any log handed to the
// symboliser's worker has been written: for exits that skip destructors.
void flushQueuedEvents(std::chrono::milliseconds bound);

// Adapts the event log to code that reports failures as lines of text: each
// line becomes one error event whose message is the trimmed line.
class ErrorLineLogger {
 public:
  explicit ErrorLineLogger(EventLog& log) : log_(&log) {}

  [[gnu::noinline]] void writeLine(std::string_view line,
                                   std::source_location loc = std::source_location::current());

 private:
  EventLog* log_;
};

}  // namespace platform::log
