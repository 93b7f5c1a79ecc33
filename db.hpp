#pragma once
// The accounts database: opening it at start and the access check.
#include <string>

namespace serving {

void ConnectDB(const std::string& connstr);

}  // namespace serving
