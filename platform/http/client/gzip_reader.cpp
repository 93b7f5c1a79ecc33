/*
 * Turns zlib's inflate into a loop driven by the caller. Compressed bytes are placed in the input
 * space and announced with fed(), then inflate() is called for as long as wantsCall() holds, and
 * only then is more input due. When the source ends, atEnd() tells a complete stream from one cut
 * short. zlib's pointers into the input buffer persist between calls.
 */
#include "platform/http/client/gzip_reader.hpp"

#include <zlib.h>

#include <string>

namespace platform::http {

namespace {

class GzipCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gzip"; }
  std::string message(int ev) const override {
    switch (static_cast<GzipErrc>(ev)) {
      case GzipErrc::invalidData:
        return "gzip: invalid compressed data";
      case GzipErrc::truncated:
        return "gzip: unexpected EOF";
      case GzipErrc::noMemory:
        return "gzip: out of memory";
    }
    return "gzip: error";
  }
};

constexpr std::size_t kInputSize = 16 * 1024;

}  // namespace

const boost::system::error_category& gzipCategory() {
  static const GzipCategory category;
  return category;
}

struct GzipInflater::State {
  z_stream z{};
  bool ready = false;
  bool memberDone = false;
  bool started = false;  // bytes of the current member have been fed
  // zlib can hold decoded bytes after taking all its input, so a full output buffer calls for
  // another round even with no input pending.
  bool outputFull = false;
  std::unique_ptr<unsigned char[]> input = std::make_unique<unsigned char[]>(kInputSize);
};

GzipInflater::GzipInflater() : s_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: a gzip wrapper, not a raw or zlib one.
  s_->ready = inflateInit2(&s_->z, 16 + MAX_WBITS) == Z_OK;
}

GzipInflater::~GzipInflater() {
  if (s_->ready) inflateEnd(&s_->z);
}

boost::asio::mutable_buffer GzipInflater::inputSpace() {
  return boost::asio::buffer(s_->input.get(), kInputSize);
}

// Replaces zlib's input position outright; input not yet consumed would be lost.
void GzipInflater::fed(std::size_t n) {
  s_->z.next_in = s_->input.get();
  s_->z.avail_in = static_cast<uInt>(n);
}

bool GzipInflater::wantsCall() const {
  return s_->z.avail_in > 0 || s_->outputFull;
}

bool GzipInflater::atEnd() const {
  return !s_->started || s_->memberDone;
}

// Zero bytes without an error means more input is needed, not that the stream ended.
std::size_t GzipInflater::inflate(boost::asio::mutable_buffer out, boost::system::error_code& ec) {
  ec = {};
  auto& z = s_->z;
  if (!s_->ready) {
    ec = makeGzipError(GzipErrc::noMemory);
    return 0;
  }
  z.next_out = static_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  s_->outputFull = false;
  while (z.avail_out > 0) {
    // The reset waits for further input, so atEnd() stays true if none comes. Two members in one
    // input buffer are decoded into the same `out`, back to back.
    if (s_->memberDone) {
      if (z.avail_in == 0) break;
      // Another member follows.
      inflateReset(&z);
      s_->memberDone = false;
      s_->started = false;
    }
    if (z.avail_in > 0) s_->started = true;
    int rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s_->memberDone = true;
      continue;
    }
    // zlib could make no progress, as when a call made for held-back output finds none left.
    if (rc == Z_BUF_ERROR) break;  // needs more input
    if (rc != Z_OK) {
      ec = makeGzipError(rc == Z_MEM_ERROR ? GzipErrc::noMemory : GzipErrc::invalidData);
      return 0;
    }
    if (z.avail_in == 0 && z.avail_out > 0) break;
  }
  std::size_t produced = out.size() - z.avail_out;
  s_->outputFull = z.avail_out == 0 && !s_->memberDone;
  return produced;
}

}  // namespace platform::http
