#pragma once
// The request gate: the one handler every request goes through. It tags the
// request with an ID carried in the request's context under a key of its own.
#include <string>

#include "platform/http/context.hpp"

namespace tessaran {

// The type of the gate's context key; nothing else is stored under it.
enum class key : int { requestID = 0 };

// The request ID stored in `ctx`, or the empty text.
inline std::string getID(const platform::http::Context* ctx) {
  if (!ctx) return {};
  const std::string* v = ctx->value(key::requestID);
  return v ? *v : std::string();
}

}  // namespace tessaran
