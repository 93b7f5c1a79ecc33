#pragma once
// The double-quoted form of a text used in diagnostics ("%q"): control bytes,
// invalid UTF-8 and invisible code points are escaped so the reader sees
// exactly what was given.
#include <string>
#include <string_view>

namespace platform {

std::string quote(std::string_view text);

}  // namespace platform
