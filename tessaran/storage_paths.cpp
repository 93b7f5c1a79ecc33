#include "tessaran/storage_paths.hpp"

namespace tessaran {

namespace {
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

std::string singleSlashJoin(std::string_view left, std::string_view right) {
  const bool leftSlash = !left.empty() && left.back() == '/';
  const bool rightSlash = !right.empty() && right.front() == '/';
  std::string out(left);
  if (leftSlash && rightSlash) {
    out.append(right.substr(1));
  } else if (leftSlash || rightSlash) {
    out.append(right);
  } else {
    out.push_back('/');
    out.append(right);
  }
  return out;
}

std::string rewriteStoragePath(std::string_view path, std::string_view account) {
  // Public extension, rollup and histogram paths are not account-scoped on
  // the node: only the leading "/orvane" goes.
  if (startsWith(path, "/orvane/extension/lua/public/") || startsWith(path, "/orvane/rollup") ||
      startsWith(path, "/orvane/histogram")) {
    return std::string(path.substr(7));
  }
  auto scoped = [&](std::string_view base, std::size_t cut) {
    std::string left(base);
    left.append(account);
    return singleSlashJoin(left, path.substr(cut));
  };
  if (startsWith(path, "/orvane/find/")) return scoped("/find/", 13);
  if (startsWith(path, "/orvane/graphite/")) return scoped("/graphite/", 17);
  if (startsWith(path, "/graphite/")) return scoped("/graphite/", 10);
  return "/";
}

std::string mergeQuery(std::string_view nodeQuery, std::string_view requestQuery) {
  std::string out(nodeQuery);
  if (!nodeQuery.empty() && !requestQuery.empty()) out.push_back('&');
  out.append(requestQuery);
  return out;
}

}  // namespace tessaran
