/*
 * Turns a request body into a tree of XmlNode values and a subtree back into text. parse_xml runs
 * expat with the handlers below, which share one Builder: on_start hangs each element under the
 * innermost open one, on_text adds the character data and on_end closes the element. The
 * namespaces are resolved while parsing, so the tree holds URIs and not prefixes. xml_text goes
 * the other way through write_node, which declares namespaces afresh on each element it writes.
 */
#include "server/webdav/dav_xml.h"

#include <expat.h>

namespace qv::dav {

namespace {

// Expat puts this character between a namespace URI and a local name. U+0001 is not allowed in XML
// 1.0, so neither part can contain it and the first one found is the boundary.
constexpr char kSep = '\x01';

// The parse state handed to the expat handlers. The stack holds the open elements from the root to
// the innermost one, as pointers into root's tree.
struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XmlNode*> stack;
  XmlNode root;
  bool have_root = false;
  bool doctype = false;
};

// A document type declaration ends the parse: internal entities would let a small body
// expand without bound, external ones would name files and addresses.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* b = static_cast<Builder*>(data);
  b->doctype = true;
  XML_StopParser(b->parser, XML_FALSE);
}

// "DAV:", the separator and "prop" give ns "DAV:" and name "prop"; a name without a separator is
// in no namespace and leaves ns empty.
void split_name(const char* full, std::string& ns, std::string& name) {
  std::string_view v(full);
  const std::size_t sep = v.find(kSep);
  if (sep == std::string_view::npos) {
    ns.clear();
    name = std::string(v);
  } else {
    ns = std::string(v.substr(0, sep));
    name = std::string(v.substr(sep + 1));
  }
}

void on_start(void* data, const XML_Char* el, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(data);
  XmlNode node;
  split_name(el, node.ns, node.name);
  // Expat passes names and values alternately, ended by a null name.
  for (int i = 0; attrs[i]; i += 2) {
    std::string ns, name;
    split_name(attrs[i], ns, name);
    node.attributes.emplace_back(ns.empty() ? name : ns + " " + name, attrs[i + 1]);
  }
  if (b->stack.empty()) {
    b->root = std::move(node);
    b->have_root = true;
    b->stack.push_back(&b->root);
  } else {
    XmlNode& parent = *b->stack.back();
    parent.children.push_back(std::move(node));
    // Growing a children vector moves its elements, yet the pointers on the stack stay good: a
    // sibling is added only after the one before it was closed and popped.
    b->stack.push_back(&parent.children.back());
  }
}

void on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->stack.empty()) b->stack.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (b->stack.empty()) return;
  XmlNode& parent = *b->stack.back();
  // Expat may deliver one run of text in several calls, so a piece that follows a text node is
  // joined to it.
  if (!parent.children.empty() && !parent.children.back().is_element()) {
    parent.children.back().text.append(s, static_cast<std::size_t>(len));
  } else {
    XmlNode t;
    t.text.assign(s, static_cast<std::size_t>(len));
    parent.children.push_back(std::move(t));
  }
}

void write_node(std::string& out, const XmlNode& node) {
  if (!node.is_element()) {
    append_xml_escaped(out, node.text);
    return;
  }
  out += '<';
  out += node.name;
  // Written even when ns is empty: xmlns="" undoes a default namespace that the surrounding
  // document would otherwise pass down.
  out += " xmlns=\"";
  append_xml_escaped(out, node.ns);
  out += '"';
  int n = 0;
  for (const auto& [key, value] : node.attributes) {
    const std::size_t space = key.find(' ');
    if (space == std::string::npos) {
      out += ' ';
      out += key;
    } else {
      // A default namespace does not apply to attributes, so each attribute with a namespace gets
      // a prefix of its own: a0, a1 and so on, counted anew for each element.
      std::string prefix = "a";
      prefix += std::to_string(n++);
      out += " xmlns:" + prefix + "=\"";
      append_xml_escaped(out, key.substr(0, space));
      out += "\" " + prefix + ":" + key.substr(space + 1);
    }
    out += "=\"";
    append_xml_escaped(out, value);
    out += '"';
  }
  if (node.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const XmlNode& c : node.children) write_node(out, c);
  out += "</";
  out += node.name;
  out += '>';
}

}  // namespace

std::vector<const XmlNode*> XmlNode::elements() const {
  std::vector<const XmlNode*> out;
  for (const XmlNode& c : children)
    if (c.is_element()) out.push_back(&c);
  return out;
}

const XmlNode* XmlNode::child(std::string_view want_ns, std::string_view want_name) const {
  for (const XmlNode& c : children)
    if (c.is_element() && c.is(want_ns, want_name)) return &c;
  return nullptr;
}

std::string XmlNode::all_text() const {
  if (!is_element()) return text;
  std::string out;
  for (const XmlNode& c : children) out += c.all_text();
  return out;
}

Result<XmlNode> parse_xml(std::string_view text) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kSep);
  if (!parser) return fail(ErrorKind::OutOfMemory, "no XML parser");
  Builder b;
  b.parser = parser;
  XML_SetUserData(parser, &b);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // Tested before the general failure, because stopping the parser in on_doctype makes XML_Parse
  // report an error as well.
  if (b.doctype) return fail(ErrorKind::InvalidXmlString, "a document type declaration is not accepted");
  if (!ok || !b.have_root) return fail(ErrorKind::InvalidXmlString, "the request body is not well-formed XML");
  return std::move(b.root);
}

std::string xml_text(const XmlNode& node) {
  std::string out;
  write_node(out, node);
  return out;
}

void append_xml_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace qv::dav
