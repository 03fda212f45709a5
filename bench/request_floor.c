/* The floor of bench/requests_bench.py: the least a CGI program can do for each measured request of
 * auditorias, chosen by PATH_INFO.
 *   /getDatos     prints a fixed short answer (built with -DFIXED_ANSWER_ONLY and without -lodbc,
 *                 so that this floor pays no loading of the driver manager)
 *   /salvo_linea  opens both data sources by name and commits one INSERT into auditoriaPickeos
 *   /cargo        opens both data sources by name and runs the count of /cargo with todos=N
 * The data-source names are kvdeposito and kvconfig, as the benchmark writes them in odbc.ini.
 * Build: cc -O2 -o request_floor request_floor.c -lodbc (and the fixed answer alone:
 *        cc -O2 -DFIXED_ANSWER_ONLY -o fixed request_floor.c) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A CGI program reads the body it was sent, as the measured program does. */
static void read_body(void) {
  const char *len = getenv("CONTENT_LENGTH");
  char body[4096];
  long n = len ? atol(len) : 0;
  while (n > 0) {
    size_t got = fread(body, 1, n < (long)sizeof body ? (size_t)n : sizeof body, stdin);
    if (got == 0) break;
    n -= (long)got;
  }
}

#ifdef FIXED_ANSWER_ONLY
int main(void) {
  read_body();
  fputs("Status: 200 OK\r\nContent-Type: text/html\r\n\r\n{\"codigo\": 0, \"detalle\": \"\"}\r\n", stdout);
  return 0;
}
#else
#include <sql.h>
#include <sqlext.h>

static void fail(const char *what, SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = "", msg[512] = "";
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (h) SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len);
  printf("Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n%s: %s %s\r\n", what, state, msg);
  exit(1);
}

static SQLHDBC connect_to(SQLHENV env, const char *dsn) {
  SQLHDBC dbc = NULL;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) fail("alloc dbc", SQL_HANDLE_ENV, env);
  if (!SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR *)dsn, SQL_NTS, (SQLCHAR *)"", SQL_NTS, (SQLCHAR *)"", SQL_NTS)))
    fail(dsn, SQL_HANDLE_DBC, dbc);
  return dbc;
}

int main(void) {
  const char *path = getenv("PATH_INFO");
  read_body();
  if (!path) path = "";
  SQLHENV env = NULL;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC deposito = connect_to(env, "kvdeposito");
  SQLHDBC config = connect_to(env, "kvconfig");
  SQLHSTMT st = NULL;
  SQLAllocHandle(SQL_HANDLE_STMT, deposito, &st);

  long answer = 0;
  if (strcmp(path, "/salvo_linea") == 0) {
    SQLSetConnectAttr(deposito, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    const char *sql =
        "INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion) "
        "SELECT 310, COALESCE(MAX(orden), 0) + 1, 3, 4411, 'C2', 1, 'PDA01', 'B-02' "
        "FROM auditoriaPickeos WHERE codigo = 310";
    if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR *)sql, SQL_NTS))) fail("insert", SQL_HANDLE_STMT, st);
    if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, deposito, SQL_COMMIT))) fail("commit", SQL_HANDLE_DBC, deposito);
  } else if (strcmp(path, "/cargo") == 0) {
    const char *sql =
        "SELECT COUNT(*) as recordCount FROM ("
        " SELECT pi.articulo,pi.ubicacion,sum(pi.cantidad) as cantidad, a.codArtCliA, a.nombreA"
        " FROM auditoriaPickeos pi, MERCA061 a WHERE pi.articulo = a.codigo AND pi.codigo = 310"
        " AND pi.estado = 3 GROUP BY pi.articulo,a.codArtCliA,a.nombreA,pi.ubicacion) as resultado";
    SQLINTEGER count = 0;
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR *)sql, SQL_NTS))) fail("count", SQL_HANDLE_STMT, st);
    if (SQL_SUCCEEDED(SQLFetch(st))) SQLGetData(st, 1, SQL_C_SLONG, &count, 0, &ind);
    answer = count;
  } else {
    fail("unknown path", 0, NULL);
  }

  SQLFreeHandle(SQL_HANDLE_STMT, st);
  SQLDisconnect(deposito);
  SQLDisconnect(config);
  SQLFreeHandle(SQL_HANDLE_DBC, deposito);
  SQLFreeHandle(SQL_HANDLE_DBC, config);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  printf("Status: 200 OK\r\nContent-Type: text/html\r\n\r\n{\"codigo\": 0, \"cantidadRegistros\": %ld}\r\n", answer);
  return 0;
}
#endif
