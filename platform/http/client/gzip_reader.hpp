#pragma once
// Streaming gzip decompression of an answer body: compressed bytes go into
// the inflater's own input buffer, plain bytes come out into the caller's
// buffer, so neither side ever holds a whole body. Concatenated gzip members
// are read as one stream.
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace platform::http {

enum class GzipErrc { invalidData = 1, truncated, noMemory };
const boost::system::error_category& gzipCategory();
inline boost::system::error_code makeGzipError(GzipErrc e) {
  return {static_cast<int>(e), gzipCategory()};
}

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Room for the next compressed bytes; only while wantsCall() is false.
  boost::asio::mutable_buffer inputSpace();
  // `n` compressed bytes were placed at the start of inputSpace().
  void fed(std::size_t n);

  // Whether inflate() has work: pending input, or output held back when the
  // last call filled the caller's buffer.
  bool wantsCall() const;

  // Inflates pending input into `out`; returns the bytes produced.
  std::size_t inflate(boost::asio::mutable_buffer out, boost::system::error_code& ec);

  // Whether the bytes fed so far end exactly at the end of a gzip member (or
  // none were fed): the stream may end here.
  bool atEnd() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace platform::http
