#include "platform/http/client/client_conn.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/parsed_read.hpp"
#include "platform/http/send_now.hpp"

namespace platform::http {

namespace beasthttp = boost::beast::http;
using asio::use_awaitable;

namespace {
constexpr std::size_t kBodyPiece = 32 * 1024;
// A parked connection keeps no more than this of read buffer: the pool can
// hold hundreds of connections, and large answers grow the buffer to 32 KiB.
constexpr std::size_t kIdleBufferKeep = 4 * 1024;
}  // namespace

ClientConn::ClientConn(asio::ip::tcp::socket sock, std::shared_ptr<const void> tag, std::string key)
    : sock_(StreamSocket(std::move(sock))), tag_(std::move(tag)), key_(std::move(key)) {}

ClientConn::~ClientConn() {
  if (open_) open_->fetch_sub(1, std::memory_order_relaxed);
}

std::vector<char>& ClientConn::bodyBuffer() {
  if (body_.empty()) body_.resize(kBodyPiece);
  return body_;
}

void ClientConn::close() {
  sock_.close();
}

asio::awaitable<void> ClientConn::readHeader(ResponseParser& p, error_code& ec) {
  if (tls_) return readHead(*tls_, buf_, p, ec);
  return readHead(sock_, buf_, p, ec);
}

asio::awaitable<void> ClientConn::readSome(ResponseParser& p, error_code& ec) {
  // A read takes only the buffer's free room (512 bytes at least): a buffer
  // sized by the head alone would bring a body in through 512-byte reads.
  // Only when a read is due: a small answer that came in whole with its head
  // is parsed from the buffer as it is, and its connection is parked without
  // having grown the buffer it would then shrink again.
  if (buf_.size() == 0 && buf_.capacity() < kBodyPiece) buf_.reserve(kBodyPiece);
  if (tls_) return readSomeParsed(*tls_, buf_, p, ec);
  return readSomeParsed(sock_, buf_, p, ec);
}

bool ClientConn::parseBuffered(ResponseParser& p, error_code& ec) {
  return !parsed_read_detail::feed(buf_, p, ec);
}

asio::awaitable<std::size_t> ClientConn::write(std::span<const asio::const_buffer> bufs,
                                               error_code& ec) {
  const std::size_t sent = writeNow(bufs, ec);
  if (ec || sent == asio::buffer_size(bufs)) co_return sent;
  co_return sent + co_await writeRest(bufs, sent, ec);
}

std::size_t ClientConn::writeNow(std::span<const asio::const_buffer> bufs, error_code& ec) {
  ec = {};
  if (tls_) return 0;
  return sock_.sendNow(bufs, ec);
}

asio::awaitable<std::size_t> ClientConn::writeRest(std::span<const asio::const_buffer> bufs,
                                                   std::size_t skip, error_code& ec) {
  if (!tls_) return sendRest(sock_, bufs, skip, ec);
  return writeTls(bufs, skip, ec);
}

asio::awaitable<std::size_t> ClientConn::writeTls(std::span<const asio::const_buffer> bufs,
                                                  std::size_t skip, error_code& ec) {
  const std::vector<asio::const_buffer> rest = buffersAfter(bufs, skip);
  co_return co_await asio::async_write(*tls_, rest, asio::redirect_error(use_awaitable, ec));
}

// ------------------------------------------------------------------ pool

IdlePool::~IdlePool() {
  for (auto& [key, list] : idle_) {
    for (auto& c : list) {
      c->pool_ = nullptr;
      c->idle_ = false;
      c->close();
    }
  }
  setTotal(0);
}

std::shared_ptr<ClientConn> IdlePool::take(std::string_view key,
                                           const std::function<bool(const void*)>& reusable) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    std::shared_ptr<ClientConn> c = std::move(list.back());
    list.pop_back();
    setTotal(idleTotal() - 1);
    c->idle_ = false;
    c->pool_ = nullptr;
    // A back end that sent anything while the connection idled (a stray
    // answer, or its end) must not have it read as the next request's
    // answer: the idle watch may not have told yet, so the socket is asked.
    const bool quiet = c->open() && c->sock_.nothingToRead();
    c->sock_.cancel();  // the idle watch
    if (!quiet || (reusable && !reusable(c->tag()))) {
      c->close();
      continue;
    }
    return c;
  }
  return nullptr;
}

void IdlePool::put(std::shared_ptr<ClientConn> c) {
  if (!c->open()) return;
  auto it = idle_.find(std::string_view(c->key_));
  if (it == idle_.end())
    it = idle_.emplace(c->key_, std::vector<std::shared_ptr<ClientConn>>()).first;
  auto& list = it->second;
  if (list.size() >= maxPerKey_) {
    c->close();
    return;
  }
  if (c->buf_.size() == 0 && c->buf_.capacity() > kIdleBufferKeep) c->buf_.shrink_to_fit();
  // The request-body piece is allocated again by the next request that has a
  // body.
  std::vector<char>().swap(c->body_);
  c->pool_ = this;
  c->idle_ = true;
  const std::uint64_t gen = ++c->idleGen_;
  list.push_back(c);
  setTotal(idleTotal() + 1);
  // An idle connection has nothing to say: readability means the back end
  // closed it (or broke the protocol), and either way it must not be reused.
  // A peeking receive is queued without re-arming the descriptor, where a
  // readiness wait would cost an epoll_ctl each time.
  auto& sock = c->sock_;
  auto peek = asio::buffer(&c->idlePeek_, 1);
  sock.async_peek(peek, [c = std::move(c), gen](error_code ec, std::size_t) {
    if (ec == asio::error::operation_aborted || !c->idle_ || c->idleGen_ != gen ||
        c->pool_ == nullptr)
      return;
    c->pool_->drop(c.get());
  });
}

void IdlePool::drop(ClientConn* c) {
  auto it = idle_.find(std::string_view(c->key_));
  if (it != idle_.end()) {
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(),
                            [c](const std::shared_ptr<ClientConn>& p) { return p.get() == c; });
    if (pos != list.end()) {
      list.erase(pos);
      setTotal(idleTotal() - 1);
    }
  }
  c->idle_ = false;
  c->pool_ = nullptr;
  c->close();
}

std::size_t IdlePool::idleCount(std::string_view key) const {
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

}  // namespace platform::http
