#include "platform/symboliser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace/frame.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::symboliser {

namespace {

using Clock = std::chrono::steady_clock;

thread_local std::uint64_t tSymbolised = 0;
std::atomic<std::uint64_t> gSymbolisedInProcess{0};

// Reads the debug information (the expensive part, see the header).
std::string describe(const void* address) {
  const boost::stacktrace::frame f(address);
  std::string out;
  std::string name = f.name();
  out += name.empty() ? "??" : name;
  out += "\n\t";
  std::string file = f.source_file();
  out += file.empty() ? "??" : file;
  out += ':';
  out += std::to_string(f.source_line());
  ++tSymbolised;
  gSymbolisedInProcess.fetch_add(1, std::memory_order_relaxed);
  return out;
}

// The error events of one code path (every request to a failing back end)
// print the same frames again and again, so each address's text is kept.
// Addresses never change meaning: nothing is unloaded.
struct Known {
  std::mutex mu;
  std::unordered_map<const void*, std::string> texts;  // guarded by mu
};
constexpr std::size_t kMaxKnown = 4096;

Known& known() {
  // Never destroyed: the worker may still use it while the process exits.
  static Known* const k = new Known;
  return *k;
}

// Puts the known texts into `texts`; returns the indexes of the others.
std::vector<std::size_t> lookUp(std::span<const void* const> addresses,
                                std::vector<std::string>& texts) {
  std::vector<std::size_t> missing;
  Known& k = known();
  std::lock_guard lk(k.mu);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto it = k.texts.find(addresses[i]);
    if (it == k.texts.end()) {
      missing.push_back(i);
    } else {
      texts[i] = it->second;
    }
  }
  return missing;
}

void remember(std::span<const void* const> addresses, const std::vector<std::string>& texts,
              const std::vector<std::size_t>& which) {
  Known& k = known();
  std::lock_guard lk(k.mu);
  for (std::size_t i : which) {
    if (k.texts.size() >= kMaxKnown) k.texts.clear();
    k.texts.emplace(addresses[i], texts[i]);
  }
}

void join(std::string& out, const std::vector<std::string>& texts, bool leadingNewline) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0 || leadingNewline) out += '\n';
    out += texts[i];
  }
}

// ---------------------------------------------------------------- the helper
//
// The exchange on the socket between the worker and the helper, in host
// order (both ends are the same binary on the same machine): the worker sends
// a count and that many 64-bit addresses; the helper answers, per address, a
// 32-bit length and the text.

constexpr std::uint32_t kMaxAddresses = 1 << 16;
constexpr std::uint32_t kMaxText = 1 << 20;

// The first answer includes reading the debug information, which on a busy
// machine can take a few seconds; a helper that has not answered after this
// long is taken for stuck.
constexpr std::chrono::seconds kHelperBound{30};

