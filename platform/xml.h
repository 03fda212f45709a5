// The XML document of the platform, on libxml2.
//
// A document is loaded from a text (the lines of XML() joined, or LoadFromXML) and parsed when it is
// made active. The text is taken as UTF-8 whatever its declaration says, since text in memory is
// UTF-8. Whitespace-only text between elements is dropped, as the platform's document does by
// default, so ChildNodes of a structured element lists its elements (and comments, processing
// instructions, CDATA sections and non-blank text) only. The parser never reaches the network,
// loads no external DTD and expands no entity beyond the predefined ones and character references.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stringlist.h"

namespace kv {

// A text that is not a well-formed (namespace-well-formed) XML document, the empty text included.
class EDOMParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct XmlDocHolder;  // keeps the parsed libxml2 document alive while nodes refer to it

class IXMLNodeList;

// A node of a document, or none (IsNull). Copies refer to the same node. A node keeps its document
// alive, also after the document object is reloaded.
class IXMLNode {
 public:
  IXMLNode() = default;
  bool IsNull() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const IXMLNode &o) const { return node_ == o.node_; }

  // Element: its qualified name (prefix included); text "#text"; CDATA "#cdata-section";
  // comment "#comment"; processing instruction: its target.
  std::string NodeName() const;
  std::string LocalName() const;
  std::string Prefix() const;
  std::string NamespaceURI() const;
  // An element whose only child is one text node.
  bool IsTextElement() const;
  // A text element: the text of its text node, untouched. Other elements: the concatenated text
  // of their descendants. Text, CDATA and comment nodes: their content.
  std::string Text() const;
  IXMLNodeList ChildNodes() const;

 private:
  friend class IXMLNodeList;
  friend class TXMLDocument;
  IXMLNode(std::shared_ptr<XmlDocHolder> doc, void *node) : doc_(std::move(doc)), node_(node) {}
  std::shared_ptr<XmlDocHolder> doc_;
  void *node_ = nullptr;  // xmlNodePtr
};

// The child nodes of a node, every kind, in document order.
class IXMLNodeList {
 public:
  int Count() const;
  // Throws std::out_of_range("List index out of bounds (i)") outside 0..Count()-1.
  IXMLNode Get(int index) const;
  IXMLNode operator[](int index) const { return Get(index); }
  // The first child element, among those in the parent's namespace (or among all children when the
  // parent has none), whose qualified name or whose name without prefix equals `name` exactly.
  IXMLNode FindNode(std::string_view name) const;

 private:
  friend class IXMLNode;
  IXMLNodeList(std::shared_ptr<XmlDocHolder> doc, void *parent);
  std::shared_ptr<XmlDocHolder> doc_;
  void *parent_ = nullptr;
  std::vector<void *> children_;
};

class TXMLDocument {
 public:
  TXMLDocument() = default;

  // The text of the document, as lines; read when the document is made active.
  TStringList &XML() { return xml_; }
  bool Active() const { return static_cast<bool>(doc_); }
  // Making it active parses the lines (throws EDOMParseError on a malformed text, staying
  // inactive); making it inactive drops the parsed document.
  void SetActive(bool active);
  // Clears the lines, adds `text` as one line and makes the document active.
  void LoadFromXML(std::string_view text);
  // The root element; none when the document is inactive.
  IXMLNode DocumentElement() const;

 private:
  TStringList xml_;
  std::shared_ptr<XmlDocHolder> doc_;
};

}  // namespace kv
