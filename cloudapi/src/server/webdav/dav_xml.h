// The little XML the WebDAV methods need: a namespace-resolved tree of a request body, the
// text form of a subtree with its namespaces declared on each element (so it can be stored
// and sent back inside any other document), and escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::dav {

struct XmlNode {
  // Element: namespace URI (may be empty) and local name. Text node: name empty, text set.
  std::string ns;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // "ns name" or "name", value
  std::vector<XmlNode> children;
  std::string text;

  bool is_element() const { return !name.empty(); }
  bool is(std::string_view want_ns, std::string_view want_name) const {
    return ns == want_ns && name == want_name;
  }
  // Child elements only.
  std::vector<const XmlNode*> elements() const;
  const XmlNode* child(std::string_view want_ns, std::string_view want_name) const;
  // The text of every text node below, in order.
  std::string all_text() const;
};

// Parses a document; an InvalidXmlString error when it is not well-formed, declares a
// namespace illegally or holds a document type declaration (entities are never expanded).
Result<XmlNode> parse_xml(std::string_view text);

// The element as XML text, every element declaring its own namespace.
std::string xml_text(const XmlNode& node);

// Escapes &, <, > and " for text and attribute values.
void append_xml_escaped(std::string& out, std::string_view text);

}  // namespace qv::dav
