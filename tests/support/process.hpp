#pragma once
// Runs a program as a child process with captured standard output and error,
// for tests that drive the real binaries.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  std::vector<std::string> argv;
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

  // Waits until `pred(stderr)` holds, the process ends, or the time runs out.
  bool waitForErr(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout);
  bool waitForOut(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout);

  // Waits for the process to end; returns its exit status, or -signal when a
  // signal ended it, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Ends the process (SIGTERM, then SIGKILL after a grace period) and reaps it.
  void stop();

 private:
  void reader(int fd, std::string* sink);
  void reap(bool block);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int openPipes_ = 0;
  std::optional<int> status_;
  std::thread outThread_, errThread_;
};

struct ProcessResult {
  std::optional<int> status;  // nullopt when it had to be killed
  std::string out, err;
};

// Runs to completion (killing it after `timeout`).
ProcessResult runProcess(const ProcessOptions& opts,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
