#pragma once
// The route table: every path prefix the proxy forwards, where it goes and
// how the storage rewriter turns it into the node's path. The gate's
// allow-list, the storage rewrite and the adapter's prefix test all read
// this one table; offsets into a path are the lengths of these prefixes.
//
// No prefix here begins another, so a path matches at most one row and the
// order of the rows decides nothing.
#include <string_view>

namespace tessaran {

enum class Route { None, Storage, Prometheus };

enum class PathRewrite {
  Unchanged,    // the path goes on as the client sent it (Prometheus)
  DropOrvane,   // the path without its leading "/orvane"
  IntoAccount,  // `base`, the account, then the path after the prefix
};

struct RouteRule {
  std::string_view prefix;
  Route route;
  PathRewrite rewrite;
  std::string_view base;  // IntoAccount only
};

inline constexpr std::string_view kOrvane = "/orvane";
inline constexpr std::string_view kPrometheusPrefix = "/prometheus/2.0";

inline constexpr RouteRule kRouteTable[] = {
    {"/graphite/", Route::Storage, PathRewrite::IntoAccount, "/graphite/"},
    {"/orvane/graphite/", Route::Storage, PathRewrite::IntoAccount, "/graphite/"},
    {"/orvane/find/", Route::Storage, PathRewrite::IntoAccount, "/find/"},
    {"/orvane/rollup", Route::Storage, PathRewrite::DropOrvane, {}},
    {"/orvane/histogram", Route::Storage, PathRewrite::DropOrvane, {}},
    {"/orvane/extension/lua/public/", Route::Storage, PathRewrite::DropOrvane, {}},
    {kPrometheusPrefix, Route::Prometheus, PathRewrite::Unchanged, {}},
};

// The row whose prefix the decoded path begins with (byte for byte), or null.
constexpr const RouteRule* ruleFor(std::string_view path) {
  for (const auto& r : kRouteTable) {
    if (path.starts_with(r.prefix)) return &r;
  }
  return nullptr;
}

}  // namespace tessaran
