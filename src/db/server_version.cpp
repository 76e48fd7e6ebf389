#include "db/server_version.h"

#include <fmt/format.h>

namespace limpera::db {

std::string ServerVersionText(int versionNum) {
  if (versionNum >= 100000) return fmt::format("{}.{}", versionNum / 10000, versionNum % 10000);
  return fmt::format("{}.{}", versionNum / 10000, versionNum / 100 % 100);
}

pg::Error UnsupportedServer(int versionNum) {
  return pg::Error{pg::ErrorKind::Unsupported,
                   fmt::format("O servidor é PostgreSQL {}, que o limpera não suporta: é preciso PostgreSQL {} ou mais "
                               "recente.",
                               ServerVersionText(versionNum), kOldestServerVersionNum / 10000),
                   {}};
}

}  // namespace limpera::db
