/*
 * Turns JSON text into a JsonValue tree and the tree into typed fields. parseJson() drives
 * Boost.JSON's event parser with TreeBuilder as its handler; numbers stay in the tree as their
 * literal text, so the range and precision checks wait until the target type is known. The
 * decodeJsonInto() overloads then convert single values, and JsonFields::decodeObject() matches an
 * object's members to registered fields and calls each one's decoder. All of them report through a
 * JsonDecoder, which keeps the first error and the path used to word it. toUntypedJson() is a
 * separate step that normalizes a tree for use without a target type.
 */
#include "platform/json_decode.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

namespace platform {

namespace {

// Deeper documents than this are refused; records here nest a few levels.
constexpr std::size_t kMaxDepth = 1000;

// Builds a JsonValue from the parser's events. Containers under construction
// are always the last element of their parent, which grows only after they
// close, so the pointers on the stack stay valid.
class TreeBuilder {
 public:
  // The parser reads these four limits from its handler. At the largest size_t they cap nothing,
  // which leaves nesting depth as the limit that is set here.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  using ErrorCode = boost::json::error_code;
  using View = boost::json::string_view;

  explicit TreeBuilder(JsonValue& root) : root_(root) {}

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return open(JsonValue::Kind::Object); }
  bool on_object_end(std::size_t, ErrorCode&) { return close(); }
  bool on_array_begin(ErrorCode&) { return open(JsonValue::Kind::Array); }
  bool on_array_end(std::size_t, ErrorCode&) { return close(); }
  // The parser may hand over a key in several pieces, with the last one going to on_key. key_
  // collects them until slot() moves the whole key into its member.
  bool on_key_part(View s, std::size_t, ErrorCode&) { return append(key_, s); }
  bool on_key(View s, std::size_t, ErrorCode&) { return append(key_, s); }
  bool on_string_part(View s, std::size_t, ErrorCode&) { return append(part_, s); }
  bool on_string(View s, std::size_t, ErrorCode&) { return leafText(JsonValue::Kind::String, s); }
  bool on_number_part(View s, ErrorCode&) { return append(part_, s); }
  // The number the parser computed is ignored in favour of its literal, so 18446744073709551615 or
  // a long fraction reaches the decoder with every digit.
  bool on_int64(std::int64_t, View s, ErrorCode&) { return leafText(JsonValue::Kind::Number, s); }
  bool on_uint64(std::uint64_t, View s, ErrorCode&) { return leafText(JsonValue::Kind::Number, s); }
  bool on_double(double, View s, ErrorCode&) { return leafText(JsonValue::Kind::Number, s); }
  bool on_bool(bool b, ErrorCode&) {
    JsonValue& v = slot();
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return true;
  }
  bool on_null(ErrorCode&) {
    // Called for its side effect: it adds the array element or the keyed member, so [null] gets
    // one item. The new value keeps its default kind.
    slot();
    return true;
  }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }

 private:
  static bool append(std::string& to, View s) {
    to.append(s.data(), s.size());
    return true;
  }

  // The value the next event fills: the root, the next array element or the
  // value of the member whose key was just read.
  JsonValue& slot() {
    if (stack_.empty()) return root_;
    JsonValue& top = *stack_.back();
    if (top.kind == JsonValue::Kind::Array) return top.items.emplace_back();
    JsonMember& m = top.members.emplace_back();
    m.key = std::move(key_);
    // A moved-from string has unspecified contents, and the next key is appended to key_, so it
    // must be emptied explicitly.
    key_.clear();
    return m.value;
  }

  bool open(JsonValue::Kind kind) {
    JsonValue& v = slot();
    v.kind = kind;
    stack_.push_back(&v);
    return true;
  }

  bool close() {
    // The finished container already sits inside its parent (or is the root), so closing it only
    // makes the parent the target of the next slot() again.
    stack_.pop_back();
    return true;
  }

  // Completes a string or number from the pieces gathered in part_ plus the last one: "123"
  // followed by "45" is stored as "12345". part_ must be empty again afterwards, since strings and
  // numbers share it.
  bool leafText(JsonValue::Kind kind, View last) {
    append(part_, last);
    JsonValue& v = slot();
    v.kind = kind;
    v.text = std::move(part_);
    part_.clear();
    return true;
  }

  JsonValue& root_;
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::string part_;
};

// Folds only A-Z, so "ID" equals "id" while bytes outside ASCII must match exactly. The result
// does not depend on the locale.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isFractionOrExponent(std::string_view literal) {
  return literal.find_first_of(".eE") != std::string_view::npos;
}

