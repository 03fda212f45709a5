// SQL literals of the query object, by engine kind, and the SQL log bound.
#include <gtest/gtest.h>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/datetime.h"

namespace {

// Each row builds its own connection and query, so a driver set on one query cannot carry over to
// the next. conn is declared before q so that it is built first and exists when q takes its
// address.
struct Lit {
  DBConn conn;  // a fresh connection: no component, only Driver matters here
  TKorQuery q{&conn};
  explicit Lit(const std::string &driver) { q.SetDriver(driver); }
};

// Driver names are matched with case: "access", an unknown kind such as DBF, and the empty name
// all give an empty literal. Oracle drops the time at midnight, while Sybase and MySQL keep
// 00:00:00. Access writes a day count with ten decimals: 19 January 2023 is 44945, and noon adds
// .5.
TEST(DblayerLiterals, FechaSqlByDriver) {
  const kv::TDateTime midnight = kv::encode_date(2023, 1, 19);
  const kv::TDateTime afternoon = midnight + kv::encode_time(14, 30, 0, 0);
  const kv::TDateTime noon = midnight + 0.5;
  struct Case {
    std::string driver;
    kv::TDateTime value;
    std::string expected;
  } cases[] = {
      {"INTERBASE", midnight, "'01/19/2023'"},          {"SQLSERVER", afternoon, "'01/19/2023 14:30:00'"},
      {"ORACLE", afternoon, "'19/01/23 14:30:00'"},     {"ORACLE", midnight, "'19/01/23'"},
      {"SYBASE", midnight, "'2023-01-19 00:00:00'"},    {"MYSQL", midnight, "'2023-01-19 00:00:00'"},
      {"ACCESS", noon, "44945.5000000000"},             {"ACCESS", midnight, "44945.0000000000"},
      {"DBF", midnight, ""},                            {"access", midnight, ""},
      {"", afternoon, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(Lit(c.driver).q.fecha_sql(c.value), c.expected) << c.driver;
}

// Access writes true as -1. "DEFAULT" gives the bare keyword, MySQL and Oracle give a quoted
// letter, and PARADOX gives nothing. DoubleDef also matches with case, so "access" falls through
// to DOUBLE PRECISION.
TEST(DblayerLiterals, BoolDoubleWildcard) {
  EXPECT_EQ(Lit("ACCESS").q.bool_sql(true), "-1");
  EXPECT_EQ(Lit("ACCESS").q.bool_sql(false), "0");
  EXPECT_EQ(Lit("DEFAULT").q.bool_sql(true), "TRUE");
  EXPECT_EQ(Lit("MYSQL").q.bool_sql(true), "'T'");
  EXPECT_EQ(Lit("ORACLE").q.bool_sql(false), "'F'");
  EXPECT_EQ(Lit("PARADOX").q.bool_sql(true), "");
  EXPECT_EQ(Lit("ACCESS").q.DoubleDef(), "DOUBLE");
  EXPECT_EQ(Lit("access").q.DoubleDef(), "DOUBLE PRECISION");
  EXPECT_EQ(Lit("ACCESS").q.porcentaje(), "%");
}

// Single quotes are doubled and the whole value is wrapped in quotes. Only Access turns an empty
// value into one blank. Inner blanks, backslashes and double quotes pass through unchanged.
TEST(DblayerLiterals, StrQuoted) {
  EXPECT_EQ(Lit("").q.StrQuoted("a'b", true, true), "'a''b'");
  EXPECT_EQ(Lit("").q.StrQuoted("", true, true), "''");
  EXPECT_EQ(Lit("ACCESS").q.StrQuoted("", true, true), "' '");
  EXPECT_EQ(Lit("").q.StrQuoted("  x \\ \"y\" ", true, true), "'  x \\ \"y\" '");
  // MySQL reads a backslash as an escape: it is doubled there, and only there.
  EXPECT_EQ(Lit("MYSQL").q.StrQuoted("a\\'b", true, true), "'a\\\\''b'");
  EXPECT_EQ(Lit("SQLSERVER").q.StrQuoted("a\\b", true, true), "'a\\b'");
}

// FloatToStr always writes six decimals. strYYYYMMDDtodate reads the digits whatever short date
// format was set before it, and afterwards the setting stands at dd/MM/yyyy. Wrong layout, month
// 13 and empty text all give 0.
TEST(DblayerLiterals, FloatToStrAndDates) {
  Lit l("");
  EXPECT_EQ(l.q.FloatToStr(1.5), "1.500000");
  EXPECT_EQ(l.q.FloatToStr(-2), "-2.000000");
  EXPECT_EQ(l.q.FloatToStr(0), "0.000000");
  kv::format_settings().ShortDateFormat = "MM/dd/yyyy";
  EXPECT_EQ(l.q.strYYYYMMDDtodate("20230119"), kv::encode_date(2023, 1, 19));
  EXPECT_EQ(kv::format_settings().ShortDateFormat, "dd/MM/yyyy");
  for (const char *bad : {"2023-01-19", "20231399", ""}) EXPECT_EQ(l.q.strYYYYMMDDtodate(bad), 0) << bad;
}

// add_log appends a timestamp entry and then the SQL, each line ended by CRLF. After 501 plain
// entries the list stands at 502, with the timestamp in dd/MM/yyyy - hh:mm:ss form just before the
// SQL.
TEST(DblayerLog, KeepsAtMost502Entries) {
  DBobj::initialization();
  for (int i = 0; i < 501; ++i) DBobj::LogsQuerys.Add("x");
  kv::TStringList sql;
  sql.Add("select 1");
  sql.Add("from t");
  DBobj::add_log(sql);
  ASSERT_EQ(DBobj::LogsQuerys.Count(), 502);
  EXPECT_EQ(DBobj::LogsQuerys[501], "select 1\r\nfrom t\r\n");
  EXPECT_EQ(DBobj::LogsQuerys[500].size(), std::string("19/01/2023 - 20:06:03").size());
}

// Connect with an unknown Paradox alias fails but still sets TipoMotor and fills the default user
// and password; BDBDE leaves TipoMotor empty.
TEST(DblayerConnection, NewObjectAndDefaults) {
  DBConn c;
  EXPECT_EQ(c.tipo, BDFireDac);
  EXPECT_NE(c.Request(), nullptr);
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.Host.substr(0, 7), "http://");
  TDBParameters p;
  p.Alias = "NOWHERE_REGISTERED";
  p.Tipo = BDParadox;
  EXPECT_FALSE(c.Connect(p));
  EXPECT_EQ(c.TipoMotor, "PARADOX");
  EXPECT_EQ(c.Usuario, "sysdba");
  EXPECT_EQ(c.Password, "plumvine4");
  p.Tipo = BDBDE;
  EXPECT_FALSE(c.Connect(p));
  EXPECT_EQ(c.TipoMotor, "");
  EXPECT_FALSE(c.IsConnected());
}

// The variable is unset before the check, so the password must have been copied into the object
// while it was set.
TEST(DblayerConnection, DefaultPasswordComesFromTheSetting) {
  setenv("KV_DB_DEFAULT_PASSWORD", "other-secret", 1);
  DBConn c;
  TDBParameters p;
  p.Tipo = BDUnDefined;
  c.Connect(p);
  unsetenv("KV_DB_DEFAULT_PASSWORD");
  EXPECT_EQ(c.Password, "other-secret");
}

// Without a second argument the component name is the alias behind an underscore. A name given as
// the second argument is checked as it stands: "_9abc" would be valid, so the throw shows that no
// underscore is added there.
TEST(DblayerConnection, InvalidComponentNameThrows) {
  DBConn c;
  TDBParameters p;
  p.Alias = "my alias";
  p.Tipo = BDFireDac;
  try {
    c.Connect(p);
    FAIL() << "no exception";
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "Component name \"_my alias\" is not a valid identifier");
  }
  p.Alias = "x";
  EXPECT_THROW(c.Connect(p, "9abc"), std::exception);
  EXPECT_THROW(c.Connect(p, "a-b"), std::exception);
}

}  // namespace
