/*
 * Writes the outcomes of the dialers' attempts to the process-wide event log, failures at info
 * level too.
 */
#include "tessaran/dial_events.hpp"

#include "tessaran/globals.hpp"

namespace tessaran {

using platform::log::Field;

void logServicingVia(std::string_view key, const std::string& id, const std::string& host,
                     std::source_location loc) {
  tesslog().info("servicing via", {Field::text("ID", id), Field::text(key, host)}, loc);
  tesslog().sync();
}

void logErrorDialing(std::string_view key, const std::string& id, const std::string& host,
                     const std::string& err, std::source_location loc) {
  // Left without the sync the other two functions make, so this event is not forced out before the
  // call returns.
  tesslog().info("error dialing",
                 {Field::text("ID", id), Field::text(key, host), Field::text("Error", err)}, loc);
}

void logNotServicing(platform::log::Message msg, const std::string& id, std::source_location loc) {
  tesslog().info(msg, {Field::text("ID", id), Field::text("error", "services down")}, loc);
  tesslog().sync();
}

}  // namespace tessaran
