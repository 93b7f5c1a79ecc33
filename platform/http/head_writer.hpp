#pragma once
// Writes a message head onto the end of a string through a cursor. The
// string is opened up to its capacity once; each text is then copied with a
// single room check (a literal's copy is inlined), and the string is cut to
// what was written when the writer ends. A head is built from a few dozen
// short texts per message, for which std::string::append's own bookkeeping
// and an out-of-line copy cost more than the bytes.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::http {

class HeadWriter {
 public:
  explicit HeadWriter(std::string& out) : out_(out) {
    const std::size_t used = out.size();
    out.resize(std::max(out.capacity(), used + 256));
    at_ = out.data() + used;
    end_ = out.data() + out.size();
  }
  ~HeadWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
  HeadWriter(const HeadWriter&) = delete;
  HeadWriter& operator=(const HeadWriter&) = delete;

  void put(std::string_view s) {
    room(s.size());
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void put(char c) {
    room(1);
    *at_++ = c;
  }
  void number(std::int64_t v) {
    room(20);
    at_ = std::to_chars(at_, end_, v).ptr;
  }
  // "name: value" and its line end.
  void field(std::string_view name, std::string_view value) {
    room(name.size() + value.size() + 4);
    std::memcpy(at_, name.data(), name.size());
    at_ += name.size();
    std::memcpy(at_, ": ", 2);
    std::memcpy(at_ + 2, value.data(), value.size());
    at_ += 2 + value.size();
    std::memcpy(at_, "\r\n", 2);
    at_ += 2;
  }

 private:
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
  }
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* at_;
  char* end_;
};

}  // namespace platform::http
