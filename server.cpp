#include "server.hpp"

namespace serving {

void Serve(const std::string&, std::chrono::nanoseconds, const std::vector<std::string>&,
           const std::vector<std::string>&) {}

}  // namespace serving
