/*
 * Each pass copies the text before the next separator; when find gives npos, substr takes the
 * rest.
 */
#include "platform/strings.hpp"

namespace platform {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    auto cut = text.find(separator);
    pieces.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

}  // namespace platform
