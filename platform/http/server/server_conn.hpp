#pragma once
// One client connection of the server: the request reader, the body stream
// the handler reads from, and the response writer that frames what the
// handler writes.
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/message.hpp"
#include "platform/http/parser.hpp"
#include "platform/http/stream_socket.hpp"

namespace platform::http {

class ServerConn;

class ServerBodyReader final : public BodyReader {
 public:
  void attach(ServerConn& c) { c_ = &c; }
  asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) override;

  void reset(bool needContinue) {
    done_ = false;
    failed_ = false;
    badBody_ = false;
    needContinue_ = needContinue;
  }
  bool done() const { return done_; }
  bool failed() const { return failed_; }
  // The failure was the client's: a body that broke its framing or ended
  // early (not a read cancelled on our side).
  bool badBody() const { return badBody_; }
  // The client waits for "100 Continue" before it sends the body.
  bool continuePending() const { return needContinue_; }
  void markDone() { done_ = true; }

 private:
  ServerConn* c_ = nullptr;
  bool done_ = false;
  bool failed_ = false;
  bool badBody_ = false;
  bool needContinue_ = false;
};

class ServerResponseWriter final : public ResponseWriter {
 public:
  void attach(ServerConn& c) { c_ = &c; }

  Headers& header() override { return header_; }
  Headers& trailers() override { return trailers_; }
  void writeHeader(int status) override {
    if (!wroteHeader_) {
      status_ = status;
      wroteHeader_ = true;
    }
  }
  asio::awaitable<void> write(asio::const_buffer data, error_code& ec) override;
  asio::awaitable<void> flush(error_code& ec) override;

  // Completes the response after the handler returned: sends the head when it
  // has not gone out and ends a chunked body. finishNow does it without
  // waiting and returns true, or returns false when finishRest must be
  // awaited to send what the socket did not take.
  bool finishNow(error_code& ec);
  asio::awaitable<void> finishRest(error_code& ec);

  void reset(const Request& req);
  bool closeAfter() const { return closeAfter_; }
  // Ends the connection after this response (said in its head when that has
  // not gone out yet).
  void closeAfterResponse() { closeAfter_ = true; }
  // Room the writer's head buffer holds on to.
  std::size_t headCapacity() const { return head_.capacity(); }
  bool headSent() const { return headSent_; }
  // The status the answer has (or will have) when it goes out.
  int status() const { return status_; }
  // Writes a complete, minimal error response and marks the connection to close.
  asio::awaitable<void> writeSimple(int status, std::string_view text, error_code& ec);

 private:
  enum class Framing { None, Length, Chunked, UntilClose };
  void buildHead(bool finishing);
  // Sends head_ whole.
  asio::awaitable<void> sendHead(error_code& ec);

  ServerConn* c_ = nullptr;
  Headers header_;
  Headers trailers_;
  std::string head_;
  std::size_t finishSent_ = 0;  // bytes of head_ finishNow sent
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;
  unsigned reqVersion_ = 11;
  bool reqClose_ = false;
  bool reqKeepAlive_ = false;
  Framing framing_ = Framing::None;
  std::int64_t declaredLength_ = -1;
  std::int64_t written_ = 0;
};

// The state of one request: taken from a per-thread spare list when a
// request starts and handed back when the connection waits for its next
// one, so an idle connection holds none of it.
struct ServerExchange {
  Headers reqHeaders;
  Headers reqTrailers;
  std::optional<RequestParser> parser;
  Request req;
  Context ctx;
  ServerBodyReader body;
  ServerResponseWriter writer;
};

// State of a connection's pending read-ahead, shared with its completion
// handler, which may run after the connection is gone.
struct ServerConnReadAhead {
  bool pending = false;
  bool peeking = false;  // the pending operation only peeks (see startReadAhead)
  char peekByte = 0;
  boost::beast::flat_buffer* buf = nullptr;  // null once the connection is gone
  // The buffer of a connection that went while a ring read into it was
  // pending: kept until the kernel is done with it.
  boost::beast::flat_buffer orphan;
  Context* ctx = nullptr;  // cancelled when the client goes away
  error_code ec;
  std::optional<asio::any_completion_handler<void()>> waiter;
  // Ends just the peek that watches for the client's end beside buffered
  // bytes; `yielding` while it is ended so that a read can take its place
  // (its abort is then not the client's end).
  asio::cancellation_signal stopWatch;
  bool yielding = false;
  // Set while the connection waits for its next request with no coroutine:
  // the read's completion serves it again (or lets it go).
  std::shared_ptr<ServerConn> parked;
};

