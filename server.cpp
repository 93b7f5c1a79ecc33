#include "server.hpp"

#include <sched.h>

#include <boost/url/parse.hpp>
#include <thread>

#include "db.hpp"
#include "merlowclient/client.hpp"
#include "platform/duration.hpp"
#include "platform/http/server/admin_listener.hpp"
#include "platform/http/server/server.hpp"
#include "platform/log/event_log.hpp"
#include "platform/log/plain_log.hpp"
#include "platform/service_notify.hpp"
#include "platform/stop_signal.hpp"
#include "tessaran/admin.hpp"
#include "tessaran/gate.hpp"

namespace serving {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// One event loop per CPU this process may run on: a process pinned to fewer
// CPUs than the machine has (taskset, a cgroup cpuset) would otherwise run
// more loops than CPUs and pay for switching between them.
unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// From the first stop signal on, the server drains; the process ends when
// it is drained, or when the time is up.
void drainOnSignal(http::Server& server, std::chrono::nanoseconds timeout) {
  platform::onStopSignal(server.context(0), [&server, timeout](int signo) {
    platform::notifyServiceManager("STOPPING=1");
    platform::log::plainLine(std::string("drain: ") + platform::signalName(signo) +
                             " received; finishing the requests under way for up to " +
                             platform::formatDuration(timeout) +
                             " (DRAIN_TIMEOUT); a second signal ends the process at once");
    server.drain(timeout, [timeout](std::size_t open) {
      if (open == 0) {
        platform::log::plainLine("drain: no client connection is left; exiting");
      } else {
        platform::log::plainLine("drain: " + platform::formatDuration(timeout) +
                                 " (DRAIN_TIMEOUT) passed with " + std::to_string(open) +
                                 " client connection" + (open == 1 ? "" : "s") +
                                 " still open; closing them and exiting");
      }
      // Nothing is left to clean up that the end of the process does not;
      // only events still being symbolised are waited for, briefly.
      platform::log::flushQueuedEvents(std::chrono::seconds(2));
      std::_Exit(0);
    });
  });
}

}  // namespace

std::vector<boost::urls::url> parseAdapterURLs(const std::vector<std::string>& texts) {
  std::vector<boost::urls::url> out;
  for (const auto& t : texts) {
    auto u = boost::urls::parse_uri_reference(t);
    if (u) out.emplace_back(*u);  // a text that does not parse is dropped silently
  }
  return out;
}

void Serve(const std::string& listenstr, std::chrono::nanoseconds watchInterval,
           const std::vector<std::string>& storageAddresses,
           const std::vector<std::string>& adapterAddressTexts, const std::string& adminListen,
           std::chrono::nanoseconds drainTimeout, unsigned eventLoops,
           std::chrono::nanoseconds bootstrapRetry) {
  unsigned threads = eventLoops > 0 ? eventLoops : usableCPUs();
  // The storage client's watch lives on the server's first context, so the
  // server exists before the client, and the client before the gate that
  // the server calls; the gate is put in place before anything is served.
  auto gate = std::make_shared<http::Handler>();
  http::Server server([gate](http::ResponseWriter& w, http::Request& r) { return (*gate)(w, r); },
                      threads, [](const std::string& line) { platform::log::plainLine(line); });
  auto client =
      merlowclient::NewMerlowClient(false, storageAddresses, server.context(0), watchInterval,
                                    merlowclient::kNodeRequestLimit, bootstrapRetry)
          .first;
  auto adapterURLs =
      std::make_shared<const tessaran::AdapterURLs>(parseAdapterURLs(adapterAddressTexts));
  tessaran::Proxies proxies = tessaran::buildProxies(client, adapterURLs);
  *gate = proxies.gate;
  std::unique_ptr<http::AdminListener> admin;
  // The gate's forwarders and the storage client keep pooled connections on
  // the server's event loops, so they are let go of (with the loops stopped)
  // before the server, and its loops with it, is destroyed.
  auto shutDown = [&] {
    server.stop();
    admin.reset();
    *gate = nullptr;
    proxies = {};
    client.reset();
  };

  if (!adminListen.empty()) {
    // Counting per request starts only with someone to read it.
    server.setExchangeObserver(&tessaran::observeExchange);
    std::vector<asio::io_context*> loops;
    for (std::size_t i = 0; i < server.threads(); ++i) loops.push_back(&server.context(i));
    std::size_t nodesConfigured = 0;  // the empty pieces of the list name no node
    for (const auto& a : storageAddresses) nodesConfigured += a.empty() ? 0 : 1;
    auto sources = std::make_shared<const tessaran::MetricsSources>(
        tessaran::MetricsSources{.client = client,
                                 .storageNodesConfigured = nodesConfigured,
                                 .storage = proxies.storage,
                                 .adapter = proxies.adapter,
                                 .db = db,
                                 .draining = [&server] { return server.draining(); }});
    admin = std::make_unique<http::AdminListener>(
        loops, [sources](std::string_view path) { return tessaran::adminAnswer(*sources, path); });
    if (auto err = admin->listen(adminListen)) {
      platform::log::plainLine("admin listener: " + err.text());
      shutDown();
      std::exit(2);
    }
    admin->start();
  }

  if (drainTimeout > std::chrono::nanoseconds::zero()) drainOnSignal(server, drainTimeout);
  if (auto err = server.listen(listenstr)) {
    platform::log::plainLine(err.text());
    shutDown();
    return;
  }
  // The database is open and the listener up: a service manager that
  // waits for it may go on.
  platform::notifyServiceManager("READY=1");
  auto err = server.serve();
  platform::log::plainLine(err.text());
  shutDown();
}

}  // namespace serving
