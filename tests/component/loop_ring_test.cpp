// Socket I/O through a loop's io_uring ring, on real loopback connections:
// waiting receives, cancellation, closing with an operation pending, large
// sends, and the loop's end with operations in flight.
#include "platform/uring/loop_ring.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server/server.hpp"
#include "platform/http/stream_socket.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/raw_client.hpp"

namespace asio = boost::asio;
using boost::system::error_code;
using platform::http::StreamSocket;
using platform::uring::LoopRing;
using namespace std::chrono_literals;

namespace {

// A connected loopback pair: `ours` goes onto the ring, `peer` stays a plain
// blocking descriptor the test drives.
struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    const int lis = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lis, 1) != 0 ||
        ::getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(lis);
      return;
    }
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      ours = ::accept4(lis, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(lis);
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void send(const std::string& s) const {
    ASSERT_EQ(::send(peer, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  // Whether the peer sees the connection end (within a bound).
  bool peerSeesEnd() const {
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    return ::recv(peer, &c, 1, 0) == 0;
  }
};

// A connected descriptor as a socket of `io`'s loop: on its ring when the
// calling thread started one for it, on its reactor otherwise.
StreamSocket adopt(asio::io_context& io, int fd) {
  error_code ec;
  StreamSocket s = StreamSocket::adopt(io, fd, asio::ip::tcp::v4(), ec);
  EXPECT_FALSE(ec) << ec.message();
  return s;
}

// Bytes waiting on `fd` (peeked, not taken); empty when none.
std::string waiting(int fd) {
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class LoopRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ring_ = LoopRing::start(io_, why);
    if (ring_ == nullptr) GTEST_SKIP() << "no io_uring here: " << why;
    ASSERT_GE(pair_.ours, 0);
  }
  void TearDown() override {
    if (ring_ != nullptr) ring_->drain();
  }
  StreamSocket& sock() {
    if (!sock_) sock_.emplace(adopt(io_, std::exchange(pair_.ours, -1)));
    return *sock_;
  }
  // Runs the loop until `done` holds, within a bound.
  template <class F>
  bool runUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.restart();
      io_.run_for(10ms);
    }
    return done();
  }

  asio::io_context io_{1};
  LoopRing* ring_ = nullptr;
  Pair pair_;
  std::optional<StreamSocket> sock_;
};

struct Result {
  bool done = false;
  error_code ec;
  std::size_t n = 0;
};

auto record(Result& r) {
  return [&r](error_code ec, std::size_t n) {
    r.done = true;
    r.ec = ec;
    r.n = n;
  };
}

}  // namespace

TEST_F(LoopRingTest, ReceivesWaitForBytesThatComeLaterAndEndWithEof) {
  char buf[64];
  // Bytes there at once, then a read that empties the socket, then bytes
  // that come only after a pause, then the peer's end.
  pair_.send("first");
  Result r1, r2, r3;
  sock().async_read_some(asio::buffer(buf), record(r1));
  ASSERT_TRUE(runUntil([&] { return r1.done; }));
  EXPECT_FALSE(r1.ec);
  EXPECT_EQ(std::string(buf, r1.n), "first");

  sock().async_read_some(asio::buffer(buf), record(r2));
  io_.restart();
  io_.run_for(50ms);
  EXPECT_FALSE(r2.done) << "a receive completed with nothing sent";
  pair_.send("later");
  ASSERT_TRUE(runUntil([&] { return r2.done; }));
  EXPECT_FALSE(r2.ec);
  EXPECT_EQ(std::string(buf, r2.n), "later");

  ::shutdown(pair_.peer, SHUT_WR);
  sock().async_read_some(asio::buffer(buf), record(r3));
  ASSERT_TRUE(runUntil([&] { return r3.done; }));
  EXPECT_EQ(r3.ec, asio::error::eof);
}

TEST_F(LoopRingTest, APeekLeavesTheBytesForTheNextRead) {
  char c = 0;
  char buf[16];
  Result peek, read;
  sock().async_peek(asio::buffer(&c, 1), record(peek));
  pair_.send("abc");
  ASSERT_TRUE(runUntil([&] { return peek.done; }));
  EXPECT_EQ(peek.n, 1u);
  EXPECT_EQ(c, 'a');
  sock().async_read_some(asio::buffer(buf), record(read));
  ASSERT_TRUE(runUntil([&] { return read.done; }));
  EXPECT_EQ(std::string(buf, read.n), "abc");
}

