#pragma once
// What a simulated node says about itself and how it misbehaves: the
// defaults from its command line, overridden by a JSON control file that a
// test or demo rewrites while the node runs, and per request by X-Simnode-*
// headers.
#include <sys/types.h>

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simnode {

struct Behaviour {
  std::optional<unsigned> status;       // answer with this status (the body stays)
  bool gzip = false;                    // Content-Encoding: gzip
  std::optional<std::uint64_t> stream;  // a generated body of this many bytes
  std::vector<std::pair<std::string, std::string>> trailers;  // sent after a chunked body
  bool reset = false;    // read the request, then reset the connection
  bool hang = false;     // read the request, never answer
  bool garbage = false;  // read the request, answer bytes that are not HTTP, close
  bool close = false;    // answer with "Connection: close" and close
  std::chrono::milliseconds delay{0};
};

struct GossipEntry {
  std::string id;
  std::string age;  // the text carried in "gossip_age"
};

struct TopologyEntry {
  std::string id;
  std::string address;
  unsigned port = 0;
  unsigned apiport = 0;
  long long weight = 1;
};

struct Control {
  std::string identity;
  std::string current;                  // topology hash in /state and the own gossip entry
  std::string gossipAge = "0.5";        // own entry's age
  bool gossipSelf = true;               // list the own entry first
  std::vector<GossipEntry> gossip;      // further entries, after the own one
  std::vector<TopologyEntry> topology;  // empty: the node itself
  bool refuse = false;                  // listener closed, connections reset
  Behaviour behaviour;                  // for requests other than node documents
  bool behaviourOnDocuments = false;    // ... and for node documents too
};

// Parses a control file's text over `defaults`; members that are absent keep
// their default. Returns the failure text, empty on success.
std::string parseControl(const std::string& text, Control& into);

// The per-request headers, applied over `b`. Unparsable values are ignored.
void applyRequestHeaders(const boost::beast::http::fields& headers, Behaviour& b);

// The control file, reread whenever it changed on disk. A missing file
// means the defaults; a file that does not parse keeps the last good one.
class ControlFile {
 public:
  ControlFile(std::string path, Control defaults);
  // Rereads when the file's modification time, inode or size changed since
  // the last look; returns true when the control changed.
  bool refresh();
  const Control& current() const { return current_; }

 private:
  std::string path_;
  Control defaults_;
  Control current_;
  struct Signature {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const Signature&) const = default;
  } seen_;
};

}  // namespace simnode
