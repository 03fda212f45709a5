// The uploaded accounting-entry file: its bytes decoded and cut into lines, the entries read and
// written as the XML answer. Every line is also cut by the one-pass field splitter and compared
// with saco_campo, whose fields it must give exactly, and the program's own line splitter must give
// the lines of the text list.
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/stringlist.h"
#include "platform/text.h"
#include "shared/Funciones.h"
#include "tesavorin/Unit1.h"
#include "tesavorin/campos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string decoded;
  const std::string_view text = Unit1::texto_archivo(kv_fuzz::as_view(data, size), decoded);
  kv_fuzz::check_utf8(text, "decoded file");
  kv::TStringList l;
  l.SetText(text);

  Unit1::TCampos campos;
  for (const std::string &line : l.lines()) {
    if (line.size() > 4096) continue;  // saco_campo is linear per field; keep the comparison cheap
    campos.corto(line, 21);
    for (int i = 1; i <= 22; ++i) {
      std::string expected = Funciones::saco_campo(line, i, U',', U'\0', false);
      const std::string &got = campos.campo(static_cast<std::size_t>(i));
      if (i <= 21) kv_fuzz::check(got == expected, "TCampos differs from saco_campo");
    }
  }

  std::size_t pos = 0, n = 0;
  for (; pos < text.size(); ++n)
    kv_fuzz::check(n < l.lines().size() && Unit1::siguiente_linea(text, pos) == l.lines()[n],
                   "siguiente_linea differs from the text list");
  kv_fuzz::check(n == l.lines().size(), "siguiente_linea gives fewer lines than the text list");

  if (l.Count() == 0) return 0;
  Unit1::TAsientos asientos;
  try {
    Unit1::leo_asientos_texto("202401", text, asientos);
  } catch (const kv::EWebRequestBad &) {
    return 0;  // an entry whose texts no column can take: the upload is refused
  }
  std::string xml = asientos.Xml();
  kv_fuzz::check_utf8(xml, "answer document");

  // The names an upload may carry: the first line read as a client's file name.
  std::string nombre = Unit1::nombre_base(l[0]);
  kv_fuzz::check_utf8(Unit1::prefijo_fecha(nombre), "date prefix");
  return 0;
}
