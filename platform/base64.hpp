#pragma once
// Standard Base64 (RFC 4648 alphabet, with its trailing fill characters).
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Decodes padded standard Base64; nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in);

}  // namespace platform
