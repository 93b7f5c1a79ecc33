#pragma once
// Decoding JSON documents into plain records, member by member.
//
// A document is first parsed into a JsonValue tree that keeps what a generic
// tree drops: members in document order with repeated keys kept, and the
// literal text of every number, so that an integer field takes only numbers
// written as integers within its width ("1.0", "1e2" and "-1" fail for an
// unsigned field). A record then names its fields once:
//
//   void describeJson(Thing& t, platform::JsonFields& f) {
//     f.record("Thing").add("id", t.ID).add("tags", t.Tags);
//   }
//
// and decodeJson fills it. Matching rules: a member goes to the field whose key
// equals it, failing that to one that differs only in ASCII letter case; a
// repeated member is decoded again and the later value wins; unknown members
// are skipped; null leaves a scalar as it is and empties a list or a map. A
// value of the wrong kind or out of the field's range fails the document.
//
// A type with rules of its own provides, next to the type (found by
// argument-dependent lookup):
//
//   bool decodeOwnJson(const platform::JsonValue&, T&, platform::JsonDecoder&);
//
// Decoding does not stop at the first failure: it records it and carries on,
// so a caller that tolerates failures keeps everything that did decode.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace platform {

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's content, or a number's literal text exactly as written.
  std::string text;
  std::vector<JsonValue> items;
  // In document order; a key written twice appears twice.
  std::vector<JsonMember> members;

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isNumber() const { return kind == Kind::Number; }
  bool isString() const { return kind == Kind::String; }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// "null", "bool", "number", "string", "array", "object".
std::string_view jsonKindName(JsonValue::Kind kind);

// Parses the first JSON value in `text`; whatever follows it is not read (a
// response body may carry more after the document). `consumed`, when given,
// receives how many bytes were read: the value and the blanks around it. Input
// that ends before the value does fails with "unexpected end of JSON input".
Error parseJson(std::string_view text, JsonValue& out, std::size_t* consumed = nullptr);

// Whether `text` is one JSON number literal and nothing else.
bool isJsonNumber(std::string_view text);

// The nearest 64-bit float to a JSON number literal. False when the number is
// beyond the float range (a value too small to represent gives zero).
bool jsonNumberToDouble(std::string_view literal, double& out);

// Rewrites `v` the way a holder of untyped values gives it back when encoded
// again: every number becomes the shortest literal of its nearest 64-bit float
// (integers above 2^53 lose their lowest digits; integral values below 1e21 are
// written without fraction or exponent), and every object keeps one member per
// key, the last one, ordered by key. Fails for a number beyond the float range.
Error toUntypedJson(JsonValue& v);

// The state of one decoding: where it is (for messages) and its first failure.
class JsonDecoder {
 public:
  // Keeps the first failure only.
  void fail(std::string message);
  // "json: cannot decode <kind> into <where> of type <type>".
  void mismatch(const JsonValue& v, std::string_view type);
  // "json: number <literal> out of range for <type> <where>".
  void outOfRange(std::string_view literal, std::string_view type);
  // "field Record.key" inside a record, "value" at the top.
  std::string where() const;

  const Error& error() const { return err_; }
  bool failed() const { return static_cast<bool>(err_); }

