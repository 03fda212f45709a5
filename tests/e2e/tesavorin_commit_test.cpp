// Tesavorin behind lighttpd when the commit of an upload fails: SQLite finds the database locked by
// a reader at COMMIT. The upload answers 500 and stores nothing; once the reader is gone, the same
// upload is stored.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dblayer/DBobj.h"
#include "dblayer/KorQuery.h"
#include "platform/odbc.h"
#include "support/dbfixture.h"
#include "support/lighttpd.h"
#include "support/scratch.h"

namespace {

class TesavorinCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kvtest::create_test_database("sqlite", false, "tsv_commit");
    const std::string dir = kvtest::make_scratch_dir("tesavorin_commit");
    // A short busy timeout, so that the commit gives up waiting for the reader soon.
    const std::string ini = dir + "odbc.ini";
    kvtest::add_raw_data_source(ini, "TESAVORIN", "SQLite3", "Database=" + db_.database + "\nTimeout=300\n");
    server_ = std::make_unique<kvtest::Lighttpd>("tesavorin_commit");
    if (!server_->AddProgram("Tesavorin")) GTEST_SKIP() << "Tesavorin has not been built";
    server_->SetEnv("ODBCINI", ini);
    server_->SetEnv("KV_FALLBACK_DIR", dir);
    server_->Start();
  }
  void TearDown() override {
    server_.reset();
    kvtest::drop_test_database(db_);
  }

  kvtest::HttpResponse upload() {
    kvtest::HttpRequest r;
    r.method = "POST";
    r.url = server_->Url("Tesavorin", "/");
    r.files.push_back({"archivo", "XX2301.csv", "text/plain",
                       "1,2,0,2\r\n5,4110,1,,,,,401,,R401,0,1500,,,,,,,,17/08/2021,30/09/2021\r\n"});
    return kvtest::http_send(r);
  }
  std::string stored() {
    return kvtest::query_value(db_, "select (select count(*) from Cabezal where id = 401) || '/' || "
                                    "(select count(*) from Lineas where id = 401);");
  }

  kvtest::TestDatabase db_;
  std::unique_ptr<kvtest::Lighttpd> server_;
};

TEST_F(TesavorinCommit, AFailedCommitAnswers500AndStoresNothing) {
  DBConn reader;
  ASSERT_TRUE(reader.Connect(db_.params()));
  reader.Component()->Execute("BEGIN");
  TKorQuery lectura(&reader);
  lectura.SQL().Add("select count(*) from Cabezal");
  lectura.SetActive(true);  // the reader's shared lock stays until its unit ends

  kvtest::HttpResponse r = upload();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("locked"), std::string::npos) << r.body;

  lectura.SetActive(false);
  reader.Component()->Execute("COMMIT");
  reader.DeConnect();
  EXPECT_EQ(stored(), "0/0");

  r = upload();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(stored(), "1/1");
}

}  // namespace
