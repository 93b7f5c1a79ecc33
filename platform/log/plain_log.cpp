#include "platform/log/plain_log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/log/event_log.hpp"
#include "platform/write_all.hpp"

namespace platform::log {

namespace {

std::atomic<int> gFd{2};
std::mutex gWriteMu;

std::string formatLine(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(len + message.size() + 1);
  line.append(stamp, len);
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void writeLine(std::string_view line) {
  std::lock_guard lk(gWriteMu);
  // Nowhere left to report a failure of the last-resort log.
  platform::writeAll(gFd.load(std::memory_order_relaxed), line);
}

}  // namespace

void plainLine(std::string_view message) {
  writeLine(formatLine(message));
}

void plainFatal(std::string_view message) {
  // Error events still waiting for their stack text go out before the end.
  flushQueuedEvents(std::chrono::seconds(2));
  writeLine(formatLine(message));
  ::_exit(1);
}

int setPlainLogFd(int fd) {
  return gFd.exchange(fd);
}

}  // namespace platform::log
