#include "tools/simnode/documents.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>

#include "tools/simnode/body.hpp"

namespace simnode {

namespace json = boost::json;

namespace {

std::string xmlAttr(std::string_view v) {
  std::string out;
  for (char ch : v) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string nowSeconds() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return buf;
}

}  // namespace

std::string stateDocument(const Control& c) {
  json::object o;
  o["identity"] = c.identity;
  o["current"] = c.current;
  o["next"] = "";
  o["base_rollup"] = 60;
  o["rollups"] = json::array{60, 300, 1800};
  o["features"] = json::object{{"nnt:store", "1"}, {"text:store", "0"}};
  o["version"] = "simnode";
  o["application"] = "simnode";
  return json::serialize(o);
}

std::string gossipDocument(const Control& c) {
  // Times and ages travel as strings holding numbers, as nodes write them.
  const std::string now = nowSeconds();
  json::array a;
  auto entry = [&](const std::string& id, const std::string& age, const std::string& topo) {
    a.push_back(json::object{{"id", id},
                             {"gossip_time", now},
                             {"gossip_age", age},
                             {"topo_current", topo},
                             {"topo_next", ""},
                             {"topo_state", "n"},
                             {"latency", json::object{}}});
  };
  if (c.gossipSelf) entry(c.identity, c.gossipAge, c.current);
  for (const auto& g : c.gossip) entry(g.id, g.age, c.current);
  return json::serialize(a);
}

std::string topologyDocument(const Control& c, const Self& self) {
  std::vector<TopologyEntry> nodes = c.topology;
  if (nodes.empty()) nodes.push_back({c.identity, self.host, self.port, self.port, 1});
  std::string out = "<nodes n=\"" + std::to_string(nodes.size()) + "\">";
  for (const auto& n : nodes) {
    out += "<node id=\"" + xmlAttr(n.id) + "\" address=\"" + xmlAttr(n.address) + "\" port=\"" +
           std::to_string(n.port) + "\" apiport=\"" + std::to_string(n.apiport) + "\" weight=\"" +
           std::to_string(n.weight) + "\"/>";
  }
  return out + "</nodes>\n";
}

std::string countsDocument(const std::map<std::string, std::uint64_t>& counts) {
  json::object o;
  for (const auto& [path, n] : counts) o[path] = n;
  return json::serialize(o) + "\n";
}

std::string echoDocument(const std::string& id,
                         const boost::beast::http::request<boost::beast::http::string_body>& req) {
  json::array headers;
  for (const auto& f : req) {
    headers.push_back(json::array{json::string(f.name_string()), json::string(f.value())});
  }
  json::object o;
  o["id"] = id;
  o["method"] = std::string(req.method_string());
  o["target"] = std::string(req.target());
  o["headers"] = std::move(headers);
  o["bodyLength"] = req.body().size();
  o["bodySha256"] = sha256Hex(req.body());
  return json::serialize(o) + "\n";
}

}  // namespace simnode
