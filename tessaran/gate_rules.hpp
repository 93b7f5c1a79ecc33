#pragma once
// The gate's decisions as plain functions of the request's parts: who is
// calling, where the path may go, and whether a Prometheus path names the
// caller's own account.
#include <string>
#include <string_view>

#include "platform/http/headers.hpp"
#include "tessaran/routes.hpp"

namespace tessaran {

struct Credentials {
  bool present = false;
  std::string token;
  std::string app;
};

// The token and application headers; only when both are empty, HTTP Basic
// credentials (user = application name, password = token).
Credentials readCredentials(const platform::http::Headers& h);

// The allow-list (tessaran/routes.hpp) applied to the decoded path.
Route routeFor(std::string_view path);

// Whether a decoded path has a ".." segment (which a back end that removes
// dot-segments would resolve outside the prefix the gate tested).
bool hasDotDotSegment(std::string_view path);

enum class PromCheck { Ok, NotFound, Foreign };

// Checks the account segment of a Prometheus path against the caller's
// account text. `rawPath` is the path as the client escaped it: an encoded
// slash there would split segments differently at the adapter than here.
PromCheck checkPromAccount(std::string_view path, std::string_view rawPath,
                           std::string_view account);

}  // namespace tessaran
