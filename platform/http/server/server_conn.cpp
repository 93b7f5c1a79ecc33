#include "platform/http/server/server_conn.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <limits>
#include <span>
#include <utility>

#include "platform/http/head_writer.hpp"
#include "platform/http/parsed_read.hpp"
#include "platform/http/send_now.hpp"
#include "platform/http/server/date_cache.hpp"
#include "platform/http/server/server.hpp"
#include "platform/metrics/metric.hpp"
#include "platform/thread_spares.hpp"

namespace platform::http {

using namespace std::string_view_literals;

namespace beasthttp = boost::beast::http;
using asio::use_awaitable;

namespace {

constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kDrainPiece = 16384;
// Room the read buffer has while a body is read: a read takes only the
// buffer's free room (512 bytes at least).
constexpr std::size_t kBodyReadRoom = 32 * 1024;
// Up to this size, an answer's head and the first piece of its body are sent
// as one text: copying a few hundred bytes costs less than a gathered send.
// Kept well under the size at which a recycled exchange gives up its head.
constexpr std::size_t kCoalesceLimit = 2048;

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string_view reasonPhrase(int status) {
  auto r = beasthttp::obsolete_reason(static_cast<beasthttp::status>(status));
  if (r == "<unknown-status>") return {};
  return std::string_view(r.data(), r.size());
}

bool hasToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachToken(value, [&](std::string_view t) {
    if (iequals(t, token)) found = true;
  });
  return found;
}

void appendHex(std::string& out, std::size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

// A request the parser refused (as opposed to a connection that ended).
bool isMalformed(const error_code& ec) {
  static const auto& httpCategory =
      beasthttp::make_error_code(beasthttp::error::bad_target).category();
  return ec.category() == httpCategory && ec != beasthttp::error::end_of_stream &&
         ec != beasthttp::error::partial_message && ec != beasthttp::error::need_more;
}

}  // namespace

// ---------------------------------------------------------------- body reader

asio::awaitable<std::size_t> ServerBodyReader::read(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (done_ || buf.size() == 0) co_return 0;
  if (needContinue_) {
    needContinue_ = false;
    if (c_->ex_->writer.headSent()) {
      // The final answer went out without a "100 Continue": one now would be
      // an interim answer after the final one, and the client, told nothing,
      // may never send the body.
      ec = asio::error::operation_aborted;
      failed_ = true;
      done_ = true;
      co_return 0;
    }
    static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
    const asio::const_buffer b = asio::buffer(k100.data(), k100.size());
    co_await c_->sock_.async_write_all(std::span(&b, 1), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      failed_ = true;
      done_ = true;
      co_return 0;
    }
  }
  co_await c_->endWatch();
  auto& p = *c_->ex_->parser;
  if (c_->buf_.capacity() < kBodyReadRoom) c_->buf_.reserve(kBodyReadRoom);
  for (;;) {
    p.setBodyBuffer(buf);
    co_await readSomeParsed(c_->sock_, c_->buf_, p, ec);
    if (ec == beasthttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      done_ = true;
      badBody_ = isMalformed(ec) || ec == beasthttp::error::partial_message;
      co_return 0;
    }
    std::size_t n = p.bodyBytes();
    if (p.is_done()) {
      done_ = true;
      c_->startReadAhead();
    }
    if (n > 0 || done_) co_return n;
  }
}

// ------------------------------------------------------------ response writer

void ServerResponseWriter::reset(const Request& req) {
  header_.clear();
  trailers_.clear();
  status_ = 200;
  wroteHeader_ = false;
  headSent_ = false;
  closeAfter_ = req.close;
  isHead_ = req.method == "HEAD";
  reqVersion_ = req.version;
  reqClose_ = req.close;
  reqKeepAlive_ = req.version == 10 && !req.close;
  framing_ = Framing::None;
  declaredLength_ = -1;
  written_ = 0;
}

void ServerResponseWriter::buildHead(bool finishing) {
  if (!wroteHeader_) writeHeader(200);
  head_.clear();
  HeadWriter w(head_);
  w.put("HTTP/1.1 "sv);
  w.number(status_);
  w.put(' ');
  auto reason = reasonPhrase(status_);
  if (reason.empty()) {
    w.put("status code "sv);
    w.number(status_);
  } else {
    w.put(reason);
  }
  w.put("\r\n"sv);

  // What framing depends on, in one pass over the fields.
  std::string_view cl, connection;
  std::size_t lengths = 0;
  bool hasTransferEncoding = false, hasDate = false, hasConnection = false;
  header_.forEach([&](const Headers::Field& f) {
    switch (f.name.size()) {
      case 4:
        hasDate = hasDate || iequals(f.name, "Date");
        break;
      case 10:
        if (!hasConnection && iequals(f.name, "Connection")) {
          hasConnection = true;
          connection = f.value;
        }
        break;
      case 14:
        if (iequals(f.name, "Content-Length") && lengths++ == 0) cl = f.value;
        break;
      case 17:
        hasTransferEncoding = hasTransferEncoding || iequals(f.name, "Transfer-Encoding");
        break;
    }
  });
  if (hasToken(connection, "close")) closeAfter_ = true;
  // A draining server ends each connection after the answer that starts now.
  if (!closeAfter_ && c_->server_->draining()) {
    closeAfter_ = true;
    if (hasConnection) header_.set("Connection", "close");
  }

  // Framing.
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  declaredLength_ = -1;
  if (!cl.empty()) {
    std::int64_t v = 0;
    auto r = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (r.ec == std::errc() && r.ptr == cl.data() + cl.size() && v >= 0) {
      declaredLength_ = v;
      // Only the length that frames the body goes out, once: copies of it
      // (an answer may repeat an equal one) are not passed on.
      if (lengths > 1) {
        std::string keep(cl);
        header_.set("Content-Length", keep);
      }
    } else {
      header_.remove("Content-Length");
    }
  }
  if (hasTransferEncoding) header_.remove("Transfer-Encoding");

  bool addLengthZero = false, addChunked = false;
  if (isHead_ || !bodyAllowed) {
    framing_ = Framing::None;
    if (lengths > 0 && (status_ == 204 || (status_ >= 100 && status_ <= 199)))
      header_.remove("Content-Length");
  } else if (declaredLength_ >= 0) {
    framing_ = Framing::Length;
  } else if (finishing) {
    framing_ = Framing::Length;
    declaredLength_ = 0;
    addLengthZero = true;
  } else if (reqVersion_ >= 11) {
    framing_ = Framing::Chunked;
    addChunked = true;
  } else {
    framing_ = Framing::UntilClose;
    closeAfter_ = true;
  }

  header_.forEach([&](const Headers::Field& f) { w.field(f.name, f.value); });
  if (!hasDate) w.field("Date"sv, currentHttpDate());
  if (addLengthZero) w.put("Content-Length: 0\r\n"sv);
  if (addChunked) w.put("Transfer-Encoding: chunked\r\n"sv);
  if (closeAfter_) {
    if (!hasConnection) w.put("Connection: close\r\n"sv);
  } else if (reqKeepAlive_) {
    w.put("Connection: keep-alive\r\n"sv);
  }
  w.put("\r\n"sv);
}

asio::awaitable<void> ServerResponseWriter::write(asio::const_buffer data, error_code& ec) {
  ec = {};
  if (!headSent_) {
    buildHead(false);
    headSent_ = true;
  } else {
    head_.clear();
  }
  const bool bodyless = framing_ == Framing::None;
  std::size_t n = bodyless ? 0 : data.size();
  if (framing_ == Framing::Length && written_ + static_cast<std::int64_t>(n) > declaredLength_) {
    // More than the declared length would corrupt the framing.
    closeAfter_ = true;
    ec = asio::error::message_size;
    co_return;
  }
  std::string chunkHead;
  std::array<asio::const_buffer, 4> bufs;
  std::size_t count = 0;
  if (!head_.empty()) bufs[count++] = asio::buffer(head_);
  if (framing_ == Framing::Chunked && n > 0) {
    appendHex(chunkHead, n);
    chunkHead += "\r\n"sv;
    bufs[count++] = asio::buffer(chunkHead);
    bufs[count++] = asio::buffer(data.data(), n);
    bufs[count++] = asio::buffer("\r\n", 2);
  } else if (n > 0 && count == 1 && head_.size() + n <= kCoalesceLimit) {
    // A short body goes out in one piece with the head: one plain send.
    head_.append(static_cast<const char*>(data.data()), n);
    bufs[0] = asio::buffer(head_);
  } else if (n > 0) {
    bufs[count++] = asio::buffer(data.data(), n);
  }
  if (count == 0) co_return;
  const std::span<const asio::const_buffer> out(bufs.data(), count);
  const std::size_t sent = c_->sock_.sendNow(out, ec);
  if (!ec && sent < asio::buffer_size(out)) co_await sendRest(c_->sock_, out, sent, ec);
  if (ec) {
    closeAfter_ = true;
    co_return;
  }
  written_ += static_cast<std::int64_t>(n);
}

asio::awaitable<void> ServerResponseWriter::flush(error_code& ec) {
  ec = {};
  if (headSent_) co_return;
  co_await write(asio::const_buffer(), ec);
}

bool ServerResponseWriter::finishNow(error_code& ec) {
  ec = {};
  if (!headSent_) {
    buildHead(true);
    headSent_ = true;
  } else if (framing_ == Framing::Chunked) {
    head_ = "0\r\n";
    trailers_.forEach([&](const Headers::Field& f) {
      head_ += f.name;
      head_ += ": "sv;
      head_ += f.value;
      head_ += "\r\n"sv;
    });
    head_ += "\r\n"sv;
  } else {
    // The body fell short of its declared length: only closing tells the client.
    if (framing_ == Framing::Length && written_ < declaredLength_) closeAfter_ = true;
    return true;
  }
  const asio::const_buffer b = asio::buffer(head_);
  finishSent_ = c_->sock_.sendNow(std::span(&b, 1), ec);
  if (ec) closeAfter_ = true;
  return ec || finishSent_ == b.size();
}

asio::awaitable<void> ServerResponseWriter::finishRest(error_code& ec) {
  const asio::const_buffer b = asio::buffer(head_);
  co_await sendRest(c_->sock_, std::span(&b, 1), finishSent_, ec);
  if (ec) closeAfter_ = true;
}

asio::awaitable<void> ServerResponseWriter::writeSimple(int status, std::string_view text,
                                                        error_code& ec) {
  head_.clear();
  head_ += "HTTP/1.1 "sv;
  head_ += text;
  head_ += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"sv;
  head_ += text;
  (void)status;
  closeAfter_ = true;
  headSent_ = true;
  co_await sendHead(ec);
}

asio::awaitable<void> ServerResponseWriter::sendHead(error_code& ec) {
  const asio::const_buffer b = asio::buffer(head_);
  const std::size_t sent = c_->sock_.sendNow(std::span(&b, 1), ec);
  if (!ec && sent < b.size()) co_await sendRest(c_->sock_, std::span(&b, 1), sent, ec);
}

// ---------------------------------------------------------------- connection

ServerConn::ServerConn(StreamSocket sock, std::string remoteAddr, Server& server, ClientSlot slot)
    : sock_(std::move(sock)),
      remoteAddr_(std::move(remoteAddr)),
      server_(&server),
      ahead_(std::make_shared<ServerConnReadAhead>()),
      slot_(std::move(slot)) {
  ahead_->buf = &buf_;
  detail::connectionCounters().inc(0);
}

ServerConn::~ServerConn() {
  detail::connectionCounters().inc(1);
  // A pending read-ahead must neither fill nor cancel what is gone; closing
  // first makes sure it cannot read into the buffer any more.
  ahead_->buf = nullptr;
  ahead_->ctx = nullptr;
  // The kernel may write into the buffer until the cancelled read completes
  // (on a ring): the buffer's memory goes with the read's state, whichever
  // path the socket takes.
  if (ahead_->pending && !ahead_->peeking) ahead_->orphan = std::move(buf_);
  sock_.close();
  releaseExchange();
}

namespace {
// Enough for the requests in flight on one loop; beyond that, freed.
using SpareExchanges = platform::ThreadSpares<std::unique_ptr<ServerExchange>, 256>;
}  // namespace

void ServerConn::takeExchange() {
  if (!ex_ && !SpareExchanges::take(ex_)) ex_ = std::make_unique<ServerExchange>();
  ex_->body.attach(*this);
  ex_->writer.attach(*this);
}

void ServerConn::releaseExchange() {
  if (!ex_) return;
  // What a request leaves behind is cleared now, not when the next one
  // starts: no caller's credentials wait in a spare. Header sets go to their
  // own spare list, which bounds what it keeps.
  ServerExchange& x = *ex_;
  x.parser.reset();
  x.reqHeaders.release();
  x.reqTrailers.release();
  x.req.header.release();
  x.writer.header().release();
  x.writer.trailers().release();
  // One odd request (a long target, a large answer head) must not pin its
  // size on the thread.
  const auto& u = x.req.url;
  constexpr std::size_t kMaxKept = 4096;
  const bool oversized = x.req.target.capacity() > kMaxKept || x.req.host.capacity() > kMaxKept ||
                         u.path.capacity() > kMaxKept || u.rawPath.capacity() > kMaxKept ||
                         u.rawQuery.capacity() > kMaxKept || x.writer.headCapacity() > kMaxKept;
  x.req.clear();
  x.ctx.reset();
  if (oversized || !SpareExchanges::give(ex_)) ex_.reset();
}

namespace {

// Completion of a read-ahead. Destroyed without being called (the loop shut
// down), it lets go of the coroutine waiting for it, which would otherwise
// keep itself alive through the shared state.
struct ReadAheadDone {
  std::shared_ptr<ServerConnReadAhead> a;

