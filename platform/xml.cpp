#include "platform/xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <mutex>

#include "platform/text.h"

namespace kv {

struct XmlDocHolder {
  xmlDocPtr doc = nullptr;
  explicit XmlDocHolder(xmlDocPtr d) : doc(d) {}
  ~XmlDocHolder() {
    if (doc) xmlFreeDoc(doc);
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
        xmlUnlinkNode(c);
        xmlFreeNode(c);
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

void ensure_parser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::shared_ptr<XmlDocHolder> parse(std::string_view text) {
  ensure_parser();
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw EDOMParseError("XML parser could not be created");
  // No network, no external DTD, no entity substitution; the text is UTF-8 whatever it declares.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  xmlDocPtr doc = nullptr;
  if (!text.empty())
    doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options);
  bool ok = doc && ctxt->wellFormed && ctxt->nsWellFormed && xmlDocGetRootElement(doc);
  if (!ok) {
    std::string msg = "XML document must have a top level element.";
    if (!text.empty()) {
      const xmlError *err = xmlCtxtGetLastError(ctxt);
      if (err && err->message) {
        msg = trim(err->message);
        msg += " (line " + std::to_string(err->line) + ", column " + std::to_string(err->int2) + ")";
      } else {
        msg = "The XML document is not well-formed.";
      }
    }
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    throw EDOMParseError(msg);
  }
  xmlFreeParserCtxt(ctxt);
  strip_blank_text(xmlDocGetRootElement(doc));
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
bool IXMLNode::IsElement() const { return node_ && N(node_)->type == XML_ELEMENT_NODE; }

bool IXMLNode::IsTextElement() const {
  if (!IsElement()) return false;
  xmlNodePtr c = N(node_)->children;
  return c && !c->next && c->type == XML_TEXT_NODE;
}

std::string IXMLNode::Text() const {
  if (!node_) return "";
  xmlNodePtr n = N(node_);
  if (IsTextElement()) return str(n->children->content);
  if (n->type != XML_ELEMENT_NODE) return str(n->content);
  xmlChar *content = xmlNodeGetContent(n);
  std::string out = str(content);
  xmlFree(content);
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
  return IXMLNode(doc_, xmlDocGetRootElement(doc_->doc));
}

}  // namespace kv
