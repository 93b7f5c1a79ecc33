/*
 * Runs the simulated node as a child process that reads its control file from a private temporary
 * directory. The constructor writes that file before launching, because its path goes on the
 * command line. start() then takes the bound port from the process's first output line and keeps
 * it in opts_, where restarts and the HTTP count queries find it.
 */
#include "tests/support/sim_node.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/raw_client.hpp"

namespace testsupport {

SimNode::SimNode(SimNodeOptions opts) : opts_(std::move(opts)) {
  char tmpl[] = "/tmp/simnode-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  controlPath_ = dir_ + "/control.json";
  setControl(opts_.control);
  start();
}

SimNode::~SimNode() {
  // The process ends before its control file disappears; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SimNode::setControl(const boost::json::object& control) {
  opts_.control = control;
  // A sibling name keeps the rename within one directory, so a reader finds either the old
  // document or the new one. The inner scope closes the stream before the rename.
  const std::string tmp = controlPath_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << boost::json::serialize(control);
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), controlPath_.c_str()) != 0)
    throw std::runtime_error("cannot rename " + tmp);
}

void SimNode::start() {
  ProcessOptions p;
  p.argv = {SIMNODE_BINARY, "-listen",        "127.0.0.1:" + std::to_string(opts_.port),
            "-identifier",  opts_.identifier, "-role",
            opts_.role,     "-control",       controlPath_};
  process_ = std::make_unique<ChildProcess>(p);
  const std::string prefix = "listening 127.0.0.1:";
  // Waiting for the newline, not just any output, keeps a port number from being read
  // half-written.
  bool ok = process_->waitForOut(
      [](const std::string& out) { return out.find('\n') != std::string::npos; },
      std::chrono::seconds(10));
  const std::string out = process_->out();
  if (!ok || !out.starts_with(prefix)) {
    // Copied first, because the reset destroys the object that holds the output.
    std::string err = process_->err();
    process_.reset();
    throw std::runtime_error("simnode " + opts_.identifier + " did not start: " + out + err);
  }
  const auto port = std::stoul(out.substr(prefix.size(), out.find('\n') - prefix.size()));
  if (opts_.port != 0 && port != opts_.port)
    throw std::runtime_error("simnode came up on another port: " + out);
  // Replaces a requested 0 with the real port, so restart() asks for the same one.
  opts_.port = static_cast<std::uint16_t>(port);
}

void SimNode::kill() {
  if (process_) process_->stop();
  process_.reset();
}

void SimNode::restart() {
  kill();
  start();
}

std::uint64_t SimNode::answered(const std::string& path) const {
  RawClient c(opts_.port);
  c.send("GET /_simnode/requests HTTP/1.1\r\nHost: simnode\r\nConnection: close\r\n\r\n");
  auto r = c.readResponse();
  if (!r || r->result_int() != 200) throw std::runtime_error("simnode did not report its counts");
  auto counts = boost::json::parse(r->body()).as_object();
  auto* n = counts.if_contains(path);
  return n ? n->to_number<std::uint64_t>() : 0;
}

bool SimNode::waitAnswered(const std::string& path, std::uint64_t n,
                           std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout asks once.
    if (answered(path) >= n) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string SimNode::err() const {
  return process_ ? process_->err() : std::string();
}

}  // namespace testsupport
