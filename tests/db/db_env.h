#pragma once
// Shared by the database suites: the cluster and a fresh database per suite.
#include <gtest/gtest.h>

#include <memory>

#include "db/database_manager.h"
#include "support/pg_fixture.h"

namespace limpera::dbtest {

// Suite fixture: one fresh database on the TLS cluster for all tests of the suite.
class DbSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testsupport::TlsServer();
    if (!server) {
      setupError() = server.error();
      return;
    }
    auto db = testsupport::TestDatabase::Create(*server, "limpera_dbtest");
    if (!db) {
      setupError() = db.error();
      return;
    }
    database() = std::move(*db);
  }
  static void TearDownTestSuite() { database().reset(); }

  void SetUp() override { ASSERT_TRUE(database()) << setupError(); }

  static std::unique_ptr<testsupport::TestDatabase>& database() {
    static std::unique_ptr<testsupport::TestDatabase> db;
    return db;
  }
  static std::string& setupError() {
    static std::string e;
    return e;
  }

  // Runs setup SQL; fails the test on error.
  static void Run(std::string_view sql) {
    auto r = database()->Run(sql);
    ASSERT_TRUE(r) << r.error();
  }
  static db::pg::Conn Open() {
    auto c = database()->Open();
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : db::pg::Conn();
  }
  static db::DatabaseManager Manager() { return db::DatabaseManager(database()->Params()); }
};

}  // namespace limpera::dbtest
