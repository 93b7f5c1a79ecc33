/*
 * Builds one transport and gives it to the reverse proxy while keeping a share of it, so
 * connectionStats reads the very connections the proxy uses.
 */
#include "tessaran/forwarder.hpp"

#include "tessaran/globals.hpp"

namespace tessaran {

// transport_ is declared before proxy_ and so is built first; swapping the two members would hand
// the proxy an empty pointer.
Forwarder::Forwarder(platform::http::ReverseProxy::Rewriter rewriter,
                     platform::http::TransportOptions options)
    : transport_(std::make_shared<platform::http::Transport>(std::move(options))),
      proxy_(std::move(rewriter), transport_,
             [](std::string_view line, const std::source_location& where) {
               tesslog().errorLines().writeLine(line, where);
             },
             {"X-Tessaran-Account"}) {}

}  // namespace tessaran
