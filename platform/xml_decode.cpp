/*
 * Feeds the text to expat in pieces and fills records from the events it reports. A stack mirrors
 * the open elements: a start event asks the parent's description for a child, fills that child's
 * attributes and pushes it, and an end event pops it. The first error, or the close of the
 * document element, stops the parser for good. The caller's fields are written as parsing
 * proceeds, so a failed decode can leave them partly filled.
 */
#include "platform/xml_decode.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <utility>

namespace platform {

namespace {

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  // All-blank text has to leave here, before npos enters the length arithmetic; for " 42 " first
  // is 1 and the last non-blank 2, giving length 2.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Attribute values are hand-written by operators as often as generated, so
// blanks around the digits are forgiven and an empty value reads as zero; a
// sign is taken only by signed fields.
template <class Int>
bool parseDecimal(std::string_view text, Int& out) {
  std::string_view s = trimBlanks(text);
  if (s.empty()) {
    out = 0;
    return true;
  }
  // `digits` serves just the check that a digit follows the sign. from_chars accepts a minus but
  // no plus, so '+' is cut from `s` while '-' stays: "-7" keeps s as "-7" with digits "7".
  std::string_view digits = s;
  if constexpr (std::is_signed_v<Int>) {
    if (s.front() == '+') s.remove_prefix(1);
    digits = (!s.empty() && s.front() == '-') ? s.substr(1) : s;
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  Int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text such as "12x" stops short of the end, and 65536 for a uint16 is out of range;
  // either way `out` keeps its old value.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = value;
  return true;
}

class Decoder {
 public:
  Decoder(const XmlFields& root, XML_Parser parser) : root_(root), parser_(parser) {}

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<Decoder*>(self)->start(name, atts);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<Decoder*>(self)->end(); }

  bool done() const { return done_; }
  const Error& error() const { return err_; }

 private:
  struct Frame {
    // Null for the document element, whose fields belong to the caller, and for skipped elements.
    std::unique_ptr<XmlFields> owned;
    const XmlFields* fields;  // null for an element nothing reads
  };

  // Expat may still report events of the element being processed after a
  // stop (the end of an empty element tag), so both ignore what comes after.
  void start(std::string_view name, const char** atts) {
    if (err_ || done_) return;
    const XmlFields* fields = nullptr;
    std::unique_ptr<XmlFields> owned;
    if (stack_.empty()) {
      fields = &root_;
    } else if (const XmlFields* parent = stack_.back().fields) {
      // Opening a child may reallocate the parent's list and move earlier records. Their field
      // pointers are no longer used by then, because a sibling's frame is popped when it closes.
      owned = parent->openChild(name);
      fields = owned.get();
    }
    if (fields) {
      if (Error e = fields->start(name, atts)) {
        err_ = std::move(e);
        XML_StopParser(parser_, XML_FALSE);
        return;
      }
    }
    // Skipped elements are pushed too, with null fields: this keeps the pops matched to the pushes
    // and makes their descendants skipped in turn.
    stack_.push_back(Frame{std::move(owned), fields});
  }

  void end() {
    if (err_ || done_) return;
    stack_.pop_back();
    if (stack_.empty()) {
      // The document element is complete: what follows is not ours to read.
      done_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  const XmlFields& root_;
  XML_Parser parser_;
  std::vector<Frame> stack_;
  Error err_;
  bool done_ = false;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

Error XmlFields::start(std::string_view name, const char** atts) const {
  if (nameField_) {
    if (name != elementName_) {
      return Error::make("expected element type <" + std::string(elementName_) + "> but have <" +
                         std::string(name) + ">");
    }
    *nameField_ = std::string(name);
  }
  // The list alternates names and values and ends at a null name.
  for (const char** a = atts; a[0]; a += 2) {
    std::string_view attrName = a[0];
    auto it = std::find_if(attrs_.begin(), attrs_.end(),
                           [&](const Attr& x) { return x.name == attrName; });
    if (it == attrs_.end()) continue;
    std::string_view value = a[1];
    bool ok = true;
    std::string_view type;
    // The cast relies on the kind that the attr overload recorded beside the untyped pointer.
    switch (it->kind) {
      case AttrKind::Text:
        *static_cast<std::string*>(it->field) = std::string(value);
        break;
      case AttrKind::Int64:
        ok = parseDecimal(value, *static_cast<std::int64_t*>(it->field));
        type = "int64";
        break;
      case AttrKind::Uint64:
        ok = parseDecimal(value, *static_cast<std::uint64_t*>(it->field));
        type = "uint64";
        break;
      case AttrKind::Uint32:
        ok = parseDecimal(value, *static_cast<std::uint32_t*>(it->field));
        type = "uint32";
        break;
      case AttrKind::Uint16:
        ok = parseDecimal(value, *static_cast<std::uint16_t*>(it->field));
        type = "uint16";
        break;
    }
    if (!ok) {
      return Error::make("xml: attribute " + std::string(attrName) + "=\"" + std::string(value) +
                         "\" of <" + std::string(name) + "> is not a decimal " + std::string(type));
    }
  }
  return {};
}

// A match has a side effect: `open` appends the new record to the list before returning its
// fields.
std::unique_ptr<XmlFields> XmlFields::openChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c.name == name) return c.open(c.list);
  }
  return nullptr;
}

Error decodeXmlElement(std::string_view text, const XmlFields& root) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return Error::make("xml: cannot create a parser");
  Decoder decoder(root, parser.get());
  XML_SetUserData(parser.get(), &decoder);
  XML_SetElementHandler(parser.get(), &Decoder::onStart, &Decoder::onEnd);

  // XML_Parse takes an int length, so longer texts are split at 1 GiB: 2.5 GiB takes three calls,
  // with the third marked final.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  XML_Status status = XML_STATUS_OK;
  // The body runs once even for an empty text, so that expat gets its final call and reports the
  // missing element.
  do {
    std::size_t n = std::min(text.size(), kChunk);
    bool last = n == text.size();
    status = XML_Parse(parser.get(), text.data(), static_cast<int>(n), last ? 1 : 0);
    text.remove_prefix(n);
  } while (status == XML_STATUS_OK && !text.empty());

  // The decoder's outcome comes before expat's status, since stopping the parser makes XML_Parse
  // report an error even after a complete document element.
  if (decoder.error()) return decoder.error();
  if (decoder.done()) return {};
  XML_Error code = XML_GetErrorCode(parser.get());
  switch (code) {
    case XML_ERROR_NO_ELEMENTS:
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
      return Error::make("unexpected end of XML input");
    default:
      return Error::make("xml: " + std::string(XML_ErrorString(code)) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                         std::to_string(XML_GetCurrentColumnNumber(parser.get())));
  }
}

}  // namespace platform
