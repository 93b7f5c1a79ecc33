/*
 * Starts a program with fork and execve, collects its output through two pipes, and reports how it
 * ended. One reader thread per pipe appends to a buffer under mu_ and signals cv_, on which the
 * waiting calls sleep. Each end of file lowers openPipes_, so zero means both streams are
 * complete. The exit status is kept in status_, which wait and stop use without a lock, so call
 * those two from one thread.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const ProcessOptions& opts) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A map lets later entries replace earlier ones: the inherited variables, less opts.unset, plus
  // opts.env. A name in both lists ends up set.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : opts.unset) env.erase(u);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers lead into envStrings and args, which must not change from here on. All of it is
  // built before the fork, since the child of a threaded process should keep to async-signal-safe
  // calls.
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Nothing of the test process may leak into the child: an inherited
    // listening socket of a test back end would keep accepting connections
    // into its backlog after the test closed its own copy.
    close_range(3, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    // Reached when execve failed; _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // While the parent held a write end, its reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  openPipes_ = 2;
  outThread_ = std::thread([this, fd = outPipe[0]] { reader(fd, &out_); });
  errThread_ = std::thread([this, fd = errPipe[0]] { reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  stop();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void ChildProcess::reader(int fd, std::string* sink) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  --openPipes_;
  cv_.notify_all();
}

std::string ChildProcess::out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool ChildProcess::waitForErr(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate runs with mu_ held, so it must not call out() or err(). It is asked again after
  // the wait because closed pipes end the wait too, with or without a match.
  return cv_.wait_for(lk, timeout, [&] { return pred(err_) || openPipes_ == 0; }) && pred(err_);
}

bool ChildProcess::waitForOut(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(out_) || openPipes_ == 0; }) && pred(out_);
}

void ChildProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    // An exit with 3 gives 3; an end by SIGKILL gives -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    reap(false);
    if (status_) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the readers drain what the process wrote before it ended.
  std::unique_lock lk(mu_);
  // Bounded, because a grandchild that inherited a pipe can hold it open after the process has
  // ended.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return openPipes_ == 0; });
  return status_;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  reap(false);
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return openPipes_ == 0; });
}

ProcessResult runProcess(const ProcessOptions& opts, std::chrono::milliseconds timeout) {
  ChildProcess p(opts);
  ProcessResult r;
  r.status = p.wait(timeout);
  if (!r.status) p.stop();
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace testsupport