  void enter(std::string_view record, std::string_view key) { path_.emplace_back(record, key); }
  void leave() { path_.pop_back(); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> path_;
  Error err_;
};

class JsonFields;

template <class T>
concept JsonRecord = requires(T& t, JsonFields& f) {
  describeJson(t, f);
};

template <class T>
concept JsonOwnDecoding = requires(const JsonValue& v, T& t, JsonDecoder& d) {
  { decodeOwnJson(v, t, d) } -> std::same_as<bool>;
};

// Each returns whether this value decoded without failure; failures also go to `d`.
bool decodeJsonInto(const JsonValue& v, std::string& out, JsonDecoder& d);
bool decodeJsonInto(const JsonValue& v, bool& out, JsonDecoder& d);
bool decodeJsonInto(const JsonValue& v, std::uint64_t& out, JsonDecoder& d);
bool decodeJsonInto(const JsonValue& v, std::int64_t& out, JsonDecoder& d);
bool decodeJsonInto(const JsonValue& v, std::uint32_t& out, JsonDecoder& d);
bool decodeJsonInto(const JsonValue& v, std::uint16_t& out, JsonDecoder& d);
bool decodeJsonInto(const JsonValue& v, double& out, JsonDecoder& d);
// Any value, kept as it is.
bool decodeJsonInto(const JsonValue& v, JsonValue& out, JsonDecoder& d);
// A float written as a JSON string whose content is a JSON number ("0.25").
// Null leaves it; a bare number or any other string fails.
bool decodeJsonFloatInString(const JsonValue& v, double& out, JsonDecoder& d);

template <class T>
bool decodeJsonInto(const JsonValue& v, std::vector<T>& out, JsonDecoder& d);
template <class T, class Compare>
bool decodeJsonInto(const JsonValue& v, std::map<std::string, T, Compare>& out, JsonDecoder& d);
template <JsonRecord T>
requires(!JsonOwnDecoding<T>) bool decodeJsonInto(const JsonValue& v, T& out, JsonDecoder& d);
template <JsonOwnDecoding T>
bool decodeJsonInto(const JsonValue& v, T& out, JsonDecoder& d);

// The field table of one record, filled by its describeJson.
class JsonFields {
 public:
  // The record's name, for messages.
  JsonFields& record(std::string_view name) {
    name_ = name;
    return *this;
  }

  template <class T>
  JsonFields& add(std::string_view key, T& field) {
    entries_.push_back({key, &field, [](const JsonValue& v, void* f, JsonDecoder& d) {
                          return decodeJsonInto(v, *static_cast<T*>(f), d);
                        }});
    return *this;
  }

  JsonFields& addFloatInString(std::string_view key, double& field) {
    entries_.push_back({key, &field, [](const JsonValue& v, void* f, JsonDecoder& d) {
                          return decodeJsonFloatInString(v, *static_cast<double*>(f), d);
                        }});
    return *this;
  }

  std::string_view name() const { return name_; }

  // Decodes an object member by member into the fields; null leaves them.
  bool decodeObject(const JsonValue& v, JsonDecoder& d) const;

 private:
  struct Entry {
    std::string_view key;
    void* field;
    bool (*decode)(const JsonValue&, void*, JsonDecoder&);
  };
  const Entry* find(std::string_view key) const;

  std::string_view name_ = "object";
  std::vector<Entry> entries_;
};

template <class T>
bool decodeJsonInto(const JsonValue& v, std::vector<T>& out, JsonDecoder& d) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isArray()) {
    d.mismatch(v, "list");
    return false;
  }
  out.assign(v.items.size(), T{});
  bool ok = true;
  for (std::size_t i = 0; i < v.items.size(); ++i) ok = decodeJsonInto(v.items[i], out[i], d) && ok;
  return ok;
}

// Members join what the map already holds; a repeated key keeps its last value.
template <class T, class Compare>
bool decodeJsonInto(const JsonValue& v, std::map<std::string, T, Compare>& out, JsonDecoder& d) {
  if (v.isNull()) {
    out.clear();
    return true;
  }
  if (!v.isObject()) {
    d.mismatch(v, "map");
    return false;
  }
  bool ok = true;
  for (const auto& m : v.members) {
    T value{};
    ok = decodeJsonInto(m.value, value, d) && ok;
    out.insert_or_assign(m.key, std::move(value));
  }
  return ok;
}

template <JsonRecord T>
requires(!JsonOwnDecoding<T>) bool decodeJsonInto(const JsonValue& v, T& out, JsonDecoder& d) {
  JsonFields fields;
  describeJson(out, fields);
  return fields.decodeObject(v, d);
}

template <JsonOwnDecoding T>
bool decodeJsonInto(const JsonValue& v, T& out, JsonDecoder& d) {
  return decodeOwnJson(v, out, d);
}

// Decodes a parsed value; the first failure, if any.
template <class T>
Error decodeJson(const JsonValue& v, T& out) {
  JsonDecoder d;
  decodeJsonInto(v, out, d);
  return d.error();
}

// Parses the first JSON value in `text` (what follows is not read) and decodes it.
template <class T>
Error decodeJsonDocument(std::string_view text, T& out) {
  JsonValue v;
  if (Error e = parseJson(text, v)) return e;
  return decodeJson(v, out);
}

}  // namespace platform
