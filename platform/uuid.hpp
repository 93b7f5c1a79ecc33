#pragma once
// Random version-4 UUIDs from the system's secure random source.
#include <string>

namespace platform {

// The canonical text form: 36 characters, lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12. Random bytes are fetched in batches per thread,
// so most calls make no system call.
std::string newUUID();

}  // namespace platform
