#pragma once
// Random version-4 UUIDs from the system's secure random source.
#include <cstddef>
#include <string>

namespace platform {

inline constexpr std::size_t kUUIDLength = 36;

// The canonical text form: 36 characters, lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12. Random bytes are fetched in batches per thread,
// so most calls make no system call.
std::string newUUID();
// The same written into `out`, for callers that keep the text in storage of
// their own.
void newUUID(char (&out)[kUUIDLength]);

}  // namespace platform
