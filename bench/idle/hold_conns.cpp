// Opens keep-alive connections to a loopback HTTP server, makes one request on
// each and then keeps them all open and idle, so that a benchmark can read the
// server's memory and descriptors per idle connection.
//
//   hold_conns <port> <count> <path> <hold-seconds> ["Name: value" ...]
//
// Connections are made one after another (blocking, 5 s limits). Once all are
// made it waits a second, checks which are still open and prints
//   held <made> failed <failed> open <still open>
// then holds them until a TERM arrives or <hold-seconds> pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onTerm(int) {
  stopRequested = 1;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length body; true for a 200.
bool readAnswer(int fd) {
  std::string in;
  char buf[4096];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    headEnd = in.find("\r\n\r\n");
  }
  const bool ok = in.compare(0, 12, "HTTP/1.1 200") == 0;
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < headEnd;) {
    std::size_t eol = in.find("\r\n", pos);
    std::string line = in.substr(pos, eol - pos);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoull(line.c_str() + 15, nullptr, 10);
    }
    pos = eol + 2;
  }
  std::size_t have = in.size() - (headEnd + 4);
  while (have < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return ok;
}

int openOne(const sockaddr_in& addr, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      !sendAll(fd, request) || !readAnswer(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Open means: nothing to read and no end of stream.
int countOpen(const std::vector<int>& fds) {
  int open = 0;
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (int fd : fds) p.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
  ::poll(p.data(), p.size(), 0);
  for (const auto& e : p) open += (e.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) ? 0 : 1;
  return open;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s port count path hold-seconds [\"Name: value\" ...]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string path = argv[3];
  const int holdSeconds = std::atoi(argv[4]);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 5; i < argc; ++i) request += std::string(argv[i]) + "\r\n";
  request += "\r\n";

  struct sigaction sa {};
  sa.sa_handler = onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  int failed = 0;
  for (int i = 0; i < count && !stopRequested; ++i) {
    int fd = openOne(addr, request);
    if (fd < 0) {
      ++failed;
      // A server that refuses one is likely to refuse the rest: stop early.
      if (failed >= 20) break;
      continue;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("held %zu failed %d open %d\n", fds.size(), failed, countOpen(fds));
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(holdSeconds);
  while (!stopRequested && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
