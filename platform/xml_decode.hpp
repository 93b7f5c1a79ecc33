#pragma once
// Decoding one XML element into a plain record. A record names its element,
// attributes and repeated child elements once:
//
//   void describeXml(Shelf& s, platform::XmlFields& f) {
//     f.element("shelf", s.XMLName).attr("id", s.ID).children("book", s.Books);
//   }
//
// Names match exactly. Attributes and children that are not named are
// skipped, a missing attribute leaves its field as it is, and a numeric
// attribute must be a decimal number within the field's range (blanks around
// it are allowed, an empty one reads as zero). Only the document element is
// read: parsing stops once it closes, whatever follows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace platform {

class XmlFields;

template <class T>
concept XmlRecord = requires(T& t, XmlFields& f) {
  describeXml(t, f);
};

class XmlFields {
 public:
  // The element must be called `name`; any other name fails the document.
  // The name read goes to `nameField`.
  XmlFields& element(std::string_view name, std::string& nameField) {
    elementName_ = name;
    nameField_ = &nameField;
    return *this;
  }

  XmlFields& attr(std::string_view name, std::string& field) {
    return addAttr(name, AttrKind::Text, &field);
  }
  XmlFields& attr(std::string_view name, std::int64_t& field) {
    return addAttr(name, AttrKind::Int64, &field);
  }
  XmlFields& attr(std::string_view name, std::uint64_t& field) {
    return addAttr(name, AttrKind::Uint64, &field);
  }
  XmlFields& attr(std::string_view name, std::uint32_t& field) {
    return addAttr(name, AttrKind::Uint32, &field);
  }
  XmlFields& attr(std::string_view name, std::uint16_t& field) {
    return addAttr(name, AttrKind::Uint16, &field);
  }

  // Each direct child element called `name` appends one record, in document order.
  template <XmlRecord T>
  XmlFields& children(std::string_view name, std::vector<T>& out) {
    children_.push_back({name, &out, [](void* list) {
                           auto& v = *static_cast<std::vector<T>*>(list);
                           auto fields = std::make_unique<XmlFields>();
                           describeXml(v.emplace_back(), *fields);
                           return fields;
                         }});
    return *this;
  }

  // Used while decoding.
  // Checks the element's name and fills the attributes (expat's name/value list).
  Error start(std::string_view name, const char** atts) const;
  // The fields of a new record for a child called `name`, or null when no list takes it.
  std::unique_ptr<XmlFields> openChild(std::string_view name) const;

 private:
  enum class AttrKind { Text, Int64, Uint64, Uint32, Uint16 };
  struct Attr {
    std::string_view name;
    AttrKind kind;
    void* field;
  };
  struct Child {
    std::string_view name;
    void* list;
    std::unique_ptr<XmlFields> (*open)(void*);
  };

  XmlFields& addAttr(std::string_view name, AttrKind kind, void* field) {
    attrs_.push_back({name, kind, field});
    return *this;
  }

  std::string_view elementName_;
  std::string* nameField_ = nullptr;
  std::vector<Attr> attrs_;
  std::vector<Child> children_;
};

// Decodes the document element of `text` into `root`'s fields.
Error decodeXmlElement(std::string_view text, const XmlFields& root);

template <XmlRecord T>
Error decodeXml(std::string_view text, T& out) {
  XmlFields fields;
  describeXml(out, fields);
  return decodeXmlElement(text, fields);
}

}  // namespace platform