template <class T>
void appendRaw(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

bool readFull(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool sendFull(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool sendBounded(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!waitReady(fd, POLLOUT, deadline)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool recvBounded(int fd, void* data, std::size_t n, Clock::time_point deadline) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    if (!waitReady(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Serves requests until the end of input, a failure (false), or `idle`
// without a request.
bool answerRequests(int fd, std::chrono::milliseconds idle) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return true;
    if (ready < 0) return false;
    std::uint32_t n = 0;
    if (!readFull(fd, &n, sizeof n)) return true;  // the proxy has ended
    if (n > kMaxAddresses) return false;
    std::vector<std::uint64_t> addresses(n);
    if (!readFull(fd, addresses.data(), n * sizeof(std::uint64_t))) return false;
    std::string reply;
    for (std::uint64_t a : addresses) {
      std::string text = describe(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a)));
      if (text.size() > kMaxText) text.resize(kMaxText);
      appendRaw(reply, static_cast<std::uint32_t>(text.size()));
      reply += text;
    }
    if (!sendFull(fd, reply)) return false;
  }
}

// A child that has read the debug information keeps it (some 50 MiB) only
// this long without a request; a burst of new failures is served warm, and a
// failure that keeps recurring has its frames known in the proxy by then.
constexpr std::chrono::seconds kWarmFor{10};

// The helper itself stays the size the proxy had when it forked. For each
// run of requests it forks a child that reads the debug information and
// answers on the same socket until it has been idle for kWarmFor, then ends
// and gives its memory back. The helper waits meanwhile, so only one of them
// ever reads the socket.
void serveHelper(int fd) {
  const pid_t self = ::getpid();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;  // the proxy has ended
    const pid_t child = ::fork();
    if (child < 0) {
      if (!answerRequests(fd, kWarmFor)) return;
      continue;
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) ::_exit(1);
      bool ended = false;
      try {
        ended = answerRequests(fd, kWarmFor);
      } catch (...) {
      }
      ::_exit(ended ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that failed may have left a request half answered: ending
    // here shows the proxy at once, and its worker takes over.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
  }
}

// The helper's life, in the child of fork(). It never returns: exit handlers
// and destructors belong to the proxy.
[[noreturn]] void runHelper(int fd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);  // the proxy ended before the line above
  ::prctl(PR_SET_NAME, "symboliser", 0, 0, 0);
  // A stop signal sent to the whole group (Ctrl-C, a service manager) is
  // the proxy's to act on: it may drain for a while and still want stacks
  // told; the helper ends with it in any case (above).
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  // A copy of the proxy's standard output or error here would keep whoever
  // reads them waiting after the proxy ended; the helper has nothing to say.
  const int sock = ::fcntl(fd, F_DUPFD, 3);
  const int null = ::open("/dev/null", O_RDWR);
  for (int target = 0; target < 3; ++target) {
    if (null >= 0) {
      ::dup2(null, target);
    } else {
      ::close(target);
    }
  }
  if (sock < 0) ::_exit(1);
  if (sock != 3) ::dup2(sock, 3);
  ::close_range(4, ~0U, 0);
  try {
    serveHelper(3);
  } catch (...) {
  }
  ::_exit(0);
}

// ---------------------------------------------------------------- the worker

class Worker;
thread_local Worker* tWorker = nullptr;  // the worker this thread is

class Worker {
 public:
  Worker(pid_t helper, int helperFd)
      : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), helperFd_(helperFd), helperPid_(helper) {
    std::thread([this] { run(); }).detach();
  }

  std::uint64_t post(std::function<void()> job) {
    std::uint64_t n;
    {
      std::lock_guard lk(mu_);
      n = ++posted_;
      jobs_.emplace_back(n, std::move(job));
    }
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    return n;
  }

  std::uint64_t finished() const { return finished_.load(std::memory_order_acquire); }

  std::uint64_t posted() {
    std::lock_guard lk(mu_);
    return posted_;
  }

  bool waitFinished(std::uint64_t n, Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    auto done = [&] { return finished_.load(std::memory_order_relaxed) >= n; };
    if (deadline == Clock::time_point::max()) {
      finishedCv_.wait(lk, done);
      return true;
    }
    return finishedCv_.wait_until(lk, deadline, done);
  }

  pid_t helperPid() const { return helperPid_.load(std::memory_order_relaxed); }

  // On the worker thread only.
  void resolve(std::string& out, std::span<const void* const> addresses, bool leadingNewline) {
    std::vector<std::string> texts(addresses.size());
    const std::vector<std::size_t> missing = lookUp(addresses, texts);
    if (!missing.empty()) {
      if (helperFd_ < 0 || !askHelper(addresses, missing, texts)) {
        for (std::size_t i : missing) texts[i] = describe(addresses[i]);
      }
      remember(addresses, texts, missing);
    }
    join(out, texts, leadingNewline);
  }

 private:
  void run() {
    tWorker = this;
    for (;;) {
      // The helper never speaks unasked: anything readable between two
      // jobs is its end, and it is reaped at once.
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {helperFd_, POLLIN, 0}};
      if (::poll(fds, 2, wakeFd_ >= 0 ? -1 : 10) < 0) continue;
      if (fds[1].revents != 0) dropHelper();
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
      }
      for (;;) {
        std::pair<std::uint64_t, std::function<void()>> job;
        {
          std::lock_guard lk(mu_);
          if (jobs_.empty()) break;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        try {
          job.second();
        } catch (...) {
          // One failed job must not hold up the ones behind it.
        }
        {
          std::lock_guard lk(mu_);
          finished_.store(job.first, std::memory_order_release);
        }
        finishedCv_.notify_all();
      }
    }
  }

  bool askHelper(std::span<const void* const> addresses, const std::vector<std::size_t>& missing,
                 std::vector<std::string>& texts) {
    const auto deadline = Clock::now() + kHelperBound;
    std::string request;
    appendRaw(request, static_cast<std::uint32_t>(missing.size()));
    for (std::size_t i : missing) {
      appendRaw(request,
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(addresses[i])));
    }
    bool ok = missing.size() <= kMaxAddresses && sendBounded(helperFd_, request, deadline);
    for (std::size_t k = 0; ok && k < missing.size(); ++k) {
      std::uint32_t len = 0;
      ok = recvBounded(helperFd_, &len, sizeof len, deadline) && len <= kMaxText;
      if (!ok) break;
      std::string text(len, '\0');
      ok = recvBounded(helperFd_, text.data(), len, deadline);
      texts[missing[k]] = std::move(text);
    }
    if (!ok) dropHelper();
    return ok;
  }

  // Ends the helper, whether it is still there or not, and reaps it: it is
  // this process's child, so its id cannot have been reused before that.
  void dropHelper() {
    if (helperFd_ < 0) return;
    ::close(helperFd_);
    helperFd_ = -1;
    const pid_t pid = helperPid_.exchange(0, std::memory_order_relaxed);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::mutex mu_;
  std::condition_variable finishedCv_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> jobs_;  // guarded by mu_
  std::uint64_t posted_ = 0;                                          // guarded by mu_
  std::atomic<std::uint64_t> finished_{0};
  const int wakeFd_;
  int helperFd_;  // the worker thread's only
  std::atomic<pid_t> helperPid_;
};

