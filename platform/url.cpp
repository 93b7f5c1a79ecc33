#include "platform/url.hpp"

namespace platform {

std::string redactPassword(std::string_view urlText) {
  std::string out(urlText);
  // The authority follows "scheme://" or a leading "//".
  std::size_t start;
  if (auto sep = urlText.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (urlText.substr(0, 2) == "//") {
    start = 2;
  } else {
    return out;
  }
  auto end = urlText.find_first_of("/?#", start);
  std::string_view authority =
      urlText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The user information ends at the last "@" of the authority, so a
  // password that itself holds "@" is masked whole; the password starts after
  // the first colon of the user information. Working on the text itself keeps
  // every other byte as given, and also covers texts a strict URL parser
  // would refuse.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return out;
  out.replace(start + colon + 1, at - colon - 1, "xxxxx");
  return out;
}

}  // namespace platform
