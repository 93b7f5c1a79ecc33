#include "platform/url.hpp"

#include <boost/url/parse.hpp>

namespace platform {

std::string redactPassword(std::string_view urlText) {
  auto parsed = boost::urls::parse_uri_reference(urlText);
  std::string out(urlText);
  if (!parsed || !parsed->has_password()) return out;
  // The view points into urlText, so splicing by offset leaves the rest of the
  // text exactly as given (no normalisation on the way back out).
  auto password = parsed->encoded_password();
  auto offset = static_cast<std::size_t>(password.data() - urlText.data());
  out.replace(offset, password.size(), "xxxxx");
  return out;
}

}  // namespace platform
