#include "platform/xml.h"

// Only the types and constants of libxml2 come from its headers: the library itself is loaded when
// the first document is parsed, so a program that parses none does not load it (nor the Unicode
// libraries it brings) at every start.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>


#include "platform/dynlib.h"
#include "platform/text.h"

namespace kv {

namespace {

// The libxml2 functions the document uses, resolved once from the shared library. Each member has
// the type of the header's declaration, so a signature that does not match fails to compile.
struct XmlApi {
  decltype(&::xmlInitParser) init_parser;
  decltype(&::xmlNewParserCtxt) new_parser_ctxt;
  decltype(&::xmlFreeParserCtxt) free_parser_ctxt;
  decltype(&::xmlCtxtReadMemory) ctxt_read_memory;
  decltype(&::xmlCtxtGetLastError) ctxt_get_last_error;
  decltype(&::xmlDocGetRootElement) doc_get_root_element;
  decltype(&::xmlFreeDoc) free_doc;
  decltype(&::xmlUnlinkNode) unlink_node;
  decltype(&::xmlFreeNode) free_node;
  decltype(&::xmlNodeGetContent) node_get_content;
  // The library's deallocator is a variable (per thread when the library is built so): either a
  // function giving its address or the variable itself. The header declares only the form of the
  // build it came with, so these two keep written-out types.
  xmlFreeFunc *(*free_func_address)();
  xmlFreeFunc *free_func;

