#pragma once
// Call stacks captured as raw addresses and symbolised only when printed, so
// capturing stays cheap on paths that may never print.
#include <boost/stacktrace/stacktrace.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

class Stack {
 public:
  Stack() = default;

  // Captures the caller's stack; `skip` drops that many innermost frames
  // beyond capture() itself.
  static Stack capture(std::size_t skip = 0);

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }

  // One frame per entry, innermost first: the function's full name, a line
  // feed, a tab, "file:line"; entries separated by line feeds. Once the
  // process has started its symboliser (platform/symboliser.hpp) this waits
  // for it: keep it off event loops.
  std::string format() const;

  // What format() gives, when every frame's text is already known: true and
  // the text appended to `out`; otherwise false and `out` as it was. Never
  // reads debug information and never waits.
  bool formatKnown(std::string& out) const;

  // The same frames, each preceded by a line feed (the extended form of a
  // wrapped failure appends its stack this way).
  void appendEachOnNewLine(std::string& out) const;

 private:
  explicit Stack(boost::stacktrace::stacktrace frames) : frames_(std::move(frames)) {}
  std::vector<const void*> addresses() const;

  boost::stacktrace::stacktrace frames_;
};

}  // namespace platform
