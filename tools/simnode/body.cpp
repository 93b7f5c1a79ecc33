#include "tools/simnode/body.hpp"

#include <stdexcept>

namespace simnode {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 init failed");
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex();
}

Gzip::Gzip() {
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2 failed");
}

Gzip::~Gzip() {
  deflateEnd(&z_);
}

std::string Gzip::run(std::string_view plain, int flush) {
  std::string out;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z_.avail_in = static_cast<uInt>(plain.size());
  char buf[16384];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = deflate(&z_, flush);
    out.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
    if (z_.avail_out != 0 && z_.avail_in == 0) break;
  }
  return out;
}

std::string Gzip::add(std::string_view plain) {
  return run(plain, Z_NO_FLUSH);
}

std::string Gzip::finish() {
  return run({}, Z_FINISH);
}

std::string gzipAll(std::string_view plain) {
  Gzip g;
  std::string out = g.add(plain);
  return out + g.finish();
}

std::string StreamPattern::next(std::size_t max) {
  std::size_t n = left_ < max ? static_cast<std::size_t>(left_) : max;
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i, ++pos_) {
    if (pos_ % 64 == 63) {
      out[i] = '\n';
      continue;
    }
    // xorshift64
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    out[i] = static_cast<char>('a' + state_ % 26);
  }
  left_ -= n;
  return out;
}

std::string streamSha256(std::uint64_t length) {
  StreamPattern p(length);
  Sha256 s;
  while (!p.done()) s.update(p.next(1 << 16));
  return s.hex();
}

}  // namespace simnode
