// The remote relay: the request document to the byte, the answers to CONNECT and ACTIVE, and a
// round trip through a stand-in relay service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "dblayer/DBRequest.h"
#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "dblayer/RelayData.h"
#include "platform/dataset.h"
#include "platform/datetime.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "support/http_test_server.h"
#include "support/scratch.h"

namespace {

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::setenv("KV_REGISTRY_DIR", (kvtest::make_scratch_dir("relay-" + name) + "registry").c_str(), 1);
  }
};

std::string doc(const std::string &alias, const std::string &user, const std::string &pass, const std::string &action,
                const std::string &query) {
  return "<xml>\r\n<Alias>" + alias + "</Alias>\r\n<Username>" + user + "</Username>\r\n<Password>" + pass +
         "</Password>\r\n<Action>" + action + "</Action>\r\n<Query>" + query + "</Query>\r\n</xml>\r\n";
}

TEST_F(Relay, RequestDocumentToTheByte) {
  struct Case {
    std::vector<std::string> lines;
    TDBAction action;
    std::string query;  // the expected content of <Query>
  } cases[] = {
      {{}, TDBAction::DbConnect, ""},
      {{"select * from t where n = '\xC3\xB1'"}, TDBAction::DbActive,
       "select+*+from+t+where+n+%3D+'%26%23241%3B'%0D%0A"},
      {{"a$b", "x<>y"}, TDBAction::DbExecSql, "a%26%23036%3Bb%0D%0Ax%3C%3Ey%0D%0A"},
      {{"!'()*-._@~/"}, TDBAction::DbActive, "!'()*-._@%7E%2F%0D%0A"},
      {{"\xE2\x82\xAC \xC2\xAD \xC5\x82"}, TDBAction::DbActive, "%E2%82%AC+%C2%AD+%3F%0D%0A"},  // €, soft hyphen, ł
      {{"\xC2\xA0"}, TDBAction::DbActive, "%26%23160%3B%0D%0A"},
  };
  TDBRequest r;
  r.Alias = "db<1>&";
  r.UserName = "us\xC3\xB1r";  // ñ: one byte in the ANSI code page
  r.Password = "p\xC5\x82";    // ł: not in the code page
  for (const auto &c : cases) {
    r.Query.Clear();
    for (const auto &l : c.lines) r.Query.Add(l);
    std::string ms = "left over";
    r.CreateRequest(c.action, ms);
    const char *action = c.action == TDBAction::DbConnect ? "CONNECT" : c.action == TDBAction::DbActive ? "ACTIVE" : "EXECSQL";
    EXPECT_EQ(ms, doc("db<1>&", "us\xF1r", "p?", action, c.query)) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(RelayData, FieldTypeNames) {
  using kv::TFieldType;
  struct Case {
    const char *name;
    TFieldType type;
  } cases[] = {
      {"ftString", TFieldType::ftString},     {"ftSmallint", TFieldType::ftInteger}, {"ftInteger", TFieldType::ftInteger},
      {"ftWord", TFieldType::ftInteger},      {"ftFloat", TFieldType::ftFloat},      {"ftCurrency", TFieldType::ftCurrency},
      {"ftDate", TFieldType::ftDate},         {"ftTime", TFieldType::ftTime},        {"ftDateTime", TFieldType::ftDateTime},
      {"FTSTRING", TFieldType::ftUnknown},    {" ftDate ", TFieldType::ftUnknown},   {"ftBoolean", TFieldType::ftUnknown},
      {"", TFieldType::ftUnknown},
  };
  for (const auto &c : cases) EXPECT_EQ(KorQuery::Get_FieldTypeD(c.name), c.type) << c.name;
}

const char *kResultSet = R"(<?xml version="1.0"?>
<ResultSet>
  <Fields>
    <F><FieldName>Codigo</FieldName><FieldType>ftInteger</FieldType><FieldSize>0</FieldSize></F>
    <F><FieldName>Nombre</FieldName><FieldType> ftString </FieldType><FieldSize>40</FieldSize></F>
    <F><FieldName>Precio</FieldName><FieldType>ftCurrency</FieldType><FieldSize>0</FieldSize></F>
    <F><FieldName>Alta</FieldName><FieldType>ftDate</FieldType><FieldSize>0</FieldSize></F>
    <F><FieldName>Hora</FieldName><FieldType>ftTime</FieldType><FieldSize>0</FieldSize></F>
    <F><FieldName>Activo</FieldName><FieldType>FTBOOLEAN</FieldType><FieldSize>0</FieldSize></F>
  </Fields>
  <Data>
    <R>
      <V><FieldName>Codigo</FieldName><FieldValue>7</FieldValue></V>
      <V><FieldName>Nombre</FieldName><FieldValue>  Tornillo &amp; tuerca </FieldValue></V>
      <V><FieldName>Precio</FieldName><FieldValue>12.5</FieldValue></V>
      <V><FieldName>Alta</FieldName><FieldValue>20230119</FieldValue></V>
      <V><FieldName>Hora</FieldName><FieldValue>20230119</FieldValue></V>
      <V><FieldName>Activo</FieldName><FieldValue>true</FieldValue></V>
    </R>
    <R>
      <V><FIELDNAME>precio</FIELDNAME><FieldValue>-2x</FieldValue></V>
      <V><FieldName>Nowhere</FieldName><FieldValue>skipped</FieldValue></V>
      <V><FieldName>codigo</FieldName><fieldvalue>12abc</fieldvalue></V>
    </R>
  </Data>
</ResultSet>)";

TEST(RelayData, ResultSetLoadsColumnsAndRows) {
  kv::TFDMemTable t;
  load_relay_result_set(kResultSet, t);
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(t.GetFieldNames(), (std::vector<std::string>{"Codigo", "Nombre", "Precio", "Alta", "Hora", "Activo"}));
  EXPECT_EQ(t.FieldByName("Nombre").DataType, kv::TFieldType::ftString);
  EXPECT_EQ(t.FieldByName("Nombre").Size, 40);
  EXPECT_EQ(t.FieldByName("Activo").DataType, kv::TFieldType::ftString);  // unknown type: kept as text
  ASSERT_EQ(t.RecordCount(), 2);
  EXPECT_EQ(t.RecNo(), 1);

  EXPECT_EQ(t.FieldByName("Codigo").AsInteger(), 7);
  EXPECT_EQ(t.FieldByName("Nombre").AsString(), "Tornillo & tuerca");
  EXPECT_DOUBLE_EQ(t.FieldByName("Precio").AsFloat(), 12.5);
  EXPECT_EQ(t.FieldByName("Alta").AsDateTime(), kv::encode_date(2023, 1, 19));
  EXPECT_EQ(t.FieldByName("Hora").AsDateTime(), 0.0);  // the time of day alone: midnight
  EXPECT_EQ(t.FieldByName("Hora").AsString(), "00:00:00");
  EXPECT_EQ(t.FieldByName("Activo").AsString(), "true");

  t.Next();
  EXPECT_EQ(t.FieldByName("Codigo").AsInteger(), 12);  // values in another order, names in another case
  EXPECT_DOUBLE_EQ(t.FieldByName("Precio").AsFloat(), -2);
  EXPECT_TRUE(t.FieldByName("Nombre").IsNull());  // no value in this row
  EXPECT_TRUE(t.FieldByName("Alta").IsNull());
}

// A result set of one text column "T" of size `size` and the given rows of values for it.
std::string text_column(int size, const std::vector<std::string> &values) {
  std::string xml = "<r><Fields><f><FieldName>T</FieldName><FieldType>ftString</FieldType><FieldSize>" +
                    std::to_string(size) + "</FieldSize></f></Fields><Data>";
  for (const auto &v : values) xml += "<x><v><FieldName>T</FieldName><FieldValue>" + v + "</FieldValue></v></x>";
  return xml + "</Data></r>";
}

TEST(RelayData, TextLongerThanItsColumnIsRefused) {
  // Lengths count characters after the reader's trim; a size of 0 (or a missing FieldSize) sets
  // no limit.
  struct Case {
    int size;
    const char *value;
    bool fits;
  } cases[] = {
      {5, "abcde", true},
      {5, "abcdef", false},
      {5, "\xC3\xB1" "and" "\xC3\xBA", true},  // "ñandú": 5 characters in 7 bytes
      {4, "\xC3\xB1" "and" "\xC3\xBA", false},
      {3, "  abc  ", true},
      {1, "", true},
      {0, "as long as it likes", true},
  };
  for (const auto &c : cases) {
    kv::TFDMemTable t;
    std::string xml = text_column(c.size, {"a", c.value});
    if (c.fits) {
      load_relay_result_set(xml, t);
      t.Next();
      EXPECT_EQ(t.FieldByName("T").AsString(), kv::trim(c.value)) << c.value;
      continue;
    }
    try {
      load_relay_result_set(xml, t);
      ADD_FAILURE() << "loaded " << c.value;
    } catch (const kv::EDatabaseError &e) {
      EXPECT_NE(std::string(e.what()).find("'T'"), std::string::npos) << e.what();
    }
  }

  // The table refuses the text when it is set and keeps the value it had; fields that the table
  // did not make (a query's) take any length.
  kv::TFDMemTable t;
  t.FieldDefs().Add("Corto", kv::TFieldType::ftString, 2);
  t.Open();
  t.Append();
  t.Fields()[0].SetString("ab");
  EXPECT_THROW(t.Fields()[0].SetString("abc"), kv::EDatabaseError);
  EXPECT_THROW(t.Fields()[0].AssignString("abc"), kv::EDatabaseError);
  EXPECT_EQ(t.Fields()[0].AsString(), "ab");
  kv::TField loose("Libre", kv::TFieldType::ftString, 2);
  loose.SetString("longer than two");
  EXPECT_EQ(loose.AsString(), "longer than two");
}

TEST(RelayData, ChildrenThatAreNoElements) {
  const std::string col = "<f><FieldName>A</FieldName><FieldType>ftString</FieldType></f>";
  auto row = [](const std::string &v) { return "<x><v><FieldName>A</FieldName><FieldValue>" + v + "</FieldValue></v></x>"; };

  // Below Fields every child is a definition: one that is no element has no name, and the table
  // refuses to open with it, as it refuses an element without FieldName.
  for (const std::string &fields : {col + "<!-- note -->", "stray" + col, col + "<![CDATA[x]]>", col + "<?pi x?>",
                                    col + "<f><FieldType>ftString</FieldType></f>"}) {
    kv::TFDMemTable t;
    EXPECT_THROW(load_relay_result_set("<r><Fields>" + fields + "</Fields><Data>" + row("1") + "</Data></r>", t),
                 kv::EDatabaseError)
        << fields;
    EXPECT_FALSE(t.Active()) << fields;
  }

  // Below Data every child is a row: one that is no element is a row of nulls. Inside a row, a
  // child that is no element names no column and sets nothing.
  kv::TFDMemTable t;
  load_relay_result_set("<r><Fields>" + col + "</Fields><Data>" + row("1") + "<!-- note -->" + row("2") +
                            "stray<x><!-- c --><v><FieldName>A</FieldName><FieldValue>3</FieldValue></v>text</x></Data></r>",
                        t);
  std::vector<std::string> rows;
  for (; !t.Eof(); t.Next()) rows.push_back(t.FieldByName("A").IsNull() ? "<null>" : t.FieldByName("A").AsString());
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "<null>", "2", "<null>", "3"}));

  // Whitespace between elements is no child at all: a laid-out answer loads as a compact one.
  kv::TFDMemTable laid_out;
  load_relay_result_set("<r>\n  <Fields>\n    " + col + "\n  </Fields>\n  <Data>\n    " + row("1") + "\n  </Data>\n</r>\n",
                        laid_out);
  EXPECT_EQ(laid_out.Fields().Count(), 1);
  EXPECT_EQ(laid_out.RecordCount(), 1);
}

