/*
 * Keeps the process-wide objects behind accessors that run the one-time setup themselves, so no
 * caller has to run initGlobals first and concurrent first calls are held until the setup is done.
 */
#include "tessaran/globals.hpp"

#include <memory>

namespace tessaran {

namespace {
// These start out empty without running any code, so an accessor also works during static
// initialization.
std::unique_ptr<re2::RE2> gPromRE;
std::unique_ptr<Generator> gGen;
std::unique_ptr<platform::log::EventLog> gTesslog;
std::once_flag gOnce;
}  // namespace

void initGlobals() {
  std::call_once(gOnce, [] {
    gPromRE = std::make_unique<re2::RE2>(kPromPattern);
    gGen = std::make_unique<Generator>(2);
    gTesslog = std::make_unique<platform::log::EventLog>(platform::log::EventLogOptions{.fd = 2});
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

platform::log::EventLog& tesslog() {
  initGlobals();
  return *gTesslog;
}

}  // namespace tessaran
