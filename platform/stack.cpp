#include "platform/stack.hpp"

#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

void symbolise(std::string& out, const boost::stacktrace::frame& f) {
  std::string name = f.name();
  out += name.empty() ? "??" : name;
  out += "\n\t";
  std::string file = f.source_file();
  out += file.empty() ? "??" : file;
  out += ':';
  out += std::to_string(f.source_line());
}

// Symbolising a frame searches the binary's debug information, which costs
// tens of microseconds to milliseconds; the error events of one code path
// (every client that leaves mid-request, every request to a failing back
// end) print the same frames again and again, so each address's text is
// kept. Addresses never change meaning: nothing is unloaded.
std::mutex symbolsMu;
std::unordered_map<const void*, std::string> symbols;  // guarded by symbolsMu
constexpr std::size_t kMaxSymbols = 4096;

void appendFrame(std::string& out, const boost::stacktrace::frame& f) {
  std::lock_guard lk(symbolsMu);
  auto it = symbols.find(f.address());
  if (it == symbols.end()) {
    if (symbols.size() >= kMaxSymbols) symbols.clear();
    std::string text;
    symbolise(text, f);
    it = symbols.emplace(f.address(), std::move(text)).first;
  }
  out += it->second;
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
