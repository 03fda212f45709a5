// The relay service's answers: the result set of ACTIVE loaded into a memory table and walked,
// the answer to CONNECT, and the document tree itself.
#include <string>

#include "dblayer/RelayData.h"
#include "fuzz/fuzz_util.h"
#include "platform/dataset.h"
#include "platform/xml.h"

namespace {
void walk(const kv::IXMLNode &n, int depth) {
  if (depth > 64) return;
  (void)n.NodeName();
  (void)n.LocalName();
  (void)n.Prefix();
  (void)n.NamespaceURI();
  (void)n.Text();
  kv::IXMLNodeList kids = n.ChildNodes();
  (void)kids.FindNode("Data");
  for (int i = 0; i < kids.Count(); ++i) walk(kids[i], depth + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string s(kv_fuzz::as_view(data, size));
  try {
    kv::TFDMemTable table;
    load_relay_result_set(s, table);
    for (table.First(); !table.Eof(); table.Next())
      for (int i = 0; i < table.Fields().Count(); ++i) (void)table.Fields()[i].AsString();
  } catch (const kv::EDOMParseError &) {
  } catch (const kv::EDatabaseError &) {  // a nameless column, a text too long for its column
  }
  try {
    (void)relay_connect_answer_ok(s);
  } catch (const kv::EDOMParseError &) {
  }
  try {
    kv::TXMLDocument doc;
    doc.LoadFromXML(s);
    walk(doc.DocumentElement(), 0);
  } catch (const kv::EDOMParseError &) {
  }
  return 0;
}
