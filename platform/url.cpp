#include "platform/url.hpp"

#include <boost/url/parse.hpp>

namespace platform {

std::string redactPassword(std::string_view urlText) {
  auto parsed = boost::urls::parse_uri_reference(urlText);
  std::string out(urlText);
  if (!parsed) {
    // Text that is not a well-formed URL may still carry credentials
    // ("http://u:p@ss@host"): mask what sits between the first colon of the
    // user information and the last "@" of the authority.
    auto start = urlText.find("://");
    if (start == std::string_view::npos) return out;
    start += 3;
    auto end = urlText.find_first_of("/?#", start);
    std::string_view authority = urlText.substr(start, end == std::string_view::npos ? end : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return out;
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return out;
    out.replace(start + colon + 1, at - colon - 1, "xxxxx");
    return out;
  }
  if (!parsed->has_password()) return out;
  // The view points into urlText, so splicing by offset leaves the rest of the
  // text exactly as given (no normalisation on the way back out).
  auto password = parsed->encoded_password();
  auto offset = static_cast<std::size_t>(password.data() - urlText.data());
  out.replace(offset, password.size(), "xxxxx");
  return out;
}

}  // namespace platform
