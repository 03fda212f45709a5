#include "auditorias/articulos.h"

#include <string>

#include "dblayer/KorQuery.h"
#include "platform/failure.h"
#include "platform/odbc.h"

namespace articulos {

void limpio_articulo(__articulo &articulo) {
  articulo.codigo = 0;
  articulo.codArtCliA.clear();
  articulo.barcode.clear();
  articulo.descripcion.clear();
  articulo.categoria = 0;
  articulo.categoria_nombre.clear();
}

namespace {

void leo_fila(TKorQuery *query, __articulo &articulo) {
  articulo.codigo = query->FieldByName("codigo").AsInteger();
  articulo.codArtCliA = query->FieldByName("codartcliA").AsString();
  articulo.descripcion = query->FieldByName("NombreA").AsString();
  articulo.barcode = query->FieldByName("barcode").AsString();
}

}  // namespace

__articulo doy_articulo(TKorQuery *query, int codigo) {
  __articulo articulo;
  limpio_articulo(articulo);
  query->SetActive(false);
  query->SQL().Clear();
  query->SQL().Add("SELECT codigo, codartcliA, NombreA, barcode");
  query->SQL().Add("FROM MERCA061");
  query->SQL().Add("WHERE codigo = " + std::to_string(codigo));
  query->SetActive(true);
  if (!query->Eof()) leo_fila(query, articulo);
  return articulo;
}

void doy_articulo_barcode(TKorQuery *query, const std::string &cliente, const std::string &barcode,
                          __articulo &articulo, int &cantidad) {
  limpio_articulo(articulo);
  cantidad = 0;
  try {
    query->SetActive(false);
    query->SQL().Clear();
    query->SQL().Add("SELECT codigo,codArtCliA,NombreA,barcode");
    query->SQL().Add("FROM MERCA061");
    query->SQL().Add("WHERE barcode = " + query->StrQuoted(barcode, true, true));
    query->SQL().Add("AND cliente = " + query->StrQuoted(cliente, true, true));
    query->SetActive(true);
    cantidad = query->RecordCount();
    // The count runs a statement of its own; an article is only taken when the rows agree with
    // it, so that a count that matched something the lookup did not is never a found article.
    int filas = 0;
    for (; !query->Eof(); query->Next(), ++filas)
      if (filas == 0 && cantidad == 1) leo_fila(query, articulo);
    if (filas != cantidad) {
      kv::report_failure("article lookup by barcode",
                         "the count gave " + std::to_string(cantidad) + " articles and the lookup " +
                             std::to_string(filas),
                         query->SQL().Text());
      limpio_articulo(articulo);
      cantidad = 0;
    }
  } catch (...) {
    // A lookup the server refused ends as "no article" for the caller; one that lost its connection,
    // or whose server did not answer, says nothing of the article: the caller fails.
    kv::report_current_failure("article lookup by barcode");
    if (kv::current_connection_lost()) throw;
  }
}

void busco_articulo(TKorQuery *query, int codigo, int tipo, const std::string &cliente,
                    const std::string &barcode, __articulo &articulo, kv_errores::__errores &error) {
  if (codigo > 0) {
    articulo = doy_articulo(query, codigo);
    if (articulo.codigo <= 0) error = kv_errores::doy_error(4, tipo);
    return;
  }
  int cantidad = 0;
  doy_articulo_barcode(query, cliente, barcode, articulo, cantidad);
  if (articulo.codigo == 0) {
    if (cantidad == 0)
      error = kv_errores::doy_error(4, tipo);
    else if (cantidad > 1)
      error = kv_errores::doy_error(15, tipo);
  }
}

}  // namespace articulos
