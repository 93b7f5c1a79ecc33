#pragma once
// URL helpers.
#include <string>
#include <string_view>

namespace platform {

// The text with the password of its user information replaced by "xxxxx",
// every other byte kept; a text that is not a URL, or carries no password,
// comes back unchanged. For logging addresses that may hold credentials.
std::string redactPassword(std::string_view urlText);

}  // namespace platform
