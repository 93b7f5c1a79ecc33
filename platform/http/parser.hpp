#pragma once
// An HTTP/1 message parser that works on the read buffer in place: the head
// is checked line by line where it lies and each field goes once into our
// flat header sets; body bytes go into a caller's buffer. It accepts and
// refuses what Beast's basic_parser does and reports the same error codes
// (boost::beast::http::error), so everything above it (the 400 and 431
// answers, the "malformed HTTP response" texts, the framing decisions) is
// unchanged; it only does the work without per-field callbacks, field-name
// table look-ups and a second copy of each field.
//
// Use: put() the unconsumed input; it returns how much it used. Until the
// head (or a chunk line, or the trailer section) is complete it uses
// nothing and reports need_more, and it expects the same bytes again with
// more behind them: the read buffer of a connection works that way. The
// lines it has checked already are not checked again.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/headers.hpp"

namespace platform::http {

namespace detail {

class Http1Parser {
 public:
  using error_code = boost::system::error_code;

  Http1Parser(bool isRequest, Headers& headers, Headers& trailers)
      : isRequest_(isRequest), headers_(headers), trailers_(trailers) {}

  // Request line.
  std::string method;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  unsigned version = 11;

  // Longest head (and trailer section) accepted, in bytes.
  void header_limit(std::uint32_t n) { headerLimit_ = n; }
  // Largest body accepted, in bytes.
  void body_limit(std::uint64_t n) { bodyLimit_ = n; }
  // The message has no body whatever its head says (an answer to HEAD).
  void skip(bool v) { skipBody_ = v; }

  // Where the next body bytes go; body parsing stops with need_buffer when
  // it is full.
  void setBodyBuffer(boost::asio::mutable_buffer b) {
    dest_ = static_cast<char*>(b.data());
    room_ = b.size();
    filled_ = 0;
  }
  std::size_t bodyBytes() const { return filled_; }

  // Where the next body bytes may be read to straight from the socket, past
  // the read buffer: the body buffer's free part, no longer than what is left
  // of a body of known length (one that the end of the stream delimits takes
  // everything). Empty while the head is not done, for a chunked body (its
  // framing is interleaved) and once the body is complete. Bytes read there
  // are then handed to put() where they lie, and are not copied again.
  boost::asio::mutable_buffer directRoom() const {
    if (state_ == State::Body) {
      const std::size_t room = room_ - filled_;
      return {dest_ + filled_, left_ < room ? static_cast<std::size_t>(left_) : room};
    }
    if (state_ == State::BodyToEof) return {dest_ + filled_, room_ - filled_};
    return {};
  }

  // Parses from `in`; returns the bytes used. `ec` is need_more when nothing
  // could be done without more input, need_buffer when the body buffer is
  // full, or the reason the message is refused.
  std::size_t put(boost::asio::const_buffer in, error_code& ec);
  // The input ended: completes a message delimited by the end of the
  // stream, or reports partial_message.
  void put_eof(error_code& ec);

  bool got_some() const { return gotSome_; }
  bool is_header_done() const { return state_ != State::Head; }
  bool is_done() const { return state_ == State::Complete; }
  bool chunked() const { return chunked_; }
  bool need_eof() const { return needEof_; }
  bool keep_alive() const {
    if (version >= 11 ? connClose_ : !connKeepAlive_) return false;
    return !needEof_;
  }
  bool upgrade() const { return connUpgrade_ && hasUpgrade_; }
  std::optional<std::uint64_t> content_length() const {
    if (!hasLength_) return std::nullopt;
    return length_;
  }
  std::optional<std::uint64_t> content_length_remaining() const {
    if (!hasLength_) return std::nullopt;
    return left_;
  }

 private:
  enum class State : std::uint8_t {
    Head,
    Body,
    BodyToEof,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailers,
    Complete
  };

  std::size_t parseHead(const char* p, std::size_t n, error_code& ec);
  // Parses a field section into `out` up to its blank line (the head's
  // start line first); returns the bytes it took, or 0 with `ec` set
  // (need_more or header_limit while it is not all there).
  std::size_t parseSection(const char* p, std::size_t n, Headers& out, error_code& ec);
  // After a line was found cut short, whether `avail` bytes of input can
  // finish it now: they hold a newline past what was seen, or the byte
  // after a newline that was the last one seen (which tells whether the
  // line folds). Until then the line is not parsed again, so a head that
  // trickles in is parsed in linear time.
  bool worthRetry(const char* p, std::size_t avail) const;
  const char* parseRequestLine(const char* p, const char* end, error_code& ec);
  const char* parseStatusLine(const char* p, const char* end, error_code& ec);
  // Parses the field line at `p` (and its folded continuations) into `out`;
  // returns where the next line starts, or null with `ec` set.
  const char* parseField(const char* p, const char* end, Headers& out, error_code& ec);
  // What a field means for the framing.
  void noteField(std::string_view name, std::string_view value, error_code& ec);
  void finishHead(error_code& ec);
  std::size_t parseBody(const char* p, std::size_t n, error_code& ec);
  // Parses the trailer section from `p`; returns the bytes used.
  std::size_t parseTrailers(const char* p, std::size_t n, error_code& ec);
  // Copies up to `n` body bytes into the body buffer; returns how many.
  std::size_t take(const char* p, std::size_t n, error_code& ec);

  bool isRequest_;
  Headers& headers_;
  Headers& trailers_;
  State state_ = State::Head;
  bool gotSome_ = false;
  bool startLineDone_ = false;
  bool skipBody_ = false;
  bool hasLength_ = false;
  bool chunked_ = false;
  bool needEof_ = false;
  bool connClose_ = false;
  bool connKeepAlive_ = false;
  bool connUpgrade_ = false;
  bool hasUpgrade_ = false;
  std::uint32_t headerLimit_ = 8192;
  std::uint64_t bodyLimit_ = UINT64_MAX;
  std::uint64_t length_ = 0;
  std::uint64_t left_ = 0;
  // Bytes of the unconsumed input already checked (whole lines).
  std::size_t scanned_ = 0;
  // Bytes of input seen when a line was last found cut short (0: none).
  std::size_t checked_ = 0;
  char* dest_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace detail

template <bool isRequest>
class MessageParser : public detail::Http1Parser {
 public:
  MessageParser(Headers& headers, Headers& trailers)
      : detail::Http1Parser(isRequest, headers, trailers) {}
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

}  // namespace platform::http
