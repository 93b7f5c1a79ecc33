/*
 * Formats the current time as an HTTP date in a per-thread buffer, which needs no lock; a call in
 * a later second on that thread overwrites the text behind earlier views.
 */
#include "platform/http/server/date_cache.hpp"

#include <ctime>

namespace platform::http {

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond || len == 0) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return std::string_view(buf, len);
}

}  // namespace platform::http