TEST(RelayData, ResultSetShapes) {
  kv::TFDMemTable only_fields;
  load_relay_result_set("<r><fields><f><FieldName>A</FieldName><FieldType>ftString</FieldType></f></fields></r>",
                        only_fields);
  EXPECT_TRUE(only_fields.Active());
  EXPECT_EQ(only_fields.RecordCount(), 0);
  EXPECT_TRUE(only_fields.Eof());
  EXPECT_EQ(only_fields.Fields().Count(), 1);

  // Prefixed names and the last match of several.
  kv::TFDMemTable last;
  load_relay_result_set(
      "<r xmlns:p='urn:p'><p:Fields><f><FieldName>A</FieldName><FieldType>ftString</FieldType></f></p:Fields>"
      "<Data><x><v><FieldName>A</FieldName><FieldValue>first</FieldValue></v></x></Data>"
      "<DATA><x><v><FieldName>A</FieldName><FieldValue>second</FieldValue></v></x></DATA></r>",
      last);
  ASSERT_EQ(last.RecordCount(), 1);
  EXPECT_EQ(last.FieldByName("A").AsString(), "second");

  kv::TFDMemTable empty;
  load_relay_result_set("<nothing/>", empty);
  EXPECT_TRUE(empty.Active());
  EXPECT_EQ(empty.Fields().Count(), 0);
}

