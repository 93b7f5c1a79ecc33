#pragma once
// An HTTP/1 message parser that writes the head straight into our flat
// header sets and hands body bytes into a caller's buffer, so no message
// object and no per-field allocation stand between the socket and the
// forwarding code.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>

#include "platform/http/headers.hpp"

namespace platform::http {

template <bool isRequest>
class MessageParser : public boost::beast::http::basic_parser<isRequest> {
  using base = boost::beast::http::basic_parser<isRequest>;
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

 public:
  MessageParser(Headers& headers, Headers& trailers) : headers_(headers), trailers_(trailers) {}

  // Request line.
  std::string method;
  std::string target;
  // Status line.
  int status = 0;
  std::string reason;
  unsigned version = 11;

  // Where the next body bytes go; body reads stop with need_buffer when full.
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
    if (!this->is_header_done() || this->is_done() || this->chunked()) return {};
    std::size_t room = room_ - filled_;
    if (auto left = this->content_length_remaining()) {
      if (*left < room) room = static_cast<std::size_t>(*left);
    } else if (!this->need_eof()) {
      return {};
    }
    return {dest_ + filled_, room};
  }

 private:
  void on_request_impl(boost::beast::http::verb, string_view methodStr, string_view tgt, int v,
                       error_code&) override {
    method.assign(methodStr.data(), methodStr.size());
    target.assign(tgt.data(), tgt.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, string_view why, int v, error_code&) override {
    status = code;
    reason.assign(why.data(), why.size());
    version = static_cast<unsigned>(v);
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    (inTrailers_ ? trailers_ : headers_)
        .add(std::string_view(name.data(), name.size()),
             std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
    if (size == 0) inTrailers_ = true;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    std::size_t space = room_ - filled_;
    if (space == 0) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = body.size() < space ? body.size() : space;
    // Bytes read straight into the body buffer are already in place.
    if (body.data() != dest_ + filled_) std::memcpy(dest_ + filled_, body.data(), n);
    filled_ += n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  Headers& headers_;
  Headers& trailers_;
  bool inTrailers_ = false;
  char* dest_ = nullptr;
  std::size_t room_ = 0;
  std::size_t filled_ = 0;
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

}  // namespace platform::http