TEST_F(LoopRingTest, ACancelledReceiveEndsAbortedAndTheNextOneGetsTheBytes) {
  // Through the handler's cancellation slot (what a cancelled coroutine
  // does) and through the socket.
  for (const bool viaSlot : {true, false}) {
    SCOPED_TRACE(viaSlot ? "cancellation slot" : "socket cancel");
    char buf[16];
    Result r;
    asio::cancellation_signal signal;
    if (viaSlot) {
      sock().async_read_some(asio::buffer(buf),
                             asio::bind_cancellation_slot(signal.slot(), record(r)));
    } else {
      sock().async_read_some(asio::buffer(buf), record(r));
    }
    io_.restart();
    io_.run_for(20ms);
    ASSERT_FALSE(r.done);
    if (viaSlot) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      sock().cancel();
    }
    ASSERT_TRUE(runUntil([&] { return r.done; }));
    EXPECT_EQ(r.ec, asio::error::operation_aborted);

    Result next;
    pair_.send("kept");
    sock().async_read_some(asio::buffer(buf), record(next));
    ASSERT_TRUE(runUntil([&] { return next.done; }));
    EXPECT_FALSE(next.ec);
    EXPECT_EQ(std::string(buf, next.n), "kept");
  }
}

TEST_F(LoopRingTest, ClosingWithAReceivePendingEndsItAndTheConnection) {
  char buf[16];
  Result r;
  sock().async_read_some(asio::buffer(buf), record(r));
  io_.restart();
  io_.run_for(20ms);
  ASSERT_FALSE(r.done);
  sock().close();
  ASSERT_TRUE(runUntil([&] { return r.done; }));
  EXPECT_EQ(r.ec, asio::error::operation_aborted);
  // The kernel let go of the socket with the receive: the peer sees the end.
  EXPECT_TRUE(pair_.peerSeesEnd());
}

TEST_F(LoopRingTest, ALargeSendToASlowReaderArrivesWholeAndInOrder) {
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const asio::const_buffer bufs[] = {asio::buffer(data.data(), 100),
                                     asio::buffer(data.data() + 100, data.size() - 100)};
  Result w;
  sock().async_write_all(bufs, record(w));
  std::string got;
  std::thread reader([&] {
    char b[65536];
    while (got.size() < data.size()) {
      std::this_thread::sleep_for(1ms);
      const ssize_t n = ::recv(pair_.peer, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, static_cast<std::size_t>(n));
    }
  });
  const bool done = runUntil([&] { return w.done; });
  reader.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(w.ec);
  EXPECT_EQ(w.n, data.size());
  EXPECT_TRUE(got == data) << "bytes lost or reordered (got " << got.size() << ")";
}

TEST_F(LoopRingTest, SendingToAPeerThatWentAwayFails) {
  ::close(std::exchange(pair_.peer, -1));
  std::string data(1 << 20, 'x');
  const asio::const_buffer b = asio::buffer(data);
  Result w;
  // The first send may still be taken; one of the next two fails.
  for (int i = 0; i < 3 && !w.ec; ++i) {
    w = {};
    sock().async_write_all(std::span(&b, 1), record(w));
    ASSERT_TRUE(runUntil([&] { return w.done; }));
  }
  EXPECT_TRUE(w.ec == asio::error::broken_pipe || w.ec == asio::error::connection_reset)
      << w.ec.message();
}

// The loop ends with a receive pending: the drain waits until the kernel is
// done with the buffer, and the handler that owns it is destroyed with the
// loop, never called.
TEST(LoopRingEnd, APendingReceivesHandlerIsDestroyedWithTheLoopUncalled) {
  Pair pair;
  ASSERT_GE(pair.ours, 0);
  auto buf = std::make_shared<std::array<char, 64>>();
  std::weak_ptr<std::array<char, 64>> alive = buf;
  bool called = false;
  {
    asio::io_context io(1);
    std::string why;
    LoopRing* ring = LoopRing::start(io, why);
    if (ring == nullptr) GTEST_SKIP() << "no io_uring here: " << why;
    StreamSocket s = adopt(io, std::exchange(pair.ours, -1));
    s.async_read_some(asio::buffer(*buf),
                      [buf, &called](error_code, std::size_t) { called = true; });
    buf.reset();
    io.run_for(20ms);
    ring->drain();
    pair.send("after the end");
    EXPECT_FALSE(alive.expired());
  }
  EXPECT_TRUE(alive.expired());
  EXPECT_FALSE(called);
}