// Reads an integer literal into a field of type Int, whose name for messages
// is `type`.
template <class Int>
bool decodeInteger(const JsonValue& v, Int& out, std::string_view type, JsonDecoder& d) {
  if (v.isNull()) return true;
  if (!v.isNumber()) {
    d.mismatch(v, type);
    return false;
  }
  const std::string& s = v.text;
  if (isFractionOrExponent(s)) {
    d.fail("json: cannot decode number " + s + " into " + d.where() + " of type " +
           std::string(type));
    return false;
  }
  using Wide = std::conditional_t<std::is_signed_v<Int>, std::int64_t, std::uint64_t>;
  Wide wide = 0;
  // Unsigned parsing refuses the minus sign, which is the negative case.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), wide);
  // Parsing at 64 bits first lets one range check serve every width: 70000 parses, but does not
  // fit a uint16 (at most 65535) and is reported as out of range.
  if (ec != std::errc() || end != s.data() + s.size() || !std::in_range<Int>(wide)) {
    d.outOfRange(s, type);
    return false;
  }
  out = static_cast<Int>(wide);
  return true;
}

// Decimal exponent of the leading significant digit of a valid JSON number
// literal (0.05 gives -2, 120 gives 2); only its sign is used, to tell a
// number too large for a double from one too small.
long long leadingExponent(std::string_view s) {
  std::size_t i = (s.front() == '-') ? 1 : 0;
  long long intDigits = 0;
  long long leadingFractionZeros = 0;
  bool seenNonZero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seenNonZero = true;
    if (seenNonZero) ++intDigits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (!seenNonZero && s[i] == '0') ++leadingFractionZeros;
      if (s[i] != '0') seenNonZero = true;
    }
  }
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // Further digits are dropped once exp reaches a billion, which keeps an absurdly long
      // exponent from overflowing; the largest value reached, 9999999999, still fits a long long.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  long long lead = intDigits > 0 ? intDigits - 1 : -(leadingFractionZeros + 1);
  return lead + exp;
}

// Whole numbers below 1e21 are written out in full (1e3 becomes 1000), and the rest in the
// shortest form that reads back as the same double (1e21 becomes 1e+21). The longest fixed result
// is 21 digits and a sign, well inside the buffer.
std::string shortestLiteral(double x) {
  char buf[64];
  std::to_chars_result r;
  if (std::trunc(x) == x && std::fabs(x) < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, x);
  }
  return std::string(buf, r.ptr);
}

}  // namespace

std::string_view jsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "bool";
    case JsonValue::Kind::Number:
      return "number";
    case JsonValue::Kind::String:
      return "string";
    case JsonValue::Kind::Array:
      return "array";
    case JsonValue::Kind::Object:
      return "object";
  }
  return "value";
}

// Parses one JSON value. Text after it is no error here: "1 x" yields 1, and a caller that cares
// has to compare `consumed`, which is set on failure too, with the length of the text. On failure
// `out` is reset, so no half-built tree gets out.
Error parseJson(std::string_view text, JsonValue& out, std::size_t* consumed) {
  out = JsonValue{};
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Text fields are byte strings: keep what the node sent.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<TreeBuilder> parser(opts, out);
  boost::json::error_code ec;
  // The false says that no more input will follow, so a top-level number ends at the end of the
  // text and a document cut short is reported as incomplete.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (consumed) *consumed = n;
  if (ec == boost::json::error::incomplete) {
    out = JsonValue{};
    return Error::make("unexpected end of JSON input");
  }
  if (ec) {
    out = JsonValue{};
    return Error::make("json: " + ec.message() + " at offset " + std::to_string(n));
  }
  return {};
}

// Accepts exactly the JSON number grammar. A leading 0 must stand alone, so for "01" the scan
// stops at index 1 of 2 and the result is false; "+1", ".5" and "1." fail as well.
bool isJsonNumber(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

bool jsonNumberToDouble(std::string_view literal, double& out) {
  // from_chars alone would also take spellings that JSON lacks, such as "inf" and "nan".
  if (!isJsonNumber(literal)) return false;
  double x = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), x);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code. 1e400 has leading exponent 400
    // and is refused; 1e-400 has -400 and becomes zero with the literal's sign.
    if (leadingExponent(literal) >= 0) return false;
    out = literal.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc() || end != literal.data() + literal.size()) return false;
  out = x;
  return true;
}

// Rewrites a tree in place as if its numbers were doubles: 1.0 becomes 1, and 9007199254740993
// becomes 9007199254740992. It recurses once per nesting level, which parseJson()'s depth limit
// bounds for the trees it builds. After an error the tree is left partly converted.
Error toUntypedJson(JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Number: {
      double x = 0;
      if (!jsonNumberToDouble(v.text, x)) {
        return Error::make("json: number " + v.text + " out of range for float64");
      }
      v.text = shortestLiteral(x);
      return {};
    }
    case JsonValue::Kind::Array:
      for (auto& item : v.items) {
        if (Error e = toUntypedJson(item)) return e;
      }
      return {};
    case JsonValue::Kind::Object: {
      std::map<std::string, JsonValue> byKey;
      // The last of several equal keys wins and the map sorts them: {"b":1,"a":2,"b":3} becomes
      // a:2, b:3. Dropped duplicates are never converted, so a number out of range in one of them
      // raises no error.
      for (auto& m : v.members) byKey.insert_or_assign(std::move(m.key), std::move(m.value));
      v.members.clear();
      for (auto& [key, value] : byKey) {
        if (Error e = toUntypedJson(value)) return e;
        v.members.push_back(JsonMember{key, std::move(value)});
      }
      return {};
    }
    default:
      return {};
  }
}

