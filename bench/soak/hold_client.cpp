// Opens many connections to one loopback port, sends one request on each,
// reads its answer and then keeps every connection open and idle. Used by
// bench/soak/run to see what a crowd of idle keep-alive clients costs the
// proxy.
//
//   soak_hold PORT CONNECTIONS HOLD_SECONDS REQUEST_FILE
//
// Writes one line when every connection has its answer (or has failed):
//   held N ok=A other=B failed=C
// then holds the open ones for HOLD_SECONDS (or until killed), closes them
// and exits. Exit status 1 when a connection failed or an answer was not
// 200.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class State { Connecting, Sending, Reading, Held, Failed };

struct Conn {
  int fd = -1;
  State state = State::Connecting;
  std::size_t sent = 0;
  std::string in;
  int status = 0;
};

// Whether `in` holds one whole answer (Content-Length or chunked framing);
// sets the status once the head is there.
bool complete(Conn& c) {
  auto headEnd = c.in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  if (c.status == 0 && c.in.size() > 12) c.status = std::atoi(c.in.c_str() + 9);
  std::string head = c.in.substr(0, headEnd + 2);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::size_t bodyStart = headEnd + 4;
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    return c.in.size() >= bodyStart + 5 && c.in.compare(c.in.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  auto cl = head.find("\r\ncontent-length:");
  std::size_t length =
      cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 17, nullptr, 10);
  return c.in.size() >= bodyStart + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS HOLD_SECONDS REQUEST_FILE\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::size_t total = std::strtoull(argv[2], nullptr, 10);
  const int holdSeconds = std::atoi(argv[3]);
  std::ifstream reqFile(argv[4], std::ios::binary);
  std::stringstream reqText;
  reqText << reqFile.rdbuf();
  const std::string request = reqText.str();
  if (request.empty()) {
    std::fprintf(stderr, "soak_hold: empty request file %s\n", argv[4]);
    return 2;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  int ep = ::epoll_create1(0);
  std::vector<Conn> conns(total);
  std::size_t opened = 0, settled = 0, ok = 0, other = 0, failed = 0;
  constexpr std::size_t kInFlight = 256;  // connections being set up at once
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);

  auto settle = [&](Conn& c, State s) {
    c.state = s;
    ++settled;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    if (s == State::Failed) {
      ++failed;
      ::close(c.fd);
      c.fd = -1;
    } else if (c.status == 200) {
      ++ok;
    } else {
      ++other;
    }
    c.in.clear();
    c.in.shrink_to_fit();
  };

  auto open = [&](std::size_t i) {
    Conn& c = conns[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "soak_hold: socket: %s\n", std::strerror(errno));
      c.state = State::Failed;
      ++settled;
      ++failed;
      return;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };

  std::vector<epoll_event> events(512);
  while (settled < total && std::chrono::steady_clock::now() < deadline) {
    while (opened < total && opened - settled < kInFlight) open(opened++);
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[events[k].data.u64];
      if (c.state == State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          settle(c, State::Failed);
          continue;
        }
        c.state = State::Sending;
      }
      if (c.state == State::Sending) {
        ssize_t w = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          settle(c, State::Failed);
          continue;
        }
        if (w > 0) c.sent += static_cast<std::size_t>(w);
        if (c.sent == request.size()) {
          c.state = State::Reading;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[k].data.u64;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
        continue;
      }
      if (c.state == State::Reading) {
        char buf[8192];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          settle(c, State::Failed);
          continue;
        }
        if (r > 0) c.in.append(buf, static_cast<std::size_t>(r));
        if (complete(c)) settle(c, State::Held);
      }
    }
  }
  failed += total - settled;  // still unsettled at the deadline
  std::printf("held %zu ok=%zu other=%zu failed=%zu\n", ok + other, ok, other, failed);
  std::fflush(stdout);

  std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  return failed == 0 && other == 0 ? 0 : 1;
}