  void free(void *p) const {
    xmlFreeFunc f = free_func_address ? *free_func_address() : *free_func;
    f(p);
  }
};

// Loads the library and initialises its parser once per process; the library stays loaded.
const LoadedApi<XmlApi> &load_xml() {
  return load_api_once<XmlApi>(
      "libxml2.so.2", "XML",
      [](DynamicLibrary &lib, XmlApi &a) {
        lib.get("xmlInitParser", a.init_parser)
            .get("xmlNewParserCtxt", a.new_parser_ctxt)
            .get("xmlFreeParserCtxt", a.free_parser_ctxt)
            .get("xmlCtxtReadMemory", a.ctxt_read_memory)
            .get("xmlCtxtGetLastError", a.ctxt_get_last_error)
            .get("xmlDocGetRootElement", a.doc_get_root_element)
            .get("xmlFreeDoc", a.free_doc)
            .get("xmlUnlinkNode", a.unlink_node)
            .get("xmlFreeNode", a.free_node)
            .get("xmlNodeGetContent", a.node_get_content);
        // xmlFree is a variable; thread-aware builds reach it through __xmlFree().
        if (lib.find("__xmlFree")) lib.get("__xmlFree", a.free_func_address);
        else lib.get("xmlFree", a.free_func);
      },
      [](XmlApi &a) { a.init_parser(); });
}

// The loaded functions; throws EDOMParseError when the library is missing or unusable.
const XmlApi &xml() {
  const auto &l = load_xml();
  if (!l.error.empty()) throw EDOMParseError(l.error);
  return l.api;
}

// For the places that only run on a parsed document, when the library is loaded for sure.
const XmlApi &loaded_xml() { return load_xml().api; }

}  // namespace

struct XmlDocHolder {
  xmlDocPtr doc = nullptr;
  explicit XmlDocHolder(xmlDocPtr d) : doc(d) {}
  ~XmlDocHolder() {
    if (doc) loaded_xml().free_doc(doc);
  }
  XmlDocHolder(const XmlDocHolder &) = delete;
  XmlDocHolder &operator=(const XmlDocHolder &) = delete;
};

namespace {

xmlNodePtr N(void *p) { return static_cast<xmlNodePtr>(p); }

std::string str(const xmlChar *s) { return s ? std::string(reinterpret_cast<const char *>(s)) : std::string(); }

bool is_blank(const xmlChar *s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

// Drops the text nodes made only of whitespace, everywhere below `root`.
void strip_blank_text(xmlNodePtr root) {
  std::vector<xmlNodePtr> stack{root};
  while (!stack.empty()) {
    xmlNodePtr n = stack.back();
    stack.pop_back();
    for (xmlNodePtr c = n->children; c;) {
      xmlNodePtr next = c->next;
      if (c->type == XML_TEXT_NODE && is_blank(c->content)) {
        loaded_xml().unlink_node(c);
        loaded_xml().free_node(c);
      } else if (c->type == XML_ELEMENT_NODE) {
        stack.push_back(c);
      }
      c = next;
    }
  }
}

std::string namespace_of(xmlNodePtr n) {
  if (n->type == XML_ELEMENT_NODE && n->ns) return str(n->ns->href);
  return "";
}

std::string name_of(xmlNodePtr n) {
  switch (n->type) {
    case XML_ELEMENT_NODE:
      if (n->ns && n->ns->prefix) return str(n->ns->prefix) + ":" + str(n->name);
      return str(n->name);
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE: return "#document";
    default: return str(n->name);
  }
}

std::string local_name_of(xmlNodePtr n) {
  if (n->type == XML_ELEMENT_NODE) return str(n->name);
  return name_of(n);
}

std::shared_ptr<XmlDocHolder> parse(std::string_view text) {
  const XmlApi &a = xml();
  xmlParserCtxtPtr ctxt = a.new_parser_ctxt();
  if (!ctxt) throw EDOMParseError("XML parser could not be created");
  // No network, no external DTD, no entity substitution; the text is UTF-8 whatever it declares.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  xmlDocPtr doc = nullptr;
  if (!text.empty())
    doc = a.ctxt_read_memory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options);
  bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed && a.doc_get_root_element(doc);
  if (!ok) {
    std::string msg = "XML document must have a top level element.";
    if (!text.empty()) {
      const xmlError *err = a.ctxt_get_last_error(ctxt);
      if (err && err->message) {
        msg = trim(err->message);
        msg += " (line " + std::to_string(err->line) + ", column " + std::to_string(err->int2) + ")";
      } else {
        msg = "The XML document is not well-formed.";
      }
    }
    if (doc) a.free_doc(doc);
    a.free_parser_ctxt(ctxt);
    throw EDOMParseError(msg);
  }
  a.free_parser_ctxt(ctxt);
  strip_blank_text(a.doc_get_root_element(doc));
  return std::make_shared<XmlDocHolder>(doc);
}

}  // namespace

// ---- IXMLNode ---------------------------------------------------------------------------------

std::string IXMLNode::NodeName() const { return node_ ? name_of(N(node_)) : ""; }
std::string IXMLNode::LocalName() const { return node_ ? local_name_of(N(node_)) : ""; }
std::string IXMLNode::Prefix() const {
  if (!node_) return "";
  xmlNodePtr n = N(node_);
  return n->type == XML_ELEMENT_NODE && n->ns ? str(n->ns->prefix) : "";
}
std::string IXMLNode::NamespaceURI() const { return node_ ? namespace_of(N(node_)) : ""; }
bool IXMLNode::IsTextElement() const {
  if (!node_ || N(node_)->type != XML_ELEMENT_NODE) return false;
  xmlNodePtr c = N(node_)->children;
  return c && !c->next && c->type == XML_TEXT_NODE;
}

std::string IXMLNode::Text() const {
  if (!node_) return "";
  xmlNodePtr n = N(node_);
  if (IsTextElement()) return str(n->children->content);
  if (n->type != XML_ELEMENT_NODE) return str(n->content);
  const XmlApi &a = loaded_xml();
  xmlChar *content = a.node_get_content(n);
  std::string out = str(content);
  if (content) a.free(content);
  return out;
}

IXMLNodeList IXMLNode::ChildNodes() const { return IXMLNodeList(doc_, node_); }

// ---- IXMLNodeList -----------------------------------------------------------------------------

IXMLNodeList::IXMLNodeList(std::shared_ptr<XmlDocHolder> doc, void *parent)
    : doc_(std::move(doc)), parent_(parent) {
  if (!parent_) return;
  for (xmlNodePtr c = N(parent_)->children; c; c = c->next) children_.push_back(c);
}

int IXMLNodeList::Count() const { return static_cast<int>(children_.size()); }

IXMLNode IXMLNodeList::Get(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return IXMLNode(doc_, children_[static_cast<std::size_t>(index)]);
}

IXMLNode IXMLNodeList::FindNode(std::string_view name) const {
  if (!parent_) return {};
  std::string ns = namespace_of(N(parent_));
  for (void *p : children_) {
    xmlNodePtr c = N(p);
    if (!ns.empty() && namespace_of(c) != ns) continue;
    if (name_of(c) == name || local_name_of(c) == name) return IXMLNode(doc_, c);
  }
  return {};
}

// ---- TXMLDocument -----------------------------------------------------------------------------

void TXMLDocument::SetActive(bool active) {
  if (!active) {
    doc_.reset();
    return;
  }
  if (doc_) return;
  std::string text;
  for (int i = 0; i < xml_.Count(); ++i) {
    if (i) text += "\r\n";
    text += xml_[i];
  }
  doc_ = parse(text);
}

void TXMLDocument::LoadFromXML(std::string_view text) {
  SetActive(false);
  xml_.Clear();
  xml_.Add(std::string(text));
  SetActive(true);
}

IXMLNode TXMLDocument::DocumentElement() const {
  if (!doc_) return {};
  return IXMLNode(doc_, loaded_xml().doc_get_root_element(doc_->doc));
}

}  // namespace kv