  ReadAheadDone(std::shared_ptr<ServerConnReadAhead> s) : a(std::move(s)) {}
  ReadAheadDone(ReadAheadDone&&) = default;
  ~ReadAheadDone() {
    if (a) {
      a->waiter.reset();
      a->parked.reset();
    }
  }

  void operator()(error_code ec, std::size_t n) {
    auto s = std::move(a);
    s->pending = false;
    const bool peeked = std::exchange(s->peeking, false);
    if (!ec && !peeked && s->buf) s->buf->commit(n);
    // A watch ended to make room for a read: nothing happened.
    if (ec == asio::error::operation_aborted && s->yielding) ec = {};
    if (ec) {
      s->ec = ec;
      // End of stream or a reset: the client went away.
      if (s->ctx) s->ctx->cancel();
    }
    if (s->waiter) {
      auto w = std::move(*s->waiter);
      s->waiter.reset();
      std::move(w)();
    } else if (s->parked) {
      auto conn = std::move(s->parked);
      // Only the end of the connection came: it is over (and freed here).
      if (ec && conn->buffer().size() == 0) return;
      conn->resume();
    }
  }
};

// Connections of this thread that wait for their next request inside their
// coroutine (Server::setWarmConnections bounds them).
thread_local int warmWaiting = 0;

}  // namespace

ServerConn::WarmWait::WarmWait() {
  ++warmWaiting;
}

ServerConn::WarmWait::~WarmWait() {
  --warmWaiting;
}

bool ServerConn::WarmWait::available(int limit) {
  return warmWaiting < limit;
}

void ServerConn::startReadAhead() {
  readAhead(true);
}

void ServerConn::readAhead(bool mayPeek) {
  if (ahead_->pending || ahead_->ec) return;
  if (buf_.size() > 0) {
    // A pipelined request is buffered already and must be served without
    // waiting for more bytes: only peek, which still tells a client that
    // went away. The peek is ended before the next read (endWatch).
    ahead_->pending = true;
    ahead_->peeking = true;
    sock_.async_peek(asio::buffer(&ahead_->peekByte, 1),
                     asio::bind_cancellation_slot(ahead_->stopWatch.slot(), ReadAheadDone(ahead_)));
    return;
  }
  // The buffer is empty here. Beyond the connections of this thread that may
  // wait in their coroutine, this one will most likely wait parked, and a
  // crowd of those should hold no buffer: a one-byte peek stands in for the
  // read (it still tells a client that went away), and the next request's
  // read makes the buffer again, for one more receive per request.
  if (mayPeek && !WarmWait::available(server_->warmConnections())) {
    buf_.shrink_to_fit();
    ahead_->pending = true;
    ahead_->peeking = true;
    sock_.async_peek(asio::buffer(&ahead_->peekByte, 1), ReadAheadDone(ahead_));
    return;
  }
  // A large buffer left behind by one big request is not kept while idle.
  if (buf_.capacity() > 65536) buf_.shrink_to_fit();
  const std::size_t room = std::clamp<std::size_t>(buf_.capacity(), 512, 65536);
  auto space = buf_.prepare(room);
  ahead_->pending = true;
  sock_.async_read_some(space, ReadAheadDone(ahead_));
}

void ServerConn::drainSweep() {
  const bool idle = !ex_ && buf_.size() == 0 && ahead_->pending;
  if (!idle) {
    drainMarked_ = false;
    return;
  }
  if (!drainMarked_) {
    drainMarked_ = true;
    return;
  }
  // Idle for a sweep's length at least. Its pending read ends with the end
  // of the stream, which lets the connection go as if the client had closed
  // (the client sees the close of an idle connection, which an HTTP/1.1
  // client must expect).
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
}

void ServerConn::waitForRequest() {
  // A new connection's first request is in already (the listener defers
  // accepting until it is): it is read at once, into a buffer.
  readAhead(false);
  ahead_->parked = shared_from_this();
}

void ServerConn::resume() {
  server_->serveConnection(shared_from_this());
}

bool ServerConn::awaitsNextRequest() const {
  // A peek beside buffered bytes only watches for the client's end; with
  // nothing buffered, the read-ahead is what the next request arrives
  // through.
  return ahead_->pending && (!ahead_->peeking || buf_.size() == 0);
}

asio::awaitable<void> ServerConn::endWatch() {
  if (!ahead_->pending || !ahead_->peeking || buf_.size() == 0) co_return;
  ahead_->yielding = true;
  ahead_->stopWatch.emit(asio::cancellation_type::terminal);
  // (A plain pointer in the initiation: see finishReadAhead.)
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [a = ahead_.get()](auto handler) { a->waiter.emplace(std::move(handler)); }, use_awaitable);
  ahead_->yielding = false;
}

