#pragma once
// Shared by the database suites: the cluster and a fresh database per suite.
#include <gtest/gtest.h>

#include <memory>

#include "db/database_manager.h"
#include "support/database_suite.h"

namespace limpera::dbtest {

// Suite fixture: one fresh database on the TLS cluster for all tests of the suite.
class DbSuite : public testsupport::DatabaseSuite<"limpera_dbtest"> {
 protected:
  static db::DatabaseManager Manager() { return db::DatabaseManager(database()->Params()); }
};

}  // namespace limpera::dbtest
