/*
 * Keeps a stack as frames and passes their addresses to the symboliser whenever text is wanted;
 * the flag handed over decides whether the first frame also gets a line feed.
 */
#include "platform/stack.hpp"

#include "platform/symboliser.hpp"

namespace platform {

// The second argument, the largest size_t, leaves the depth unlimited.
Stack Stack::capture(std::size_t skip) {
  // +1 drops capture() itself.
  return Stack(boost::stacktrace::stacktrace(skip + 1, static_cast<std::size_t>(-1)));
}

std::vector<const void*> Stack::addresses() const {
  std::vector<const void*> out;
  out.reserve(frames_.size());
  for (const auto& f : frames_) out.push_back(f.address());
  return out;
}

std::string Stack::format() const {
  std::string out;
  symboliser::appendTexts(out, addresses(), false);
  return out;
}

bool Stack::formatKnown(std::string& out) const {
  return symboliser::appendKnownTexts(out, addresses(), false);
}

void Stack::appendEachOnNewLine(std::string& out) const {
  symboliser::appendTexts(out, addresses(), true);
}

}  // namespace platform