class Server;

// Counts a client connection of a server from its accept to its close.
class ClientSlot {
 public:
  explicit ClientSlot(std::atomic<std::size_t>& count) : count_(&count) { count.fetch_add(1); }
  ClientSlot(ClientSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  ClientSlot& operator=(ClientSlot&&) = delete;
  ~ClientSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* count_;
};

using ConnectionHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(StreamSocket sock, std::string remoteAddr, Server& server, ClientSlot slot);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Serves requests in order. When the connection has to wait for the next
  // request (nothing of it buffered), it waits inside the coroutine while
  // few connections of its thread do (Server::setWarmConnections);
  // otherwise the coroutine ends and the pending read-ahead holds the
  // connection, and its completion starts run again through the server.
  // Beyond those few, idle connections keep no coroutine frame.
  asio::awaitable<void> run(
      const std::function<asio::awaitable<void>(ResponseWriter&, Request&)>& handler);

  StreamSocket& socket() { return sock_; }
  boost::beast::flat_buffer& buffer() { return buf_; }
  const std::string& remoteAddress() const { return remoteAddr_; }

  // Waits for the first request without a coroutine (see run). Call on the
  // connection's own io_context.
  void waitForRequest();
  // Serves the connection again after it waited without a coroutine.
  void resume();

  // Once a request has been read in full, the next read is started at once
  // and stays pending while the handler runs: its end of stream (or error)
  // tells that the client went away, which cancels the request's context,
  // and the bytes it brings are the start of the next request. Reading ahead
  // costs no more system calls than the read the next request needs anyway,
  // where a separate readiness watch would add one per request. Only a
  // connection beyond those its thread lets wait in their coroutine reads
  // ahead by a one-byte peek instead, and holds no buffer meanwhile. While
  // the next request's bytes are buffered already, a peek watches for the
  // client's end; it is ended (endWatch) before anything reads.
  void startReadAhead();
  // Waits for a pending read-ahead to finish; its bytes are in the buffer
  // then. False when the connection is over (end of stream or an error).
  asio::awaitable<bool> finishReadAhead();
  // Ends a peek that watches for the client's end beside buffered bytes
  // (and waits for it), so that a read may start: a socket takes one
  // receive at a time. Every read of a head or a body comes after it.
  asio::awaitable<void> endWatch();

  // One sweep of a draining server: a connection that waits for its next
  // request (none of it read yet) is marked, and closed when the sweep
  // before had marked it already; any other is unmarked.
  void drainSweep();

  // Links the connection into its loop's list (Server::drain walks it).
  ConnectionHook hook;

 private:
  // Whether the pending read-ahead is what the next request arrives through.
  bool awaitsNextRequest() const;
  // startReadAhead, where `mayPeek` allows the peek in place of the read.
  void readAhead(bool mayPeek);

  friend class ServerBodyReader;
  friend class ServerResponseWriter;

  // Marks a connection of this thread that waits for its next request in
  // its coroutine; available() tells whether one more may.
  struct WarmWait {
    WarmWait();
    ~WarmWait();
    WarmWait(const WarmWait&) = delete;
    WarmWait& operator=(const WarmWait&) = delete;
    static bool available(int limit);
  };

  // Takes request state for the next request (once per request).
  void takeExchange();
  // Hands the request state back to the thread.
  void releaseExchange();

  StreamSocket sock_;
  std::string remoteAddr_;
  Server* server_;
  boost::beast::flat_buffer buf_;
  std::unique_ptr<ServerExchange> ex_;  // while a request is served
  std::shared_ptr<ServerConnReadAhead> ahead_;
  ClientSlot slot_;
  bool drainMarked_ = false;
};

// The connections of one loop, touched only on its thread.
struct LoopConnections {
  boost::intrusive::list<
      ServerConn, boost::intrusive::member_hook<ServerConn, ConnectionHook, &ServerConn::hook>,
      boost::intrusive::constant_time_size<false>>
      list;
};

}  // namespace platform::http
