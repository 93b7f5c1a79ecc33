#include "db.hpp"

namespace serving {

void ConnectDB(const std::string&) {}

}  // namespace serving
