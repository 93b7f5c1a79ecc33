#include "tessaran/storage_paths.hpp"

#include "tessaran/routes.hpp"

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

void rewriteStoragePath(std::string& out, std::string_view path, std::string_view account) {
  out.clear();
  const RouteRule* rule = ruleFor(path);
  if (rule == nullptr || rule->route != Route::Storage) {
    out.push_back('/');
    return;
  }
  switch (rule->rewrite) {
    case PathRewrite::DropOrvane:
      // Public extension, rollup and histogram paths are not account-scoped
      // on the node.
      out.append(path.substr(kOrvane.size()));
      return;
    case PathRewrite::IntoAccount: {
      // The account's base, then the rest of the path, built in one string.
      const std::string_view rest = path.substr(rule->prefix.size());
      out.reserve(rule->base.size() + account.size() + rest.size() + 1);
      out.append(rule->base);
      out.append(account);
      appendSingleSlash(out, rest);
      return;
    }
    case PathRewrite::Unchanged:
      break;
  }
  out.push_back('/');
}

std::string rewriteStoragePath(std::string_view path, std::string_view account) {
  std::string out;
  rewriteStoragePath(out, path, account);
  return out;
}

std::string mergeQuery(std::string_view nodeQuery, std::string_view requestQuery) {
  std::string out(nodeQuery);
  if (!nodeQuery.empty() && !requestQuery.empty()) out.push_back('&');
  out.append(requestQuery);
  return out;
}

}  // namespace tessaran