asio::awaitable<bool> ServerConn::finishReadAhead() {
  if (awaitsNextRequest()) {
    // The initiation captures a plain pointer: this compiler destroys the
    // by-value initiation of an awaitable operation twice, which a captured
    // shared_ptr does not survive.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [a = ahead_.get()](auto handler) { a->waiter.emplace(std::move(handler)); }, use_awaitable);
  }
  // Bytes already buffered are still served after the client's end of stream.
  co_return !ahead_->ec || buf_.size() > 0;
}

asio::awaitable<void> ServerConn::run(
    const std::function<asio::awaitable<void>(ResponseWriter&, Request&)>& handler) {
  error_code ec;
  for (;;) {
    std::optional<WarmWait> warm;
    if (buf_.size() == 0) {
      // A connection waiting for its next request holds no request state.
      // It keeps its coroutine only while few others of this thread do:
      // otherwise its pending read-ahead holds it and serves it again when
      // bytes (or the end) come.
      releaseExchange();
      if (awaitsNextRequest()) {
        if (!WarmWait::available(server_->warmConnections())) {
          ahead_->parked = shared_from_this();
          co_return;
        }
        warm.emplace();
      }
    }
    const bool more = co_await finishReadAhead();
    warm.reset();
    if (!more) co_return;
    takeExchange();
    ServerExchange& x = *ex_;
    x.reqHeaders.clear();
    x.reqTrailers.clear();
    x.parser.emplace(x.reqHeaders, x.reqTrailers);
    x.parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    x.parser->body_limit(std::numeric_limits<std::uint64_t>::max());

    co_await endWatch();
    co_await readHead(sock_, buf_, *x.parser, ec);
    const ExchangeObserver observe = server_->exchangeObserver();
    if (ec) {
      if (ec == beasthttp::error::header_limit) {
        co_await x.writer.writeSimple(431, "431 Request Header Fields Too Large", ec);
        if (observe) observe(0, 431, {});
      } else if (isMalformed(ec)) {
        co_await x.writer.writeSimple(400, "400 Bad Request", ec);
        if (observe) observe(0, 400, {});
      }
      co_return;
    }
    const auto headAt =
        observe ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    auto observed = [&](int status) {
      if (observe) observe(x.req.label, status, std::chrono::steady_clock::now() - headAt);
    };

    // Build the request.
    auto& p = *x.parser;
    x.req.clear();
    x.ctx.reset();
    x.req.method = p.method;
    x.req.target = p.target;
    x.req.version = p.version;
    x.req.remoteAddr = remoteAddr_;
    x.req.ctx = &x.ctx;
    bool bad = static_cast<bool>(parseRequestTarget(x.req.target, x.req.url));
    // The fields the framing depends on, in one pass.
    std::size_t hostCount = 0, codingCount = 0;
    std::string_view host, coding, connection;
    bool hasConnection = false;
    x.reqHeaders.forEach([&](const Headers::Field& f) {
      if (iequals(f.name, "Host")) {
        if (hostCount++ == 0) host = f.value;
      } else if (iequals(f.name, "Transfer-Encoding")) {
        if (codingCount++ == 0) coding = f.value;
      } else if (!hasConnection && iequals(f.name, "Connection")) {
        hasConnection = true;
        connection = f.value;
      }
    });
    if (hostCount > 1 || (hostCount == 0 && x.req.version >= 11)) bad = true;
    if (!x.req.url.host.empty()) {
      x.req.host = x.req.url.host;
    } else {
      x.req.host.assign(host);
    }
    // Only "chunked" alone is a transfer coding we can frame by; anything else
    // could be read differently by the next hop.
    if (codingCount > 0) {
      if (codingCount != 1 || !iequals(coding, "chunked") || x.req.version < 11) bad = true;
    }
    // A length is passed on as a signed 64-bit count; one beyond that would
    // come out as "unknown" and be sent on chunked, so that the client's next
    // bytes became this request's body.
    const auto declaredLength = p.content_length();
    if (declaredLength &&
        *declaredLength > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      bad = true;
    }
    if (bad) {
      co_await x.writer.writeSimple(400, "400 Bad Request", ec);
      observed(400);
      co_return;
    }
    const bool saysClose = hasToken(connection, "close");
    const bool saysKeepAlive = hasToken(connection, "keep-alive");
    x.reqHeaders.remove("Host");
    std::swap(x.req.header, x.reqHeaders);
    if (p.chunked()) {
      x.req.contentLength = -1;
    } else if (auto len = p.content_length()) {
      x.req.contentLength = static_cast<std::int64_t>(*len);
    } else {
      x.req.contentLength = 0;
    }
    x.req.close = x.req.version >= 11 ? saysClose : !saysKeepAlive;
    const bool hasBody = !p.is_done();
    x.body.reset(hasBody && x.req.version >= 11 &&
                 iequals(x.req.header.get("Expect"), "100-continue"));
    if (hasBody) {
      x.req.body = &x.body;
    } else {
      x.body.markDone();
    }
    x.writer.reset(x.req);

    ahead_->ctx = &x.ctx;
    if (!hasBody) startReadAhead();

    bool abandon = false;
    try {
      co_await handler(x.writer, x.req);
    } catch (const AbandonResponse&) {
      abandon = true;
    } catch (...) {
      ahead_->ctx = nullptr;
      throw;
    }
    ahead_->ctx = nullptr;
    if (abandon) {
      observed(x.writer.status());
      co_return;
    }
    if (x.body.badBody() && !x.writer.headSent()) {
      // The body broke its framing or was cut short: whatever the handler
      // made of that (a forward fails with it), the request was bad.
      co_await x.writer.writeSimple(400, "400 Bad Request", ec);
      observed(400);
      co_return;
    }

    // A client still waiting for "100 Continue" has not sent its body, and
    // once the final answer is out no interim one may follow to ask for it:
    // the connection ends with the answer instead of waiting for that body.
    if (!x.body.done() && x.body.continuePending()) x.writer.closeAfterResponse();
    if (!x.writer.finishNow(ec)) co_await x.writer.finishRest(ec);
    observed(x.writer.status());
    if (ec || x.writer.closeAfter()) co_return;

    // Whatever the handler left of the request body must be read past before
    // the next request; a large rest is not worth it.
    if (!x.body.done()) {
      // On the heap, not in this coroutine's frame, which every idle
      // connection keeps.
      auto sink = std::make_unique<char[]>(kDrainPiece);
      std::size_t drained = 0;
      while (!x.body.done() && drained <= kDrainLimit) {
        std::size_t n = co_await x.body.read(asio::buffer(sink.get(), kDrainPiece), ec);
        if (ec) co_return;
        drained += n;
      }
      if (!x.body.done()) co_return;
    }
    if (x.body.failed()) co_return;
  }
}

}  // namespace platform::http
