#pragma once
// Invariant checks for the fuzz targets. They stay on in optimised builds
// (unlike assert) and abort, which both libFuzzer and the corpus replay
// report as a failure of the input being run.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void failed(const char* file, int line, const char* expr,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, expr);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(cond) or FUZZ_CHECK(cond, text shown on failure).
#define FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) ::fuzz::failed(__FILE__, __LINE__, #cond, std::string_view{__VA_ARGS__}); \
  } while (0)