TEST(RelayData, WideResultSetFindsEveryColumnByName) {
  // Many columns, values in reverse order and another case; of two columns of the same name
  // (case ignored) the first takes the value.
  const int n = 3000;
  std::string xml = "<r><Fields>";
  for (int i = 0; i < n; ++i)
    xml += "<f><FieldName>Col" + std::to_string(i) + "</FieldName><FieldType>ftInteger</FieldType></f>";
  xml += "<f><FieldName>COL7</FieldName><FieldType>ftInteger</FieldType></f></Fields><Data><x>";
  for (int i = n - 1; i >= 0; --i)
    xml += "<v><FieldName>cOL" + std::to_string(i) + "</FieldName><FieldValue>" + std::to_string(i * 2) +
           "</FieldValue></v>";
  xml += "</x></Data></r>";
  kv::TFDMemTable t;
  load_relay_result_set(xml, t);
  ASSERT_EQ(t.RecordCount(), 1);
  ASSERT_EQ(t.Fields().Count(), n + 1);
  for (int i = 0; i < n; ++i) ASSERT_EQ(t.Fields()[i].AsInteger(), i * 2) << i;
  EXPECT_TRUE(t.Fields()[n].IsNull());
}

TEST(RelayData, MalformedAnswersRaiseTheParseError) {
  for (const char *bad : {"", "Error 0", "<r><Error>0</Error>", "<html><body>oops</body>"}) {
    kv::TFDMemTable t;
    EXPECT_THROW(load_relay_result_set(bad, t), kv::EDOMParseError) << bad;
    EXPECT_THROW(relay_connect_answer_ok(bad), kv::EDOMParseError) << bad;
  }
}