// The server's loops use a ring each when they may, and none when told not.
TEST(ServerRing, EveryLoopHasARingUnlessTurnedOff) {
  {
    asio::io_context probe;
    std::string why;
    if (LoopRing::start(probe, why) == nullptr) GTEST_SKIP() << "no io_uring here: " << why;
  }
  for (const bool on : {true, false}) {
    platform::http::Server server(
        [](platform::http::ResponseWriter& w, platform::http::Request&) -> asio::awaitable<void> {
          w.header().set("Content-Length", "2");
          error_code ec;
          co_await w.write(asio::buffer("ok", 2), ec);
        },
        2, nullptr);
    server.setRing(on);
    ASSERT_FALSE(server.listen("127.0.0.1:0"));
    server.start();
    testsupport::RawClient c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
    // Each loop sets its ring up on its own thread, which may come later
    // than the answer. What the admin page shows is what is counted here.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (platform::uring::loopCounts().ring + platform::uring::loopCounts().reactor < 2 &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(platform::uring::loopCounts().ring, on ? 2 : 0);
    EXPECT_EQ(platform::uring::loopCounts().reactor, on ? 0 : 2);
    server.stop();
  }
}

// A receive or a send queued in the same loop turn as its socket's close
// never reaches the kernel after the close: the connection that gets the
// descriptor number next (here made right after the close, where the lowest
// free number goes) keeps its bytes, and its peer hears nothing.
TEST_F(LoopRingTest, AnOperationQueuedBeforeACloseNeverReachesTheNextSocket) {
  for (const bool send : {false, true}) {
    SCOPED_TRACE(send ? "send" : "receive");
    Pair a;
    ASSERT_GE(a.ours, 0);
    const int number = a.ours;
    StreamSocket s = adopt(io_, std::exchange(a.ours, -1));
    char buf[64];
    const std::string leak = "bytes of the closed connection";
    const asio::const_buffer out = asio::buffer(leak);
    Result r;
    if (send) {
      s.async_write_all(std::span(&out, 1), record(r));
    } else {
      a.send("for the closed connection");
      s.async_read_some(asio::buffer(buf), record(r));
    }
    s.close();
    // Either end of the new connection may get the number: each has bytes
    // waiting, which must stay exactly as they are.
    Pair b;
    ASSERT_GE(b.ours, 0);
    b.send("mine");
    ASSERT_EQ(::send(b.ours, "theirs", 6, 0), 6);
    ASSERT_TRUE(runUntil([&] { return r.done; }));
    // Once the loop has handed everything over, the new connection is checked.
    io_.restart();
    io_.run_for(20ms);
    EXPECT_EQ(waiting(b.ours), "mine")
        << "descriptor " << number << " went to " << b.peer << "/" << b.ours;
    EXPECT_EQ(waiting(b.peer), "theirs");
    ::close(b.ours);
  }
}

// Every operation on a closed socket fails with bad_descriptor, on the ring
// and on the reactor alike.
TEST(ClosedSocket, EveryOperationFailsWithBadDescriptorOnBothPaths) {
  for (const bool ring : {true, false}) {
    asio::io_context io(1);
    std::string why;
    if (ring && LoopRing::start(io, why) == nullptr) {
      std::cout << "no io_uring here: " << why << "\n";
      continue;
    }
    for (const std::string op : {"read_some", "peek", "write_all"}) {
      SCOPED_TRACE(std::string(ring ? "ring " : "reactor ") + op);
      Pair pair;
      ASSERT_GE(pair.ours, 0);
      StreamSocket s = adopt(io, std::exchange(pair.ours, -1));
      s.close();
      char buf[16];
      const asio::const_buffer out = asio::buffer("x", 1);
      Result r;
      if (op == "read_some") s.async_read_some(asio::buffer(buf), record(r));
      if (op == "peek") s.async_peek(asio::buffer(buf), record(r));
      if (op == "write_all") s.async_write_all(std::span(&out, 1), record(r));
      io.restart();
      io.run_for(100ms);
      ASSERT_TRUE(r.done);
      EXPECT_EQ(r.ec, asio::error::bad_descriptor) << r.ec.message();
    }
    if (auto* r = LoopRing::of(io)) r->drain();
  }
}

