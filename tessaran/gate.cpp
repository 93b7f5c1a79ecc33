/*
 * Takes each request through a fixed series of checks and either answers it with an error status
 * or hands it to a forwarder. Every failed check writes its event, sets the status and ends the
 * coroutine, so later steps can rely on the earlier ones: the route is looked at only for an
 * allowed caller, and the Prometheus check needs the account that the access check found.
 * buildProxies makes both forwarders and puts one shared Gate behind the returned handler.
 */
#include "tessaran/gate.hpp"

#include <source_location>

#include "allow_cache.hpp"
#include "db.hpp"
#include "platform/uuid.hpp"
#include "tessaran/gate_rules.hpp"
#include "tessaran/globals.hpp"
#include "tessaran/storage_forwarder.hpp"

namespace tessaran {

using platform::log::Field;
namespace http = platform::http;

namespace {

// Events are written from plain functions: braced field lists inside a
// coroutine body trip this compiler.
void logIdUrl(platform::log::Message msg, const std::string& id, const std::string& url,
              std::source_location loc = std::source_location::current()) {
  tesslog().info(msg, {Field::text("ID", id), Field::text("url", url)}, loc);
}

void logIdUrlAccount(platform::log::Message msg, const std::string& id, const std::string& url,
                     std::int64_t account,
                     std::source_location loc = std::source_location::current()) {
  tesslog().info(
      msg, {Field::text("ID", id), Field::text("url", url), Field::integer("accountID", account)},
      loc);
}

void logUnreachable(const std::string& id, const std::string& url,
                    std::source_location loc = std::source_location::current()) {
  tesslog().log(platform::log::Level::Warn, "access check could not reach the database",
                {Field::text("ID", id), Field::text("url", url)}, loc);
}

// The path as the client escaped it, without the query.
std::string_view rawPathOf(const http::Request& r) {
  // The target "/a%2Fb?x=1" gives "/a%2Fb"; without a '?' find returns npos and the whole target
  // is kept.
  std::string_view t = r.target;
  return t.substr(0, t.find('?'));
}

// One instance serves all requests, so anything belonging to a single request stays in handle's
// locals or in the request itself.
class Gate {
 public:
  Gate(std::shared_ptr<Forwarder> storage, std::shared_ptr<Forwarder> adapter)
      : storage_(std::move(storage)), adapter_(std::move(adapter)) {}

  // w and r are held by reference across every co_await, so the caller must keep both alive until
  // the awaitable completes.
  http::asio::awaitable<void> handle(http::ResponseWriter& w, http::Request& r) {
    // Stored once and read in place: the ID is the only value under this
    // key type, so the stored text never moves.
    char newID[platform::kUUIDLength];
    platform::newUUID(newID);
    r.ctx->setValue(key::requestID, std::string_view(newID, sizeof newID));
    const std::string& id = getID(r.ctx);
    const std::string& url = r.url.path;

    Credentials cred = readCredentials(r.header);
    if (!cred.present) {
      logIdUrl("access denied", id, url);
      w.writeHeader(403);
      co_return;
    }

    // A cached caller needs no trip through the database code at all.
    bool allowed;
    std::int64_t account;
    // The pair is a found flag and the account ID. A hit never reaches CheckStatus, so it is
    // counted here.
    auto cached = serving::cacheGetAllow(cred.token, cred.app);
    if (cached.first) {
      serving::countCheck(serving::CheckOutcome::CacheHit);
      allowed = true;
      account = cached.second;
    } else {
      auto res = co_await serving::CheckStatus(cred.token, cred.app);
      // Tested ahead of res.allowed so that a database out of reach ends in 503 and not in the 403
      // of a real refusal.
      if (res.outcome == serving::CheckOutcome::Unavailable) {
        // Not refused: the caller is told to come back.
        logUnreachable(id, url);
        w.writeHeader(503);
        co_return;
      }
      allowed = res.allowed;
      account = res.accountID;
    }
    if (!allowed) {
      logIdUrlAccount("access denied", id, url, account);
      w.writeHeader(403);
      co_return;
    }

    // An unmapped path gets its 404 only after the access check; a refused caller sees 403
    // whatever the path.
    Route route = routeFor(url);
    if (route == Route::None || hasDotDotSegment(url)) {
      logIdUrlAccount("not mapped", id, url, account);
      w.writeHeader(404);
      co_return;
    }

    // The same text serves as the header value and as the account that checkPromAccount compares,
    // so both have one spelling.
    const std::string accountText = std::to_string(account);
    r.header.set("X-Tessaran-Account", accountText);
    // Counted under its route from here on; requests refused before this
    // point count under none.
    r.label = static_cast<unsigned>(route);

    Forwarder* dest = storage_.get();
    if (route == Route::Prometheus) {
      // url is already decoded and no longer shows an escaped slash, which is why the raw path
      // goes along with it.
      switch (checkPromAccount(url, rawPathOf(r), accountText)) {
        case PromCheck::NotFound:
          logIdUrl("not found", id, url);
          w.writeHeader(404);
          co_return;
        case PromCheck::Foreign:
          logIdUrl("access denied", id, url);
          w.writeHeader(403);
          co_return;
        case PromCheck::Ok:
          break;
      }
      dest = adapter_.get();
    }

    logIdUrlAccount("accepted", id, url, account);
    co_await dest->serve(w, r);
    // An exception out of serve skips this line, so an "accepted" event may have no matching
    // "finished".
    logIdUrlAccount("finished", id, url, account);
  }

 private:
  std::shared_ptr<Forwarder> storage_;
  std::shared_ptr<Forwarder> adapter_;
};

}  // namespace

http::Handler tessaranMerlowProxy(std::shared_ptr<merlowclient::MerlowClient> client,
                                  std::shared_ptr<const AdapterURLs> adapterURLs) {
  return buildProxies(std::move(client), std::move(adapterURLs)).gate;
}

Proxies buildProxies(std::shared_ptr<merlowclient::MerlowClient> client,
                     std::shared_ptr<const AdapterURLs> adapterURLs) {
  Proxies p;
  p.storage = tessaranMerlowSimpleProxy(std::move(client));
  p.adapter = tessaranPromSimpleProxy(std::move(adapterURLs));
  auto gate = std::make_shared<Gate>(p.storage, p.adapter);
  tesslog().sync();
  // handle is a member coroutine and uses the Gate after each suspension. The captured pointer
  // keeps it alive, so the handler must outlive the exchanges it started.
  p.gate = [gate](http::ResponseWriter& w, http::Request& r) { return gate->handle(w, r); };
  return p;
}

}  // namespace tessaran