TEST(RelayData, ConnectAnswers) {
  struct Case {
    const char *answer;
    bool ok;
  } cases[] = {
      {"<r><Error>0</Error></r>", true},  {"<r/>", true},
      {"<r><error>0</error></r>", true},  {"<r><Error>1</Error></r>", false},
      {"<r><Error>12abc</Error></r>", false}, {"<r><ERROR>-1</ERROR></r>", false},
      {"<r><Error><x/></Error></r>", true},  // not a text element: reads 0
  };
  for (const auto &c : cases) EXPECT_EQ(relay_connect_answer_ok(c.answer), c.ok) << c.answer;
}

TEST_F(Relay, RoundTripThroughAStandInService) {
  kvtest::RelayStandIn relay;
  relay.set_answer("CONNECT", "<Answer><Error>0</Error></Answer>");
  relay.set_answer("ACTIVE", kResultSet);
  relay.set_answer("EXECSQL", "1 row affected");
  ::setenv("KV_RELAY_URL", relay.url().c_str(), 1);

  DBConn conn;
  EXPECT_EQ(conn.Host, relay.url());
  TDBParameters p;
  p.Alias = "remota";
  p.Tipo = BdWebData;
  ASSERT_TRUE(conn.Connect(p));
  EXPECT_FALSE(conn.IsConnected());  // the relay kind has no component

  TKorQuery q(&conn);
  q.SQL().Add("select * from articulos");
  q.SetActive(true);
  EXPECT_EQ(q.FieldByName("Codigo").AsInteger(), 7);
  q.SQL().Clear();
  q.SQL().Add("delete from t");
  EXPECT_EQ(q.ExecSQL(), "1 row affected");

  EXPECT_EQ(relay.actions(), (std::vector<std::string>{"CONNECT", "ACTIVE", "EXECSQL"}));
  auto docs = relay.documents();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], doc("remota", "sysdba", DBobj::default_password().value, "CONNECT", ""));
  EXPECT_EQ(docs[1], doc("remota", "sysdba", DBobj::default_password().value, "ACTIVE", "select+*+from+articulos%0D%0A"));
  EXPECT_EQ(docs[2], doc("remota", "sysdba", DBobj::default_password().value, "EXECSQL", "delete+from+t%0D%0A"));

  // A refused connection, a malformed answer, an unreachable service.
  relay.set_answer("CONNECT", "<Answer><Error>3</Error></Answer>");
  EXPECT_FALSE(conn.Connect(p));
  relay.set_answer("ACTIVE", "<broken>");
  EXPECT_THROW(q.SetActive(true), kv::EDOMParseError);
  relay.set_answer("EXECSQL", "");
  EXPECT_EQ(q.ExecSQL(), "");  // never examined
  conn.Host = "http://127.0.0.1:" + std::to_string(kvtest::unused_port()) + "/ws/wsquil.exe";
  EXPECT_THROW(conn.Connect(p), kv::EDOMParseError);
  ::unsetenv("KV_RELAY_URL");
}

TEST_F(Relay, DefaultServiceUrl) {
  ::unsetenv("KV_RELAY_URL");
  DBConn conn;
  EXPECT_EQ(conn.Host, "http://localhost/ws/wsquil.exe");
}

}  // namespace
