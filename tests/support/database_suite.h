#pragma once
// A suite fixture holding one fresh database on the TLS cluster for all tests
// of the suite (each test binary runs one test per process under CTest, so
// the database is per process). The template argument is the database name's
// prefix; a failed set-up fails every test with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "db/pg_conn.h"
#include "support/pg_fixture.h"

namespace limpera::testsupport {

template <std::size_t N>
struct NamePrefix {
  char text[N];
  constexpr NamePrefix(const char (&s)[N]) { std::copy_n(s, N, text); }
};

template <NamePrefix Prefix>
class DatabaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = TlsServer();
    if (!server) {
      SetupError() = server.error();
      return;
    }
    auto db = TestDatabase::Create(*server, Prefix.text);
    if (!db) {
      SetupError() = db.error();
      return;
    }
    database() = std::move(*db);
  }
  static void TearDownTestSuite() { database().reset(); }

  void SetUp() override { ASSERT_TRUE(database()) << SetupError(); }

  static std::unique_ptr<TestDatabase>& database() {
    static std::unique_ptr<TestDatabase> db;
    return db;
  }
  static std::string& SetupError() {
    static std::string e;
    return e;
  }

  // Runs setup SQL in a session of its own; fails the test on error.
  static void Run(std::string_view sql) {
    auto r = database()->Run(sql);
    ASSERT_TRUE(r) << r.error();
  }
  // A new session on the suite's database (empty, with a test failure, when it cannot open).
  static db::pg::Conn Open() {
    auto c = database()->Open();
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : db::pg::Conn();
  }
};

}  // namespace limpera::testsupport