std::mutex gMakeMu;
// Never destroyed: its thread runs until the process ends.
std::atomic<Worker*> gWorker{nullptr};
std::atomic<bool> gStarted{false};
pid_t gStartedIn = 0;  // guarded by gMakeMu

Worker* current() {
  return gWorker.load(std::memory_order_acquire);
}

Worker& worker() {
  if (Worker* w = current()) return *w;
  std::lock_guard lk(gMakeMu);
  Worker* w = gWorker.load(std::memory_order_relaxed);
  if (w == nullptr) {
    w = new Worker(0, -1);
    gWorker.store(w, std::memory_order_release);
  }
  return *w;
}

}  // namespace

void start() {
  std::lock_guard lk(gMakeMu);
  const pid_t self = ::getpid();
  if (gStarted.load(std::memory_order_relaxed) && gStartedIn == self) return;
  pid_t pid = -1;
  int fd = -1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    pid = ::fork();
    if (pid == 0) runHelper(sv[1], self);
    ::close(sv[1]);
    if (pid > 0) {
      fd = sv[0];
    } else {
      ::close(sv[0]);
    }
  }
  // A worker this process inherited through fork() has no thread here; the
  // new one takes its place.
  gWorker.store(new Worker(pid > 0 ? pid : 0, fd), std::memory_order_release);
  gStartedIn = self;
  gStarted.store(true, std::memory_order_release);
}

bool started() {
  return gStarted.load(std::memory_order_acquire);
}

void appendTexts(std::string& out, std::span<const void* const> addresses, bool leadingNewline) {
  if (addresses.empty()) return;
  if (tWorker != nullptr) {
    tWorker->resolve(out, addresses, leadingNewline);
    return;
  }
  if (!started()) {
    std::vector<std::string> texts(addresses.size());
    const std::vector<std::size_t> missing = lookUp(addresses, texts);
    for (std::size_t i : missing) texts[i] = describe(addresses[i]);
    remember(addresses, texts, missing);
    join(out, texts, leadingNewline);
    return;
  }
  Worker& w = worker();
  std::string text;
  const std::uint64_t n = w.post([&] { w.resolve(text, addresses, leadingNewline); });
  w.waitFinished(n, Clock::time_point::max());
  out += text;
}

bool appendKnownTexts(std::string& out, std::span<const void* const> addresses,
                      bool leadingNewline) {
  std::string text;
  {
    Known& k = known();
    std::lock_guard lk(k.mu);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      auto it = k.texts.find(addresses[i]);
      if (it == k.texts.end()) return false;
      if (i > 0 || leadingNewline) text += '\n';
      text += it->second;
    }
  }
  out += text;
  return true;
}

std::uint64_t post(std::function<void()> job) {
  return worker().post(std::move(job));
}

std::uint64_t finished() {
  Worker* w = current();
  return w ? w->finished() : 0;
}

std::uint64_t posted() {
  Worker* w = current();
  return w ? w->posted() : 0;
}

bool waitFinished(std::uint64_t n, std::chrono::steady_clock::time_point deadline) {
  Worker* w = current();
  if (w == nullptr) return n == 0;
  return w->waitFinished(n, deadline);
}

std::uint64_t symbolisedOnThisThread() {
  return tSymbolised;
}

std::uint64_t symbolisedInProcess() {
  return gSymbolisedInProcess.load(std::memory_order_relaxed);
}

pid_t helperPid() {
  Worker* w = current();
  return w ? w->helperPid() : 0;
}

}  // namespace platform::symboliser
