/*
 * Holds the kinds of failure behind the Error handle and the walks over them. Wrapped failures
 * form a chain through cause: text() goes down it with the outer message first, appendExtended()
 * puts the cause first, and code() follows it in a loop. Each implementation is filled in before
 * an Error takes it as const, so copies of the handle can share it.
 */
#include "platform/errors.hpp"

namespace platform {

namespace {

struct PlainError final : detail::ErrorImpl {
  std::string msg;
  std::string text() const override { return msg; }
  void appendExtended(std::string& out) const override { out += msg; }
};

struct WrappedError final : detail::ErrorImpl {
  Error cause;
  std::string msg;
  Stack stack;
  std::string text() const override {
    std::string t = msg;
    t += ": ";
    t += cause.text();
    return t;
  }
  void appendExtended(std::string& out) const override {
    if (cause.impl()) cause.impl()->appendExtended(out);
    out += '\n';
    out += msg;
    stack.appendEachOnNewLine(out);
  }
};

struct MultiErrorImpl final : detail::ErrorImpl {
  MultiError m;
  std::string text() const override { return m.text(); }
  void appendExtended(std::string& out) const override { out += m.text(); }
};

}  // namespace

Error Error::make(std::string text, std::string code) {
  auto e = std::make_shared<PlainError>();
  e->msg = std::move(text);
  e->code = std::move(code);
  return Error(std::move(e));
}

std::string Error::extended() const {
  std::string out;
  if (impl_) impl_->appendExtended(out);
  return out;
}

// Searches from the outside in. wrap() sets no tag, so a wrapped failure shows its cause's. A
// MultiError's failure ends the walk: the tags of its members are not looked at. The static empty
// string gives the returned reference something to refer to when no tag is found.
const std::string& Error::code() const {
  static const std::string none;
  for (const detail::ErrorImpl* e = impl_.get(); e != nullptr;) {
    if (!e->code.empty()) return e->code;
    auto* w = dynamic_cast<const WrappedError*>(e);
    e = w ? w->cause.impl() : nullptr;
  }
  return none;
}

Error Error::cause() const {
  auto* w = dynamic_cast<const WrappedError*>(impl_.get());
  return w ? w->cause : Error();
}

Error wrap(Error cause, std::string message) {
  if (!cause) return Error();
  auto e = std::make_shared<WrappedError>();
  e->cause = std::move(cause);
  e->msg = std::move(message);
  e->stack = Stack::capture(1);
  return Error(std::move(e));
}

std::string MultiError::text() const {
  std::string out;
  for (std::size_t i = 0; i < errs_.size(); ++i) {
    if (i) out += "; ";
    out += errs_[i].text();
  }
  return out;
}

// Copies the collection, so failures added to it later do not appear in the returned Error.
Error MultiError::toError() const {
  auto e = std::make_shared<MultiErrorImpl>();
  e->m = *this;
  return Error(std::move(e));
}

}  // namespace platform
