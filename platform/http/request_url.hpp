#pragma once
// The URL of an HTTP request as the server parses its request-target and the
// transport sends it: the path is kept decoded, with the escaped form the
// client used remembered beside it, so a path that is not changed goes out
// exactly as it came in, and a path that is changed goes out freshly escaped.
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace platform::http {

struct RequestUrl {
  std::string scheme;    // empty for an origin-form target
  std::string host;      // host[:port]; empty for an origin-form target
  std::string path;      // percent-decoded
  std::string rawPath;   // the escaped form received, when it differs from `path` escaped
  std::string rawQuery;  // without the "?"

  // Replaces the path; the escaped form is derived from it from now on.
  void setPath(std::string path);

  // The path in escaped form: the received form while it still encodes `path`,
  // otherwise `path` escaped.
  std::string escapedPath() const;
  void appendEscapedPath(std::string& out) const;

  // Path and query as they go on a request line ("/" for an empty path).
  std::string requestUri() const;
  void appendRequestUri(std::string& out) const;

  // Text form: "scheme://host" when there is a scheme or a host, then the
  // escaped path, then "?query" when the query is not empty.
  std::string text() const;
};

// Parses a request-target (origin form "/p?q", absolute form
// "http://h/p?q", or "*"). Fails on a bad percent-escape or a target of
// another shape.
Result<RequestUrl> parseRequestTarget(std::string_view target);
// The same into `url`, whose storage is reused; on failure `url` holds what
// was parsed before the fault.
Error parseRequestTarget(std::string_view target, RequestUrl& url);

// Percent-decodes a path; false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out);

// Appends a decoded path escaped: unreserved characters and "$&+,/:;=@" stay,
// every other byte becomes %XX.
void appendEscapedPath(std::string& out, std::string_view path);

// Whether `raw` is an acceptable escaped form of a path.
bool validEncodedPath(std::string_view raw);

}  // namespace platform::http
