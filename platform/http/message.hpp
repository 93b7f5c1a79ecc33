#pragma once
// What a handler sees of one HTTP exchange: the request, with its body as a
// stream, and the response writer. The server fills them; the reverse proxy
// and the transport use the same request type for outgoing requests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/http/context.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request_url.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

// A stream of body bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `buf.size()` bytes. Returns 0 with no error at the end of the
  // body.
  virtual asio::awaitable<std::size_t> read(asio::mutable_buffer buf, error_code& ec) = 0;
};

struct Request {
  std::string method;
  std::string target;  // the request-target as received
  RequestUrl url;
  unsigned version = 11;           // 10 or 11
  Headers header;                  // without framing decisions applied; "Host" kept out
  std::string host;                // the host the client addressed
  std::int64_t contentLength = 0;  // -1 when unknown (chunked)
  bool close = false;              // the client asked to close after this exchange
  std::string remoteAddr;          // "ip:port" of the client
  BodyReader* body = nullptr;      // null when there is no body
  Context* ctx = nullptr;
  // Which series the exchange is counted under (Server's exchange
  // observer); the handler sets it, 0 when nobody does.
  unsigned label = 0;

  void clear() {
    method.clear();
    target.clear();
    url.scheme.clear();
    url.host.clear();
    url.path.clear();
    url.rawPath.clear();
    url.rawQuery.clear();
    version = 11;
    header.clear();
    host.clear();
    contentLength = 0;
    close = false;
    remoteAddr.clear();
    body = nullptr;
    ctx = nullptr;
    label = 0;
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Trailers sent after a chunked body; ignored for other framings.
  virtual Headers& trailers() = 0;
  // Records the status; the head goes out with the first write or flush.
  virtual void writeHeader(int status) = 0;
  virtual asio::awaitable<void> write(asio::const_buffer data, error_code& ec) = 0;
  // Sends the head now if it has not gone out yet.
  virtual asio::awaitable<void> flush(error_code& ec) = 0;
};

// Thrown by a handler to give up on a response part-way: the server closes
// the connection without an orderly end of the response and logs nothing.
struct AbandonResponse : std::exception {
  const char* what() const noexcept override { return "response abandoned"; }
};

}  // namespace platform::http