// Thousands of connections of one loop whose peers all close at once: far
// more completions than the ring's queue holds come in one go, and every
// one is taken (the rest wait in the kernel until taken, with nothing else
// to signal them); the descriptors go back to where they were.
TEST_F(LoopRingTest, ThousandsOfPeersClosingAtOnceAreAllSeen) {
  const std::size_t before = testsupport::openFds(::getpid());
  constexpr int kConns = 3000;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<StreamSocket> socks;
  std::vector<std::array<char, 8>> bufs(kConns);
  std::vector<Result> results(kConns);
  for (int i = 0; i < kConns; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_GE(pairs.back()->ours, 0);
    socks.push_back(adopt(io_, std::exchange(pairs.back()->ours, -1)));
    socks.back().async_read_some(asio::buffer(bufs[i]), record(results[i]));
  }
  io_.restart();
  io_.run_for(50ms);
  for (auto& p : pairs) ::close(std::exchange(p->peer, -1));
  int seen = 0;
  EXPECT_TRUE(runUntil([&] {
    seen = 0;
    for (const auto& r : results) seen += r.done && r.ec == asio::error::eof ? 1 : 0;
    return seen == kConns;
  })) << seen
      << " of " << kConns << " ends seen";
  for (auto& s : socks) s.close();
  EXPECT_TRUE(runUntil([&] { return testsupport::openFds(::getpid()) <= before; }))
      << testsupport::openFds(::getpid()) - before << " descriptors left open";
}

// The drain, asked for from another thread while operations are pending,
// returns at once (it may not enter the ring there); the owner's drain then
// settles the ring.
TEST_F(LoopRingTest, ADrainFromAnotherThreadReturns) {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<StreamSocket> socks;
  std::vector<std::array<char, 8>> bufs(200);
  int called = 0;
  for (int i = 0; i < 200; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    socks.push_back(adopt(io_, std::exchange(pairs.back()->ours, -1)));
    socks.back().async_read_some(asio::buffer(bufs[i]),
                                 [&called](error_code, std::size_t) { ++called; });
  }
  io_.restart();
  io_.run_for(20ms);
  std::thread other([&] { ring_->drain(); });
  other.join();
  // Stopped: nothing new starts, and nothing ran meanwhile.
  Result r;
  socks.front().async_read_some(asio::buffer(bufs[0]), record(r));
  io_.restart();
  io_.run_for(20ms);
  EXPECT_EQ(r.ec, asio::error::operation_aborted);
  ring_->drain();
  EXPECT_EQ(called, 0);
  ring_ = nullptr;  // drained already
}

// Loops that cannot set their ring up (here: no descriptor free for it)
// serve through epoll, and one log line says why.
TEST(ServerRing, LoopsWithoutARingSayWhyOnceAndServe) {
  std::mutex mu;
  std::vector<std::string> lines;
  platform::http::Server server(
      [](platform::http::ResponseWriter& w, platform::http::Request&) -> asio::awaitable<void> {
        w.header().set("Content-Length", "2");
        error_code ec;
        co_await w.write(asio::buffer("ok", 2), ec);
      },
      2,
      [&](const std::string& l) {
        std::lock_guard lock(mu);
        lines.push_back(l);
      });
  server.setRing(true);
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  testsupport::NoFreeDescriptors noneFree;
  ASSERT_TRUE(noneFree.active());
  server.start();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (platform::uring::loopCounts().reactor < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  noneFree.restore();
  EXPECT_EQ(platform::uring::loopCounts().reactor, 2);
  EXPECT_EQ(platform::uring::loopCounts().ring, 0);
  testsupport::RawClient c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "ok");
  server.stop();
  // (The listener's first accept may fail for want of a descriptor too, and
  // say so; where the kernel has no io_uring at all, that is the reason.)
  std::lock_guard lock(mu);
  std::erase_if(lines, [](const std::string& l) { return l.rfind("http: Accept error", 0) == 0; });
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_EQ(lines[0].rfind("http: event loops use epoll for socket I/O: io_uring_setup: ", 0), 0u)
      << lines[0];
}
