#include "platform/stack.hpp"

namespace platform {

namespace {

void appendFrame(std::string& out, const boost::stacktrace::frame& f) {
  std::string name = f.name();
  out += name.empty() ? "??" : name;
  out += "\n\t";
  std::string file = f.source_file();
  out += file.empty() ? "??" : file;
  out += ':';
  out += std::to_string(f.source_line());
}

}  // namespace

Stack Stack::capture(std::size_t skip) {
  // +1 drops capture() itself.
  return Stack(boost::stacktrace::stacktrace(skip + 1, static_cast<std::size_t>(-1)));
}

std::string Stack::format() const {
  std::string out;
  bool first = true;
  for (const auto& f : frames_) {
    if (!first) out += '\n';
    first = false;
    appendFrame(out, f);
  }
  return out;
}

void Stack::appendEachOnNewLine(std::string& out) const {
  for (const auto& f : frames_) {
    out += '\n';
    appendFrame(out, f);
  }
}

}  // namespace platform
