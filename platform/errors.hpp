#pragma once
// Failures are values: an Error is a cheap, nullable, shared handle. A plain
// failure has only a text; a wrapped one adds a message in front of its cause
// and records the call stack where the wrap was made.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stack.hpp"

namespace platform {

class Error;

namespace detail {
struct ErrorImpl {
  virtual ~ErrorImpl() = default;
  virtual std::string text() const = 0;
  virtual void appendExtended(std::string& out) const = 0;
  // Machine-readable tag (e.g. an SQLSTATE); empty when the failure has none.
  std::string code;
};
}  // namespace detail

class Error {
 public:
  Error() = default;

  // A plain failure with the given text.
  static Error make(std::string text, std::string code = {});

  explicit operator bool() const { return impl_ != nullptr; }

  // "%v": the failure's text ("message: cause" for a wrapped one); empty when absent.
  std::string text() const { return impl_ ? impl_->text() : std::string(); }

  // "%+v": for a plain failure its text; for a wrapped one the extended form of
  // its cause, a line feed, its own message, then its recorded stack, each frame
  // on new lines.
  std::string extended() const;

  // The tag of the innermost failure that carries one.
  const std::string& code() const;

  // The failure this one wraps, or an empty Error.
  Error cause() const;

  explicit Error(std::shared_ptr<const detail::ErrorImpl> impl) : impl_(std::move(impl)) {}
  const detail::ErrorImpl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const detail::ErrorImpl> impl_;
};

// Wraps `cause` with `message`, recording the caller's stack. Wrapping an
// absent failure gives an absent failure.
Error wrap(Error cause, std::string message);

// An ordered collection of failures; its text is theirs joined by "; ".
class MultiError {
 public:
  void add(const Error& err) {
    if (err) errs_.push_back(err);
  }
  const std::vector<Error>& errs() const { return errs_; }
  bool empty() const { return errs_.empty(); }
  std::string text() const;
  // As a failure value (present even when it holds nothing).
  Error toError() const;

 private:
  std::vector<Error> errs_;
};

inline MultiError newMultiError() {
  return MultiError{};
}

// A value with a failure beside it.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform
