#pragma once
// Text helpers.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Cuts at every `separator`; each piece is one entry, empty ones included, so
// "" gives one empty entry and "a  b" gives "a", "", "b". Nothing is trimmed.
std::vector<std::string> split(std::string_view text, char separator);

}  // namespace platform
