#include "tools/simnode/control.hpp"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace simnode {

namespace json = boost::json;

namespace {

// Ages may be given as numbers or as the exact text to carry.
std::string ageText(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  const double d = v.to_number<double>();
  // The shortest form that reads back as the same number: 0.5, not 0.50000000000000000.
  char buf[64];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

template <class T>
T number(const json::value& v) {
  return v.to_number<T>();
}

void parseBehaviour(const json::object& o, Behaviour& b, bool& onDocuments) {
  if (auto* v = o.if_contains("status")) b.status = number<unsigned>(*v);
  if (auto* v = o.if_contains("gzip")) b.gzip = v->as_bool();
  if (auto* v = o.if_contains("stream")) {
    if (v->is_null())
      b.stream.reset();
    else
      b.stream = number<std::uint64_t>(*v);
  }
  if (auto* v = o.if_contains("trailers")) {
    b.trailers.clear();
    for (const auto& kv : v->as_object())
      b.trailers.emplace_back(std::string(kv.key()), std::string(kv.value().as_string()));
  }
  if (auto* v = o.if_contains("reset")) b.reset = v->as_bool();
  if (auto* v = o.if_contains("hang")) b.hang = v->as_bool();
  if (auto* v = o.if_contains("garbage")) b.garbage = v->as_bool();
  if (auto* v = o.if_contains("close")) b.close = v->as_bool();
  if (auto* v = o.if_contains("delayMs")) b.delay = std::chrono::milliseconds(number<long>(*v));
  if (auto* v = o.if_contains("documents")) onDocuments = v->as_bool();
}

bool truthy(std::string_view v) {
  return !v.empty() && v != "0" && v != "false" && v != "no";
}

template <class T>
std::optional<T> decimal(std::string_view v) {
  T out{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string parseControl(const std::string& text, Control& into) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) return ec.message();
  if (!doc.is_object()) return "the control file must hold one JSON object";
  Control c = into;
  try {
    const auto& o = doc.as_object();
    if (auto* v = o.if_contains("identity")) c.identity = v->as_string();
    if (auto* v = o.if_contains("current")) c.current = v->as_string();
    if (auto* v = o.if_contains("gossipAge")) c.gossipAge = ageText(*v);
    if (auto* v = o.if_contains("gossipSelf")) c.gossipSelf = v->as_bool();
    if (auto* v = o.if_contains("gossip")) {
      c.gossip.clear();
      for (const auto& e : v->as_array()) {
        const auto& eo = e.as_object();
        GossipEntry g;
        g.id = eo.at("id").as_string();
        g.age = eo.contains("age") ? ageText(eo.at("age")) : "0.5";
        c.gossip.push_back(std::move(g));
      }
    }
    if (auto* v = o.if_contains("topology")) {
      c.topology.clear();
      for (const auto& e : v->as_array()) {
        const auto& eo = e.as_object();
        TopologyEntry t;
        t.id = eo.at("id").as_string();
        if (auto* a = eo.if_contains("address")) t.address = a->as_string();
        if (auto* a = eo.if_contains("port")) t.port = number<unsigned>(*a);
        if (auto* a = eo.if_contains("apiport")) t.apiport = number<unsigned>(*a);
        if (auto* a = eo.if_contains("weight")) t.weight = number<long long>(*a);
        c.topology.push_back(std::move(t));
      }
    }
    if (auto* v = o.if_contains("refuse")) c.refuse = v->as_bool();
    if (auto* v = o.if_contains("behaviour"))
      parseBehaviour(v->as_object(), c.behaviour, c.behaviourOnDocuments);
  } catch (const std::exception& e) {
    return e.what();
  }
  into = std::move(c);
  return {};
}

void applyRequestHeaders(const boost::beast::http::fields& headers, Behaviour& b) {
  for (const auto& f : headers) {
    std::string_view name = f.name_string();
    if (name.size() <= 10 || !boost::beast::iequals(name.substr(0, 10), "X-Simnode-")) continue;
    std::string_view key = name.substr(10);
    std::string_view value = trim(f.value());
    auto is = [&](std::string_view k) { return boost::beast::iequals(key, k); };
    if (is("Status")) {
      if (auto n = decimal<unsigned>(value); n && *n >= 100 && *n <= 999) b.status = *n;
    } else if (is("Gzip")) {
      b.gzip = truthy(value);
    } else if (is("Stream")) {
      if (auto n = decimal<std::uint64_t>(value)) b.stream = *n;
    } else if (is("Trailers")) {
      // name=value pairs separated by commas
      b.trailers.clear();
      while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view pair = trim(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        auto eq = pair.find('=');
        if (pair.empty() || eq == 0) continue;
        b.trailers.emplace_back(
            std::string(trim(pair.substr(0, eq))),
            eq == std::string_view::npos ? "" : std::string(trim(pair.substr(eq + 1))));
      }
    } else if (is("Reset")) {
      b.reset = truthy(value);
    } else if (is("Hang")) {
      b.hang = truthy(value);
    } else if (is("Garbage")) {
      b.garbage = truthy(value);
    } else if (is("Close")) {
      b.close = truthy(value);
    } else if (is("Delay-Ms")) {
      if (auto n = decimal<long>(value)) b.delay = std::chrono::milliseconds(*n);
    }
  }
}

ControlFile::ControlFile(std::string path, Control defaults)
    : path_(std::move(path)), defaults_(std::move(defaults)), current_(defaults_) {
  refresh();
}

bool ControlFile::refresh() {
  if (path_.empty()) return false;
  Signature sig;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    sig.exists = true;
    sig.inode = st.st_ino;
    sig.size = st.st_size;
    sig.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  if (sig == seen_) return false;
  seen_ = sig;
  if (!sig.exists) {
    current_ = defaults_;
    return true;
  }
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Control c = defaults_;
  std::string err = parseControl(text.str(), c);
  if (!err.empty()) {
    std::cerr << "simnode: control file " << path_ << " ignored: " << err << std::endl;
    return false;
  }
  current_ = std::move(c);
  return true;
}

}  // namespace simnode
