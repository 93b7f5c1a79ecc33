#pragma once
// Tells a service manager that waits for it (systemd's Type=notify) how the
// service stands: "READY=1" once it serves, "STOPPING=1" when it begins to
// stop. One datagram to the socket named by NOTIFY_SOCKET; nothing at all
// when that is unset, as outside such a manager.
#include <string_view>

namespace platform {

// Sends `state` (lines of NAME=value). A failure is not the caller's
// concern: the manager then goes by its own time-outs.
void notifyServiceManager(std::string_view state);

}  // namespace platform
