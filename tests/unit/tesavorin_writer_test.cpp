// The entry writer on SQLite and PostgreSQL: headers made and overwritten, lines replaced, literals,
// and one upload as one unit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/cgi.h"
#include "platform/program.h"
#include "platform/stringlist.h"
#include "support/dbfixture.h"
#include "tesavorin/Unit1.h"

namespace {

// A line of the entry file: day 5, debit and credit accounts, entry number, Rut, currency code,
// amount, VAT code and amount, issue and due dates; the other fields empty.
std::string linea(int id, int debe, int haber, int moneda, const std::string &importe,
                  const std::string &rut = "2150", const std::string &iva = "0") {
  // The 21 fields are indexed from zero here, so f[7] is field 8 (the entry number), f[9] is field
  // 10 (the Rut) and f[19] and f[20] are fields 20 and 21 (the issue and due dates).
  std::vector<std::string> f(21);
  f[0] = "5";
  f[1] = std::to_string(debe);
  f[2] = std::to_string(haber);
  f[7] = std::to_string(id);
  // The Rut is wrapped in double quotes, so the parser's field cutting reads it as one field even
  // when it holds commas or single quotes.
  f[9] = "\"" + rut + "\"";
  f[10] = std::to_string(moneda);
  f[11] = importe;
  // The VAT code is always 22, which AmountColumnsBySideAndCurrency checks on every stored line.
  f[12] = "22";
  f[13] = iva;
  f[19] = "17/08/2021";
  f[20] = "30/09/2021";
  std::string s;
  // The fields are joined with a comma only before each field after the first, so 21 fields give
  // 20 commas and no trailing one.
  for (std::size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
  return s;
}

// Bridge account 1 for pesos (code 0), bridge account 2 for dollars (code 2).
const char *const kSettings = "1,2,0,2";

// A short suite name: the fixture names data sources after it, and ODBC allows 32 characters.
class TsvWriter : public kvtest::DbBackendTest {
 protected:
  void SetUp() override {
    kvtest::DbBackendTest::SetUp();
    // Returning on a fatal failure of the base SetUp keeps the fixture from connecting after a
    // broken setup.
    if (IsSkipped() || HasFatalFailure()) return;
    kv::set_program(kv::Program::Tesavorin);
    ASSERT_TRUE(base_.Connect(db().params(BDFireDac)));
    // cons_ is shared by ejecuto and by salvo_asientos in store, so each statement below runs on
    // the same connection as the writer.
    cons_ = std::make_unique<TKorQuery>(&base_, true);
  }

  void ejecuto(const std::string &sql) {
    // Closing first keeps a query left open by an earlier select from carrying over into this
    // statement.
    cons_->SetActive(false);
    cons_->SQL().Clear();
    cons_->SQL().Add(sql);
    cons_->ExecSQL();
  }

  // Parses a file of these lines and stores its entries.
  void store(const std::vector<std::string> &lines) {
    Unit1::TAsientos a;
    // "202108" is the year-month prefix. Each line's day field 5 then makes the accounting date
    // 20210805, as checked below.
    Unit1::leo_asientos_texto("202108", kv::TStringList(lines).Text(), a);
    Unit1::salvo_asientos(a, &base_, cons_.get());
  }

  // Values are read through the fixture's helper rather than cons_, so a check never changes the
  // text or state of the query object under test.
  std::string value(const std::string &sql) { return kvtest::query_value(db(), sql); }
  // std::stod throws on text with no leading number, which fails the test instead of reading it as
  // 0.
  double number(const std::string &sql) { return std::stod(value(sql)); }

  DBConn base_;
  std::unique_ptr<TKorQuery> cons_;
};

TEST_P(TsvWriter, NewEntryThenStoredAgainWithFewerLines) {
  // Entry 5 gets three lines in file order. The second has the pesos bridge 1 as its debit, so its
  // account is the credit 5120. The third uses currency code 2 with bridge 2, so it is stored as
  // USD.
  store({kSettings, linea(5, 4110, 1, 0, "10"), linea(5, 1, 5120, 0, "20"), linea(5, 4110, 2, 2, "30"),
         linea(6, 4120, 1, 0, "1")});
  EXPECT_EQ(value("select count(*) from Cabezal"), "2");
  EXPECT_EQ(value("select FechaContable from Cabezal where id=5"), "20210805");
  EXPECT_EQ(value("select FechaDocumento from Cabezal where id=5"), "20210817");
  EXPECT_EQ(value("select FechaVencimiento from Cabezal where id=5"), "20210930");
  EXPECT_EQ(value("select Comentario from Cabezal where id=5"), "");
  EXPECT_EQ(value("select count(*) from Lineas where id=5"), "3");
  EXPECT_EQ(value("select cuenta from Lineas where id=5 and orden=2"), "5120");
  EXPECT_EQ(value("select moneda from Lineas where id=5 and orden=3"), "USD");

  // The header already exists: no new row, every column overwritten (the comment too); the old
  // lines are all gone and the new ones are numbered from 1.
  kvtest::run_sql(db(), "update Cabezal set Comentario='old' where id=5");
  // The second upload carries only entry 5, so entry 6 is not in it and keeps its one line.
  store({kSettings, linea(5, 4999, 1, 0, "7", "99-1")});
  EXPECT_EQ(value("select count(*) from Cabezal"), "2");
  EXPECT_EQ(value("select Rut from Cabezal where id=5"), "99-1");
  EXPECT_EQ(value("select Comentario from Cabezal where id=5"), "");
  EXPECT_EQ(value("select count(*) from Lineas where id=5"), "1");
  EXPECT_EQ(value("select orden from Lineas where id=5"), "1");
  EXPECT_EQ(value("select cuenta from Lineas where id=5"), "4999");
  EXPECT_EQ(value("select count(*) from Lineas where id=6"), "1");  // other entries untouched
}

TEST_P(TsvWriter, RutWithASingleQuote) {
  // The Rut comes back byte for byte, so its quotes are doubled exactly once when written and
  // never altered otherwise.
  store({kSettings, linea(8, 4110, 1, 0, "1", "O'Brien ''x'")});
  EXPECT_EQ(value("select Rut from Cabezal where id=8"), "O'Brien ''x'");
}

TEST_P(TsvWriter, TextsAsLongAsTheirColumnsAmongShortOnes) {
  // Thirty characters fill Cabezal.Rut on both engines, two-byte letters and quotes too.
  std::string enies;
  // Thirty two-byte letters make 60 bytes but 30 characters, so the column width is reached in
  // characters.
  for (int i = 0; i < 30; ++i) enies += "\xC3\xB1";
  const std::string comillas(30, '\'');
  // Entry 2 has two lines, and the Rut of its second line ("ignored") is never stored, because the
  // header comes from the first line only.
  store({kSettings, linea(1, 4110, 1, 0, "1", "corto"), linea(2, 4110, 1, 0, "2", comillas),
         linea(2, 4120, 1, 0, "3", "ignored"), linea(3, 4130, 1, 0, "4", enies), linea(4, 4130, 1, 0, "4", "x'y")});
  EXPECT_EQ(value("select Rut from Cabezal where id=1"), "corto");
  EXPECT_EQ(value("select Rut from Cabezal where id=2"), comillas);
  EXPECT_EQ(value("select Rut from Cabezal where id=3"), enies);
  EXPECT_EQ(value("select Rut from Cabezal where id=4"), "x'y");
  EXPECT_EQ(value("select count(*) from Lineas where id=2"), "2");
}

TEST_P(TsvWriter, EntriesMadeByHandWithTextsThatCannotBeStoredWriteNothing) {
  store({kSettings, linea(1, 4110, 1, 0, "10", "first")});
  struct Case {
    const char *what;
    std::string fecha, rut;
    const char *refusal;
  } cases[] = {
      {"Rut of 31 characters", "20210805", std::string(31, 'r'), "Entry 2: the Rut (field 10) is 31 characters"},
      {"accounting date of 31 characters", std::string(31, '2'), "r", "Entry 2: the accounting date"},
      {"NUL in the Rut", "20210805", std::string("a\0b", 3), "Entry 2: the Rut (field 10) holds a NUL"},
  };
  for (const Case &c : cases) {
    Unit1::TAsientos a;
    // The entries are built by hand with SetTextos, which skips the parser's refusals, so
    // salvo_asientos must refuse them itself. Entry 1 is valid and would change its Rut to
    // "changed"; entry 2 carries the bad text.
    Unit1::TAsiento *uno = a.add();
    uno->id = 1;
    a.SetTextos(*uno, "20210805", "", "", "changed");
    uno->lineas()->add();
    Unit1::TAsiento *dos = a.add();
    dos->id = 2;
    a.SetTextos(*dos, c.fecha, "", "", c.rut);
    dos->lineas()->add();
    try {
      Unit1::salvo_asientos(a, &base_, cons_.get());
      ADD_FAILURE() << c.what << ": stored";
    } catch (const kv::EWebRequestBad &e) {
      // rfind with position 0 succeeds only when the message starts with the expected refusal.
      EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << c.what << ": " << e.what();
    }
    // Entry 1 still reading "first" and no open transaction show that nothing of the upload was
    // written, not even its valid entry placed before the bad one.
    EXPECT_FALSE(base_.InTransaction()) << c.what;
    EXPECT_EQ(value("select Rut from Cabezal where id=1"), "first") << c.what;
    EXPECT_EQ(value("select count(*) from Cabezal"), "1") << c.what;
  }
}

TEST_P(TsvWriter, AmountColumnsBySideAndCurrency) {
  // Worked numbers: the pesos credit of 1500 goes to creditopesos, with VAT 10.456 kept as 10.46.
  // The dollars debit of 2.999 goes to debitoext as 3. Currency 7 fills no amount column but keeps
  // its VAT of 3. Bridge to bridge fills nothing.
  store({kSettings,
         linea(1, 1, 4110, 0, "1500", "r", "10.456"),  // pesos credit
         linea(1, 4110, 2, 2, "2.999"),                // dollars debit, rounded
         linea(1, 4110, 5120, 7, "55", "r", "3"),      // neither currency
         linea(1, 1, 1, 0, "44")});                    // bridge to bridge: no side
  struct Row {
    int orden;
    std::string moneda;
    double cp, dp, ce, de, iva;
  } rows[] = {{1, "UYU", 1500, 0, 0, 0, 10.46}, {2, "USD", 0, 0, 0, 3, 0}, {3, "", 0, 0, 0, 0, 3}, {4, "UYU", 0, 0, 0, 0, 0}};
  for (const Row &r : rows) {
    std::string w = " from Lineas where id=1 and orden=" + std::to_string(r.orden);
    EXPECT_EQ(value("select moneda" + w), r.moneda) << r.orden;
    EXPECT_DOUBLE_EQ(number("select creditopesos" + w), r.cp) << r.orden;
    EXPECT_DOUBLE_EQ(number("select debitopesos" + w), r.dp) << r.orden;
    EXPECT_DOUBLE_EQ(number("select creditoext" + w), r.ce) << r.orden;
    EXPECT_DOUBLE_EQ(number("select debitoext" + w), r.de) << r.orden;
    EXPECT_DOUBLE_EQ(number("select ImporteIva" + w), r.iva) << r.orden;
    EXPECT_EQ(value("select CodigoIva" + w), "22");
    EXPECT_EQ(value("select comentario" + w), "");
    EXPECT_EQ(value("select referencia" + w), "");
  }
}

TEST_P(TsvWriter, AFailingUploadLeavesTheDatabaseAsItWas) {
  store({kSettings, linea(1, 4110, 1, 0, "10", "first"), linea(1, 4120, 1, 0, "20", "first")});

  // The database refuses lines of entry 13.
  if (is_postgres()) {
    // PostgreSQL needs a separate trigger function, while SQLite raises the abort inside the
    // trigger body.
    ejecuto("create function rechazo() returns trigger as $$ begin raise exception 'entry rejected'; end $$ language plpgsql");
    ejecuto("create trigger rechazo before insert on Lineas for each row when (new.id = 13) execute function rechazo()");
  } else {
    ejecuto("create trigger rechazo before insert on Lineas when new.id = 13 begin select raise(abort, 'entry rejected'); end");
  }

  try {
    // This upload overwrites entry 1, adds entry 12 and then reaches the refused entry 13. The
    // counts below show that all three are undone together.
    store({kSettings, linea(1, 4999, 1, 0, "5", "second"), linea(12, 4110, 1, 0, "1"), linea(13, 4110, 1, 0, "1")});
    FAIL() << "the upload should have failed";
  } catch (const std::exception &e) {
    EXPECT_NE(std::string(e.what()).find("entry rejected"), std::string::npos) << e.what();
  }
  EXPECT_EQ(value("select Rut from Cabezal where id=1"), "first");
  EXPECT_EQ(value("select count(*) from Lineas where id=1"), "2");
  EXPECT_EQ(value("select count(*) from Cabezal"), "1");
  EXPECT_EQ(value("select count(*) from Lineas"), "2");

  // The connection is usable afterwards and writes again.
  store({kSettings, linea(12, 4110, 1, 0, "1")});
  EXPECT_EQ(value("select count(*) from Cabezal"), "2");
}

TEST_P(TsvWriter, AnInfiniteAmountFailsTheUploadEvenWhereNoColumnTakesIt) {
  // Another currency and bridge to bridge: neither line writes its amount anywhere.
  for (const std::string &l : {linea(1, 4110, 5120, 7, "1e999"), linea(1, 1, 1, 0, "-1e999")}) {
    // "1e999" overflows a double to infinity. The upload fails with std::range_error even though
    // this line writes its amount nowhere, and the valid entry 2 is not stored either.
    EXPECT_THROW(store({kSettings, linea(2, 4110, 1, 0, "1"), l}), std::range_error) << l;
    EXPECT_EQ(value("select count(*) from Cabezal"), "0") << l;
  }
}

TEST_P(TsvWriter, NoEntriesNoStatements) {
  // Not even a transaction: the query object stays unused.
  store({kSettings, "a,b,c"});
  EXPECT_EQ(value("select count(*) from Cabezal"), "0");
  EXPECT_FALSE(base_.InTransaction());
}

KV_INSTANTIATE_DB_TEST(TsvWriter);

TEST(TesavorinWriterQuoting, OneQuotingForTheStatementsAndTheQueryObject) {
  struct Case {
    std::string in, plain, backslashes;
  } cases[] = {
      {"", "''", "''"},
      {"abc", "'abc'", "'abc'"},
      {"'", "''''", "''''"},
      {"O'Neil ''x'", "'O''Neil ''''x'''", "'O''Neil ''''x'''"},
      {"a\\'b\\", "'a\\''b\\'", "'a\\\\''b\\\\'"},
      {std::string("n\0l", 3), std::string("'n\0l'", 5), std::string("'n\0l'", 5)},
  };
  // The connection is never opened, since StrQuoted here depends only on the driver that is set.
  DBConn sin_conexion;
  TKorQuery q(&sin_conexion);
  for (const Case &c : cases) {
    std::string out = "x=";
    // append_quoted appends to the existing "x=" and returns the whole string.
    EXPECT_EQ(KorQuery::append_quoted(out, c.in), "x=" + c.plain) << c.in;
    std::string b;
    EXPECT_EQ(KorQuery::append_quoted(b, c.in, true), c.backslashes) << c.in;
    q.SetDriver("SQLITE");
    EXPECT_EQ(q.StrQuoted(c.in), c.plain) << c.in;
    q.SetDriver("MYSQL");
    EXPECT_EQ(q.StrQuoted(c.in), c.backslashes) << c.in;
  }
  q.SetDriver("ACCESS");
  // Under ACCESS an empty text is quoted as a single space.
  EXPECT_EQ(q.StrQuoted(""), "' '");
}

TEST(TesavorinWriterNoDatabase, EntriesWithoutAConnectionAreRefused) {
  Unit1::TAsientos a;
  Unit1::leo_asientos_texto("202108", kv::TStringList({kSettings, linea(1, 4110, 1, 0, "1")}).Text(), a);
  DBConn nunca;
  try {
    // The connection was never opened, so storing a parsed entry throws a runtime_error naming
    // that.
    Unit1::salvo_asientos(a, &nunca, nullptr);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("could not be opened"), std::string::npos) << e.what();
  }
  Unit1::TAsientos vacio;
  // With no entries the same unopened connection and null query object give no error, matching
  // NoEntriesNoStatements.
  EXPECT_NO_THROW(Unit1::salvo_asientos(vacio, &nunca, nullptr));
}

}  // namespace
