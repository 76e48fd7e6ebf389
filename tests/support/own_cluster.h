#pragma once
// A PostgreSQL cluster of one test's own (scripts/pg, without TLS), for tests
// that stop, crash and restart the server: the shared clusters every other
// test uses are never touched. Removed when the object goes.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/pg_fixture.h"

namespace limpera::testsupport {

class OwnCluster {
 public:
  // Starts a fresh cluster (a few seconds: initdb and start), from the
  // server binaries in `binDir` when given (another major version), else
  // from Debian's.
  static std::expected<std::unique_ptr<OwnCluster>, std::string> Start(const std::string& binDir = {});
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  const PgServer& server() const { return server_; }

  // Stops the server ("immediate": as a crash; "fast": sessions ended,
  // clean shutdown) and keeps its data; Resume starts it on the same port.
  std::expected<void, std::string> Halt(const std::string& mode);
  std::expected<void, std::string> Resume();

 private:
  OwnCluster() = default;
  std::filesystem::path dir_;
  PgServer server_;
};

}  // namespace limpera::testsupport
