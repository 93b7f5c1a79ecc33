#pragma once
// Where a storage request goes on the node: its path rewritten into the
// caller's account, and the node's own query merged in front of the caller's.
#include <string>
#include <string_view>

namespace tessaran {

// Joins two path pieces with exactly one slash between them when both have
// one at the seam, and adds one when neither has.
std::string singleSlashJoin(std::string_view left, std::string_view right);

// The node path for a decoded client path and the caller's account text.
std::string rewriteStoragePath(std::string_view path, std::string_view account);
// The same written into `out` (its contents replaced, its storage reused).
void rewriteStoragePath(std::string& out, std::string_view path, std::string_view account);

// The node query, "&", then the request query; or whichever is not empty.
std::string mergeQuery(std::string_view nodeQuery, std::string_view requestQuery);

}  // namespace tessaran
