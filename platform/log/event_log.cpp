#include "platform/log/event_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "platform/log/event_counts.hpp"
#include "platform/stack.hpp"
#include "platform/symboliser.hpp"
#include "platform/write_all.hpp"

namespace platform::log {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at p (at most `avail` bytes), or 0
// when p does not start one: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences all count as malformed.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char lead = p[0];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0)
      lo = 0xA0;  // overlong
    else if (lead == 0xED)
      hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0)
      lo = 0x90;  // overlong
    else if (lead == 0xF4)
      hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (avail < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The string's content without the surrounding quotes.
void appendJsonBody(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, copied = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    std::size_t seq = 0;
    if (c >= 0x80 && (seq = utf8SequenceLength(p + i, n - i)) != 0) {
      i += seq;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out += "\\ufffd";
        }
    }
    copied = ++i;
  }
  out.append(s.data() + copied, n - copied);
}

template <class T>
void appendNumber(std::string& out, T value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc() ? end : buf);
}

// "dir/file:line": only the directory holding the file is kept.
void appendCaller(std::string& out, const std::source_location& loc) {
  std::string_view path = loc.file_name();
  std::string_view shown = path;
  if (auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = path.rfind('/', last - 1); prev != std::string_view::npos) {
      shown = path.substr(prev + 1);
    }
  }
  out += '"';
  appendJsonBody(out, shown);
  out += ':';
  appendNumber(out, loc.line());
  out += '"';
}

void appendTimestamp(std::string& out, TimePoint ts) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ts.time_since_epoch());
  const double seconds = static_cast<double>(ns.count()) / 1e9;
  // Plain decimal with the fewest digits that read back as the same value.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  out.append(buf, ec == std::errc() ? end : buf);
}

// The captured stack starts inside the logger; the reader wants it to start
// at the code that logged.
std::string_view dropLoggerFrames(std::string_view trace) {
  while (trace.starts_with("platform::log::") || trace.starts_with("platform::Stack::")) {
    // Each entry is two lines: the function, then a tab and "file:line".
    auto nameEnd = trace.find('\n');
    auto entryEnd = nameEnd == std::string_view::npos ? nameEnd : trace.find('\n', nameEnd + 1);
    if (entryEnd == std::string_view::npos) return {};
    trace.remove_prefix(entryEnd + 1);
  }
  return trace;
}

// A thread's encoding buffer is kept between events; one that grew for an
// unusually large event is given back rather than pinned for the thread's life.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// The number of this thread's last event handed to the symboliser's worker.
// Until that one is written, the thread's further events follow it there: a
// request's "finished" never comes before its own error event.
thread_local std::uint64_t tLastQueued = 0;

bool behindQueuedEvent() {
  return tLastQueued != 0 && tLastQueued > symboliser::finished();
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  return "unknown";
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  appendJsonBody(out, s);
  out += '"';
}

namespace {

// The event up to and including its fields: what is known when it is logged.
void beginEvent(std::string& out, Level level, TimePoint ts, std::string_view msg,
                std::span<const Field> fields, const std::source_location& loc) {
  out.clear();
  out += "{\"level\":\"";
  out += levelName(level);
  out += "\",\"ts\":";
  appendTimestamp(out, ts);
  out += ",\"caller\":";
  appendCaller(out, loc);
  out += ",\"msg\":";
  appendJsonString(out, msg);
  for (const Field& f : fields) {
    out += ',';
    appendJsonString(out, f.key);
    out += ':';
    if (f.kind == Field::Kind::Integer) {
      appendNumber(out, f.intValue);
    } else {
      appendJsonString(out, f.textValue);
    }
  }
}

// The rest: the stack, when there is one, and the end of the line.
void endEvent(std::string& out, const std::string_view* stacktrace) {
  if (stacktrace != nullptr) {
    out += ",\"stacktrace\":";
    appendJsonString(out, *stacktrace);
  }
  out += "}\n";
}

}  // namespace

void encodeEvent(std::string& out, Level level, TimePoint ts, std::string_view msg,
                 std::span<const Field> fields, const std::source_location& loc,
                 const std::string_view* stacktrace) {
  beginEvent(out, level, ts, msg, fields, loc);
  endEvent(out, stacktrace);
}

std::string formatReportTime(TimePoint t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, len);
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string_view d(digits, 9);
    out += '.';
    out += d.substr(0, d.find_last_not_of('0') + 1);
  }
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off / 60) % 60,
                tm.tm_zone != nullptr ? tm.tm_zone : "");
  out += buf;
  return out;
}

EventLog::EventLog(EventLogOptions opts)
    : opts_(std::move(opts)),
      counters_(std::make_unique<Counter[]>(
          (static_cast<std::size_t>(Level::Fatal) - static_cast<std::size_t>(Level::Info) + 1) *
          kSlots)) {}

EventLog::~EventLog() {
  flush();
}

void EventLog::flush() {
  if (const std::uint64_t n = lastQueued_.load(std::memory_order_acquire); n != 0) {
    symboliser::waitFinished(n, std::chrono::steady_clock::time_point::max());
  }
}

void flushQueuedEvents(std::chrono::milliseconds bound) {
  if (const std::uint64_t n = symboliser::posted(); n != 0) {
    symboliser::waitFinished(n, std::chrono::steady_clock::now() + bound);
  }
}

