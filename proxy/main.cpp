#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "platform/duration.hpp"
#include "platform/flags.hpp"
#include "platform/http/server/admin_listener.hpp"
#include "platform/log/plain_log.hpp"
#include "platform/quote.hpp"
#include "platform/strings.hpp"
#include "platform/symboliser.hpp"
#include "platform/url.hpp"
#include "platform/write_all.hpp"
#include "server.hpp"
#include "tessaran/globals.hpp"

namespace {

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Addresses may carry credentials; only their redacted form is printed.
std::string safeList(const std::vector<std::string>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ' ';
    out += platform::redactPassword(addresses[i]);
  }
  out += ']';
  return out;
}

// Every client holds a descriptor. Service managers start processes with a
// soft limit of 1024 whatever the hard limit is, which would stop accepting at
// about a thousand clients: the proxy takes all that the operator allows. When
// the limit cannot be raised, the proxy runs with the one it was given.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // No process may have more descriptors than the kernel's ceiling, and a
    // soft limit beyond it is refused.
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (!(in >> ceiling) || ceiling == 0) return;
    want = static_cast<rlim_t>(ceiling);
  }
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A duration from the environment; unset or empty is zero. A text that is
// not a duration, or a negative one, is said on the plain log and false
// returned.
bool durationSetting(const char* name, std::chrono::nanoseconds& out) {
  const std::string text = envOrEmpty(name);
  out = std::chrono::nanoseconds::zero();
  if (text.empty()) return true;
  auto parsed = platform::parseDuration(text);
  if (!parsed.err && parsed.value >= std::chrono::nanoseconds::zero()) {
    out = parsed.value;
    return true;
  }
  platform::log::plainLine(std::string("invalid ") + name + " " + platform::quote(text) + ": " +
                           (parsed.err ? parsed.err.text() : "a duration may not be negative"));
  return false;
}

// A count from the environment; unset or empty is zero (the default). A
// text that is not a whole number from 1 to `most` is said on the plain log
// and false returned.
bool countSetting(const char* name, unsigned most, unsigned& out) {
  const std::string text = envOrEmpty(name);
  out = 0;
  if (text.empty()) return true;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= most) {
    out = value;
    return true;
  }
  platform::log::plainLine(std::string("invalid ") + name + " " + platform::quote(text) +
                           ": not a whole number from 1 to " + std::to_string(most));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  raiseDescriptorLimit();
  tessaran::initGlobals();

  platform::FlagSet flags(argc > 0 ? argv[0] : "");
  const std::string& dbFlag = flags.defineString("db", "", "DB Connect String");
  const std::string& listen = flags.defineString("listen", ":7111", "Listen Address");
  const std::chrono::nanoseconds& watchInterval = flags.defineDuration(
      "watchInterval", 5s, "Watch Interval to check to see if we need to deactive a merlow node");
  auto parsed = flags.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!parsed.ok()) {
    platform::writeAll(STDERR_FILENO, flags.diagnostics(parsed));
    return 2;
  }

  // The operator's window (metrics, health) is there only when asked for.
  const std::string adminListen = envOrEmpty("ADMIN_LISTEN");
  if (std::string why;
      !adminListen.empty() && !platform::http::validListenAddress(adminListen, why)) {
    platform::log::plainLine("invalid ADMIN_LISTEN " + platform::quote(adminListen) + ": " + why);
    return 2;
  }

  // Both off unless set: a drain on SIGTERM or SIGINT, and serving known
  // callers through a database outage.
  std::chrono::nanoseconds drainTimeout, outageGrace;
  if (!durationSetting("DRAIN_TIMEOUT", drainTimeout)) return 2;
  if (!durationSetting("DB_OUTAGE_GRACE", outageGrace)) return 2;
  // Off unless set: storage nodes that cannot be read at start are asked
  // again this often until they answer.
  std::chrono::nanoseconds bootstrapRetry;
  if (!durationSetting("BOOTSTRAP_RETRY", bootstrapRetry)) return 2;
  // How many event loops serve (one per usable CPU unless set).
  unsigned eventLoops = 0;
  if (!countSetting("EVENT_LOOPS", 1024, eventLoops)) return 2;

  std::string connstr = dbFlag.empty() ? envOrEmpty("DB") : dbFlag;
  std::vector<std::string> storageAddresses = platform::split(envOrEmpty("MERLOW"), ' ');
  std::vector<std::string> adapterAddressTexts = platform::split(envOrEmpty("PROM_ADAPTER"), ' ');

  // Each line goes out in a single write of its own, so the banner is visible
  // at once even though the process then blocks serving.
  platform::writeAll(STDOUT_FILENO, "Booting...\n");
  platform::writeAll(STDOUT_FILENO, "Merlow URLs: " + safeList(storageAddresses) + "\n");

  // Stacks of error events are turned into text by a helper process made
  // now, while this process has a single thread (see platform/symboliser.hpp).
  platform::symboliser::start();
  serving::ConnectDB(connstr, outageGrace);
  serving::Serve(listen, watchInterval, storageAddresses, adapterAddressTexts, adminListen,
                 drainTimeout, eventLoops, bootstrapRetry);
  return 0;
}
