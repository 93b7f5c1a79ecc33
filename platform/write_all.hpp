#pragma once
// Writing a whole text to a descriptor.
#include <string_view>

namespace platform {

// Writes all of `text` to `fd`, again after an interrupted or partial write.
// Returns 0, or the errno of the write that failed (EIO for one that wrote
// nothing); what was not written by then is dropped.
int writeAll(int fd, std::string_view text);

}  // namespace platform