void EventLog::log(Level level, Message msg, std::initializer_list<Field> fields,
                   std::source_location loc) {
  emit(level, msg, std::span<const Field>(fields.begin(), fields.size()), loc);
}

void EventLog::info(Message msg, std::initializer_list<Field> fields, std::source_location loc) {
  emit(Level::Info, msg, std::span<const Field>(fields.begin(), fields.size()), loc);
}

void EventLog::error(Message msg, std::initializer_list<Field> fields, std::source_location loc) {
  emit(Level::Error, msg, std::span<const Field>(fields.begin(), fields.size()), loc);
}

ErrorLineLogger EventLog::errorLines() {
  return ErrorLineLogger(*this);
}

TimePoint EventLog::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

bool EventLog::admit(Level level, const Message& msg, TimePoint t) {
  const std::size_t row = static_cast<std::size_t>(level) - static_cast<std::size_t>(Level::Info);
  Counter& c = counters_[row * kSlots + msg.hash() % kSlots];
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();

  // A window covers [start, start + 1 s): at its end exactly a new one opens.
  std::uint64_t n;
  std::int64_t resetAt = c.resetAtNs.load(std::memory_order_acquire);
  if (nowNs < resetAt) {
    n = c.count.fetch_add(1, std::memory_order_relaxed) + 1;
  } else {
    c.count.store(1, std::memory_order_relaxed);
    if (c.resetAtNs.compare_exchange_strong(resetAt, nowNs + kWindowNs,
                                            std::memory_order_acq_rel)) {
      n = 1;
    } else {
      // Another thread opened the window first; count this event in it.
      n = c.count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
  }
  const bool keep = n <= kFirst || (n - kFirst) % kThereafter == 0;
  countEvent(static_cast<unsigned>(level), keep);
  return keep;
}

void EventLog::emit(Level level, const Message& msg, std::span<const Field> fields,
                    const std::source_location& loc) {
  TimePoint t;
  if (!admitNow(level, msg, t)) return;
  write(level, t, msg, fields, loc);
}

bool EventLog::admitNow(Level level, const Message& msg, TimePoint& t) {
  if (level < Level::Info) return false;
  // The sampling window needs only coarse time, which costs a fraction of a
  // precise reading; the event's own time is read once it is to be written.
  if (opts_.clock) {
    t = opts_.clock();
    return admit(level, msg, t);
  }
  timespec coarse;
  clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  const TimePoint approx{std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec))};
  if (!admit(level, msg, approx)) return false;
  t = std::chrono::system_clock::now();
  return true;
}

bool EventLog::defersStacks() const {
  switch (opts_.stacks) {
    case StackText::Inline:
      return false;
    case StackText::Deferred:
      return true;
    case StackText::Auto:
      break;
  }
  return symboliser::started();
}

void EventLog::queue(std::function<void()> job) {
  const std::uint64_t n = symboliser::post(std::move(job));
  tLastQueued = n;
  // Threads queue concurrently; the log's mark only moves forward.
  std::uint64_t seen = lastQueued_.load(std::memory_order_relaxed);
  while (seen < n && !lastQueued_.compare_exchange_weak(seen, n, std::memory_order_release)) {
  }
}

void EventLog::write(Level level, TimePoint t, const Message& msg, std::span<const Field> fields,
                     const std::source_location& loc) {
  thread_local std::string buf;
  const bool behind = behindQueuedEvent();
  if (level >= Level::Error) {
    Stack stack = Stack::capture();
    std::string trace;
    if (!defersStacks()) {
      trace = stack.format();
    } else if (behind || !stack.formatKnown(trace)) {
      // Symbolising may read the binary's debug information, for which the
      // caller (an event loop) must not wait: the worker finishes the line.
      beginEvent(buf, level, t, msg.text(), fields, loc);
      queue([this, head = std::string(buf), stack = std::move(stack)] {
        const std::string full = stack.format();
        const std::string_view shown = dropLoggerFrames(full);
        std::string line = head;
        endEvent(line, &shown);
        writeEvent(line);
      });
      if (buf.capacity() > kMaxKeptBuffer) std::string().swap(buf);
      return;
    }
    const std::string_view shown = dropLoggerFrames(trace);
    encodeEvent(buf, level, t, msg.text(), fields, loc, &shown);
  } else {
    encodeEvent(buf, level, t, msg.text(), fields, loc, nullptr);
  }
  if (behind) {
    queue([this, line = std::string(buf)] { writeEvent(line); });
  } else {
    writeEvent(buf);
  }
  if (buf.capacity() > kMaxKeptBuffer) std::string().swap(buf);
}

void EventLog::writeEvent(std::string_view line) {
  int err;
  {
    std::lock_guard lk(writeMu_);
    err = writeAll(opts_.fd, line);
  }
  if (err == 0) return;
  char text[256];
  std::string report = formatReportTime(now());
  report += " write error: ";
  report += strerror_r(err, text, sizeof text);
  report += '\n';
  writeAll(opts_.errorFd, report);
}

void ErrorLineLogger::writeLine(std::string_view line, std::source_location loc) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = line.find_first_not_of(kSpace);
  std::string_view trimmed;
  if (first != std::string_view::npos) {
    trimmed = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  }
  log_->emit(Level::Error, Message(trimmed), {}, loc);
}

}  // namespace platform::log
