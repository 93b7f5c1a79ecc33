/*
 * Reads the process's figures afresh on each call and appends them to the exposition as families
 * of one sample. CPU time, memory and start time come from one read of the stat line, so they are
 * left out together when it is too short; the start time also needs the boot time. The descriptor
 * count and limit are gathered separately and do not depend on that line.
 */
#include "platform/metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace platform::metrics {

namespace {

// The fields of /proc/self/stat after the command name, numbered as in
// proc(5) from field 3 on (index 0 is field 3).
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
  // The command name may itself hold spaces and parentheses, so the fields begin after the last
  // ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  std::string f;
  while (rest >> f) out.push_back(f);
  return out;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Drops the rest of the line, so that the next key read is the first word of the next line.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::uint64_t openFds() {
  std::uint64_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    if (n > 0) --n;  // the directory's own descriptor
  }
  return n;
}

}  // namespace

void writeProcessMetrics(Exposition& out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const auto f = statFields();
  // proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() > 21 && ticks > 0) {
    // The index is the field number minus 3, so f[11] is utime; 250 and 50 ticks at 100 a second
    // make 3 seconds.
    const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    out.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               "counter");
    out.sample("process_cpu_seconds_total", {}, cpu);
    out.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
    out.sample("process_virtual_memory_bytes", {}, std::stod(f[20]));
    out.family("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    // rss is counted in pages, unlike vsize, which is already in bytes.
    out.sample("process_resident_memory_bytes", {}, std::stod(f[21]) * page);
    if (const double boot = bootTime(); boot > 0) {
      out.family("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", "gauge");
      // starttime counts ticks since boot, so adding the boot time makes it an epoch time.
      out.sample("process_start_time_seconds", {}, boot + std::stod(f[19]) / ticks);
    }
  }
  out.family("process_open_fds", "Number of open file descriptors.", "gauge");
  out.sample("process_open_fds", openFds());
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.family("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    out.sample("process_max_fds", {},
               lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                             : static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace platform::metrics
