#pragma once
// The forwarding of one request to a back end and of its answer back to the
// client, with a rewriting hook that decides where the request goes.
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client/transport.hpp"
#include "platform/http/message.hpp"

namespace platform::http {

// Size of the pieces in which bodies are relayed. Fewer, larger reads and
// writes cost the kernel less per byte: relaying 64 KiB answers on loopback,
// 64 KiB pieces took about a tenth less system time per answer than 32 KiB
// pieces, and 16 KiB pieces took half as much again as 32 KiB ones.
inline constexpr std::size_t kRelayBufferSize = 65536;

class ReverseProxy {
 public:
  using Rewriter = std::function<void(Request& out)>;
  // Receives the forwarder's failure lines with the place that wrote them.
  using ErrorLog = std::function<void(std::string_view line, const std::source_location& where)>;

  ReverseProxy(Rewriter rewriter, std::shared_ptr<Transport> transport, ErrorLog errorLog,
               std::vector<std::string> protectedHeaders = {});

  // Forwards `in` and writes the whole answer. Throws AbandonResponse when
  // the answer cannot be completed (the client then sees it cut short).
  asio::awaitable<void> serve(ResponseWriter& w, Request& in);

 private:
  Rewriter rewriter_;
  std::shared_ptr<Transport> transport_;
  ErrorLog errorLog_;
  std::vector<std::string> protectedHeaders_;
};

// Removes the headers that the first "Connection" value names (except the
// protected ones), then the hop-by-hop headers whose first value is not
// empty, keeping "Te: trailers".
void removeRequestHopHeaders(Headers& h, const std::vector<std::string>& protectedHeaders);

// Removes the headers that "Connection" names and every hop-by-hop header.
void removeResponseHopHeaders(Headers& h);

// Sets "X-Forwarded-For" from the client's address, after the values the
// client sent.
void appendForwardedFor(Headers& h, std::string_view remoteAddr);

}  // namespace platform::http
