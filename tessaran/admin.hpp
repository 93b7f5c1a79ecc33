#pragma once
// The operator's window, served on the admin listener: /metrics (the
// Prometheus page, readiness among it), /healthz (the process serves) and
// /readyz (it can do its work: the database answers and a storage node is in
// rotation).
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/http/server/admin_listener.hpp"
#include "tessaran/metrics.hpp"

namespace tessaran {

// The answer for one path of the admin listener.
boost::asio::awaitable<platform::http::AdminAnswer> adminAnswer(const MetricsSources& s,
                                                                std::string_view path);

}  // namespace tessaran