void JsonDecoder::fail(std::string message) {
  // Only the first failure is kept; decoding goes on after it, and later errors must not hide it.
  if (!err_) err_ = Error::make(std::move(message));
}

void JsonDecoder::mismatch(const JsonValue& v, std::string_view type) {
  fail("json: cannot decode " + std::string(jsonKindName(v.kind)) + " into " + where() +
       " of type " + std::string(type));
}

void JsonDecoder::outOfRange(std::string_view literal, std::string_view type) {
  fail("json: number " + std::string(literal) + " out of range for " + std::string(type) + " " +
       where());
}

// Names just the innermost step of the path, as in "field Node.id", however deep the value lies.
// It must be called while that field is still entered.
std::string JsonDecoder::where() const {
  if (path_.empty()) return "value";
  std::string w = "field ";
  w += path_.back().first;
  w += '.';
  w += path_.back().second;
  return w;
}

bool decodeJsonInto(const JsonValue& v, std::string& out, JsonDecoder& d) {
  if (v.isNull()) return true;
  if (!v.isString()) {
    d.mismatch(v, "string");
    return false;
  }
  out = v.text;
  return true;
}

bool decodeJsonInto(const JsonValue& v, bool& out, JsonDecoder& d) {
  if (v.isNull()) return true;
  if (v.kind != JsonValue::Kind::Bool) {
    d.mismatch(v, "bool");
    return false;
  }
  out = v.boolean;
  return true;
}

bool decodeJsonInto(const JsonValue& v, std::uint64_t& out, JsonDecoder& d) {
  return decodeInteger(v, out, "uint64", d);
}

bool decodeJsonInto(const JsonValue& v, std::int64_t& out, JsonDecoder& d) {
  return decodeInteger(v, out, "int64", d);
}

bool decodeJsonInto(const JsonValue& v, std::uint32_t& out, JsonDecoder& d) {
  return decodeInteger(v, out, "uint32", d);
}

bool decodeJsonInto(const JsonValue& v, std::uint16_t& out, JsonDecoder& d) {
  return decodeInteger(v, out, "uint16", d);
}

bool decodeJsonInto(const JsonValue& v, double& out, JsonDecoder& d) {
  if (v.isNull()) return true;
  if (!v.isNumber()) {
    d.mismatch(v, "float64");
    return false;
  }
  if (!jsonNumberToDouble(v.text, out)) {
    d.outOfRange(v.text, "float64");
    return false;
  }
  return true;
}

// Takes the value as it is, with number literals untouched. Unlike in the overloads above, a null
// is stored instead of leaving `out` alone.
bool decodeJsonInto(const JsonValue& v, JsonValue& out, JsonDecoder&) {
  out = v;
  return true;
}

// For numbers sent as strings: "1.5" in quotes gives 1.5, while a bare 1.5 is a failure. The whole
// string must be a JSON number, so surrounding spaces are refused too.
bool decodeJsonFloatInString(const JsonValue& v, double& out, JsonDecoder& d) {
  if (v.isNull()) return true;
  if (!v.isString()) {
    d.fail("json: " + d.where() + " wants a number inside a JSON string, not a " +
           std::string(jsonKindName(v.kind)));
    return false;
  }
  double x = 0;
  if (!jsonNumberToDouble(v.text, x)) {
    d.fail("json: cannot decode string \"" + v.text + "\" into " + d.where() +
           " of type float64 (want a number in the string)");
    return false;
  }
  out = x;
  return true;
}

const JsonFields::Entry* JsonFields::find(std::string_view key) const {
  // An exact match anywhere in the list beats a case-insensitive one, so with entries "id" and
  // "ID" the key "ID" finds the second. Among entries differing only in case, the first wins for
  // any other spelling.
  for (const auto& e : entries_) {
    if (e.key == key) return &e;
  }
  for (const auto& e : entries_) {
    if (asciiEqualFold(e.key, key)) return &e;
  }
  return nullptr;
}

// Unknown members are skipped and missing ones leave their fields untouched. A repeated key is
// decoded each time in document order, so for the plain types above the last non-null value stays.
bool JsonFields::decodeObject(const JsonValue& v, JsonDecoder& d) const {
  if (v.isNull()) return true;
  if (!v.isObject()) {
    d.mismatch(v, name_);
    return false;
  }
  bool ok = true;
  for (const auto& m : v.members) {
    const Entry* e = find(m.key);
    if (!e) continue;
    d.enter(name_, e->key);
    // The decoder call stands left of && so that it still runs after an earlier member failed; the
    // other way round, the remaining fields would be left unfilled.
    ok = e->decode(m.value, e->field, d) && ok;
    d.leave();
  }
  return ok;
}

}  // namespace platform
