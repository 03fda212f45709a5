// The XML document: parsing, its errors and safety, and the node operations the readers rely on.
#include "platform/xml.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch.h"

using kv::EDOMParseError;
using kv::IXMLNode;
using kv::TXMLDocument;

namespace {

// Parses the text into the given document and hands back its root element; calling it again on the
// same document replaces what was loaded before, which the later tests rely on.
IXMLNode load(TXMLDocument &doc, const std::string &text) {
  doc.LoadFromXML(text);
  return doc.DocumentElement();
}

// Each bad text gets a fresh document, so a failed load is checked against a document that was
// never active rather than one left over from an earlier case.
TEST(XmlDocument, MalformedTextsRaiseTheParseErrorAndLeaveTheDocumentInactive) {
  const char *bad[] = {"", "   ", "not xml", "<a>", "<a></b>", "<a/><b/>", "<a>&undefined;</a>",
                       "<x:a>undeclared prefix</x:a>", "<?xml version=\"1.0\"?>"};
  for (const char *text : bad) {
    TXMLDocument doc;
    EXPECT_THROW(doc.LoadFromXML(text), EDOMParseError) << "'" << text << "'";
    EXPECT_FALSE(doc.Active());
    EXPECT_TRUE(doc.DocumentElement().IsNull());
  }
  TXMLDocument doc;
  // An empty text is expected to fail with exactly this message, since it has no top level element
  // at all.
  try {
    doc.LoadFromXML("");
  } catch (const EDOMParseError &e) {
    EXPECT_STREQ(e.what(), "XML document must have a top level element.");
  }
}

TEST(XmlDocument, LinesAreParsedWhenMadeActive) {
  TXMLDocument doc;
  doc.XML().Add("<r>");
  doc.XML().Add("<v>1</v>");
  doc.XML().Add("</r>");
  EXPECT_FALSE(doc.Active());
  // Only making the document active parses the three lines added through XML(); before that no
  // root exists, and turning it inactive again drops the parsed tree.
  doc.SetActive(true);
  ASSERT_TRUE(doc.Active());
  EXPECT_EQ(doc.DocumentElement().ChildNodes().Count(), 1);
  doc.SetActive(false);
  EXPECT_TRUE(doc.DocumentElement().IsNull());
}

TEST(XmlDocument, TextIsUtf8WhateverTheDeclarationSays) {
  TXMLDocument doc;
  // The declaration names ISO-8859-1 but the bytes are UTF-8, and the text must come back as those
  // same bytes, not reinterpreted.
  IXMLNode root = load(doc, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><n>Año €</n></r>");
  EXPECT_EQ(root.ChildNodes().FindNode("n").Text(), "Año €");
}

// Blank text between elements is dropped; every other kind of child is listed.
TEST(XmlDocument, ChildNodesListEveryKindButBlankText) {
  TXMLDocument doc;
  IXMLNode root = load(doc,
                       "<r>\r\n  <a>1</a>\n  <!-- note -->\n  <b><![CDATA[x]]></b>\n  text\n  <?pi data?>\n</r>");
  auto kids = root.ChildNodes();
  // Of the six things inside r, only the blank runs between elements are dropped; the free "text"
  // line survives because it is not all whitespace.
  ASSERT_EQ(kids.Count(), 5);
  EXPECT_EQ(kids[0].NodeName(), "a");
  EXPECT_EQ(kids[1].NodeName(), "#comment");
  EXPECT_EQ(kids[2].NodeName(), "b");
  EXPECT_EQ(kids[3].NodeName(), "#text");
  EXPECT_EQ(kids[4].NodeName(), "pi");
  EXPECT_EQ(kids[2].ChildNodes()[0].NodeName(), "#cdata-section");
  // Five children means index 5 is one past the end; both it and a negative index throw rather
  // than returning a null node.
  EXPECT_THROW(kids[5], std::out_of_range);
  EXPECT_THROW(kids[-1], std::out_of_range);
}

TEST(XmlDocument, TextElements) {
  struct Case {
    const char *xml;
    bool text_element;
    const char *text;
  } cases[] = {
      {"<e>abc</e>", true, "abc"},
      {"<e> a b </e>", true, " a b "},  // the text is untouched
      {"<e>a&amp;b&#241;</e>", true, "a&bñ"},
      {"<e/>", false, ""},
      {"<e></e>", false, ""},
      {"<e>   </e>", false, ""},  // blank text is dropped
      {"<e><![CDATA[abc]]></e>", false, "abc"},
      {"<e><c>1</c></e>", false, "1"},
      {"<e>abc<!-- c --></e>", false, "abc"},
  };
  for (const auto &c : cases) {
    TXMLDocument doc;
    // A fresh document per case keeps one case's tree from leaking into the next.
    IXMLNode e = load(doc, c.xml);
    EXPECT_EQ(e.IsTextElement(), c.text_element) << c.xml;
    EXPECT_EQ(e.Text(), c.text) << c.xml;
  }
}

TEST(XmlDocument, NamesCarryTheirPrefix) {
  TXMLDocument doc;
  IXMLNode root = load(doc, "<r xmlns:x=\"urn:x\"><x:Valor>abc</x:Valor></r>");
  IXMLNode v = root.ChildNodes()[0];
  EXPECT_EQ(v.NodeName(), "x:Valor");
  EXPECT_EQ(v.LocalName(), "Valor");
  EXPECT_EQ(v.Prefix(), "x");
  EXPECT_EQ(v.NamespaceURI(), "urn:x");
}

TEST(XmlDocument, FindNodeMatchesNameOrLocalNameWithinTheParentsNamespace) {
  TXMLDocument doc;
  // Parent without a namespace: every child counts.
  IXMLNode root = load(doc, "<r xmlns:x=\"urn:x\"><x:Valor>abc</x:Valor><valor>1</valor><valor>2</valor></r>");
  auto kids = root.ChildNodes();
  EXPECT_EQ(kids.FindNode("x:Valor").Text(), "abc");
  EXPECT_EQ(kids.FindNode("Valor").Text(), "abc");
  EXPECT_EQ(kids.FindNode("valor").Text(), "1");  // the first of that name
  EXPECT_TRUE(kids.FindNode("VALOR").IsNull());   // case counts
  EXPECT_TRUE(kids.FindNode("X:VALOR").IsNull());

  // Parent in a namespace: only the children in that namespace count.
  IXMLNode ns_root = load(doc, "<p:r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><q:Error>1</q:Error><p:Error>2</p:Error></p:r>");
  // q:Error comes first, but the parent is in urn:p, so only p:Error matches the local name and
  // the answer is "2".
  EXPECT_EQ(ns_root.ChildNodes().FindNode("Error").Text(), "2");
  IXMLNode default_ns = load(doc, "<r xmlns=\"urn:d\"><Error>3</Error><z:Error xmlns:z=\"urn:z\">4</z:Error></r>");
  EXPECT_EQ(default_ns.ChildNodes().FindNode("Error").Text(), "3");
  // z:Error lives in urn:z, outside the parent's default urn:d, so not even its full name finds
  // it.
  EXPECT_TRUE(default_ns.ChildNodes().FindNode("z:Error").IsNull());
}

// The parser reaches no file and no network and expands no entity of its own.
TEST(XmlDocument, ExternalEntitiesAreNotLoaded) {
  const std::string dir = kvtest::make_scratch_dir("xml-entities");
  std::ofstream(dir + "secret.txt") << "SECRET";
  TXMLDocument doc;
  IXMLNode root = load(doc, "<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + dir +
                                "secret.txt\"><!ENTITY n SYSTEM \"http://127.0.0.1:9/x\">]><r><v>&s;</v><w>&n;</w></r>");
  // The system entity must not be resolved, so the secret file's contents never reach the text and
  // v holds no plain text child.
  EXPECT_EQ(root.ChildNodes().FindNode("v").Text().find("SECRET"), std::string::npos);
  EXPECT_FALSE(root.ChildNodes().FindNode("v").IsTextElement());

  IXMLNode internal = load(doc, "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r><v>&b;</v></r>");
  // b would expand to a hundred letters; v not being a text element shows the internal entity was
  // left unexpanded.
  EXPECT_FALSE(internal.ChildNodes().FindNode("v").IsTextElement());
}

TEST(XmlDocument, NodesOutliveAReload) {
  TXMLDocument doc;
  IXMLNode old = load(doc, "<r><a>1</a></r>").ChildNodes()[0];
  // Reloading replaces the tree, yet the node taken from the first load still reads its own text.
  load(doc, "<s/>");
  EXPECT_EQ(old.Text(), "1");
}

}  // namespace
