#include "tessaran/globals.hpp"

#include <memory>

namespace tessaran {

namespace {
std::unique_ptr<re2::RE2> gPromRE;
std::unique_ptr<Generator> gGen;
std::once_flag gOnce;
}  // namespace

void initGlobals() {
  std::call_once(gOnce, [] {
    gPromRE = std::make_unique<re2::RE2>(kPromPattern);
    gGen = std::make_unique<Generator>(2);
  });
}

const re2::RE2& promRE() {
  initGlobals();
  return *gPromRE;
}

Generator& gen() {
  initGlobals();
  return *gGen;
}

}  // namespace tessaran
