#pragma once
// The events both dialers write, with the back end named under `key`
// ("merlow" for storage nodes, "prom_adapter" for adapters). Plain
// functions: braced field lists inside a coroutine body trip this compiler.
// The call site (the event's "caller") is the dialer's, through the
// default argument.
#include <source_location>
#include <string>
#include <string_view>

#include "platform/log/event_log.hpp"

namespace tessaran {

// A new connection to `host`; flushes the event log.
void logServicingVia(std::string_view key, const std::string& id, const std::string& host,
                     std::source_location loc = std::source_location::current());

void logErrorDialing(std::string_view key, const std::string& id, const std::string& host,
                     const std::string& err,
                     std::source_location loc = std::source_location::current());

// No back end could be reached: `msg` with "error" "services down"; flushes
// the event log.
void logNotServicing(platform::log::Message msg, const std::string& id,
                     std::source_location loc = std::source_location::current());

}  // namespace tessaran
