/*
 * Checks the plain log's line format by pointing it at an in-memory file and reading the bytes
 * back, and its fatal variant by letting a child process exit. The log descriptor is process-wide
 * state, so the format test puts the previous one back.
 */
#include "platform/log/plain_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "tests/support/scoped_tz.hpp"

namespace {

// pread takes its own offset, so the text is read from the start even though writing has left the
// descriptor's position at the end.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return out;
}

// The stamp expected at `t` in a zone 5:30 east of UTC.
std::string stampAt(std::time_t t) {
  t += 5 * 3600 + 30 * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm));
}

}  // namespace

TEST(PlainLog, LineIsLocalStampAndMessageEndedByLineFeed) {
  struct Case {
    std::string_view message, wantTail;
  };
  const Case cases[] = {
      {"listening on 127.0.0.1:8080", "listening on 127.0.0.1:8080\n"},
      {"already ended\n", "already ended\n"},
      {"two\nlines", "two\nlines\n"},
      {"", "\n"},
  };
  // POSIX zone strings count westward, so -5:30 means 5:30 east of UTC, matching the shift in
  // stampAt.
  testsupport::ScopedTz tz("XST-5:30");
  for (const auto& c : cases) {
    const int fd = ::memfd_create("plain", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int previous = platform::log::setPlainLogFd(fd);
    // The second may turn during the call, so the stamp may match the clock before or after it.
    const std::time_t before = std::time(nullptr);
    platform::log::plainLine(c.message);
    const std::time_t after = std::time(nullptr);
    platform::log::setPlainLogFd(previous);

    const std::string line = readAll(fd);
    ::close(fd);
    const std::string stamp = line.substr(0, stampAt(before).size());
    EXPECT_TRUE(stamp == stampAt(before) || stamp == stampAt(after)) << line;
    EXPECT_EQ(line.substr(stamp.size()), c.wantTail);
  }
}

TEST(PlainLogDeathTest, FatalWritesLineToStandardErrorAndExitsWithOne) {
  EXPECT_EXIT(platform::log::plainFatal("cannot listen: address in use"),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "cannot listen: address in use\n$");
}
