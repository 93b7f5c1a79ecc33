#include "tessaran/storage_paths.hpp"

namespace tessaran {

namespace {

// Appends `right` to `out` with exactly one slash where they meet.
void appendSingleSlash(std::string& out, std::string_view right) {
  const bool leftSlash = !out.empty() && out.back() == '/';
  const bool rightSlash = !right.empty() && right.front() == '/';
  if (leftSlash && rightSlash) {
    right.remove_prefix(1);
  } else if (!leftSlash && !rightSlash) {
    out.push_back('/');
  }
  out.append(right);
}

}  // namespace

std::string singleSlashJoin(std::string_view left, std::string_view right) {
  std::string out;
  out.reserve(left.size() + right.size() + 1);
  out.append(left);
  appendSingleSlash(out, right);
  return out;
}

std::string rewriteStoragePath(std::string_view path, std::string_view account) {
  // Public extension, rollup and histogram paths are not account-scoped on
  // the node: only the leading "/orvane" goes.
  if (path.starts_with("/orvane/extension/lua/public/") || path.starts_with("/orvane/rollup") ||
      path.starts_with("/orvane/histogram")) {
    return std::string(path.substr(7));
  }
  // The account's base, then the rest of the path, built in one string.
  auto scoped = [&](std::string_view base, std::size_t cut) {
    const std::string_view rest = path.substr(cut);
    std::string out;
    out.reserve(base.size() + account.size() + rest.size() + 1);
    out.append(base);
    out.append(account);
    appendSingleSlash(out, rest);
    return out;
  };
  if (path.starts_with("/orvane/find/")) return scoped("/find/", 13);
  if (path.starts_with("/orvane/graphite/")) return scoped("/graphite/", 17);
  if (path.starts_with("/graphite/")) return scoped("/graphite/", 10);
  return "/";
}

std::string mergeQuery(std::string_view nodeQuery, std::string_view requestQuery) {
  std::string out(nodeQuery);
  if (!nodeQuery.empty() && !requestQuery.empty()) out.push_back('&');
  out.append(requestQuery);
  return out;
}

}  // namespace tessaran
