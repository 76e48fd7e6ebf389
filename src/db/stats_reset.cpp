#include "db/stats_reset.h"

#include <fmt/format.h>

#include "fmtutil/fmtutil.h"

namespace limpera::db {

bool CountersReset(const CountersState& s) { return s.tablesCounted > 0 && !s.anyMaintained; }

std::string CountersResetMessage(const CountersState& s, bool measurable) {
  if (!CountersReset(s)) return {};
  const std::string since = s.serverStartedAt ? " (servidor iniciado em " + fmtutil::ISODate(*s.serverStartedAt) + ")" : "";
  return fmt::format(
      "As estatísticas do servidor não registram VACUUM nem ANALYZE de nenhuma das {} tabelas com linhas{}: "
      "foram zeradas (uma queda do servidor, pg_stat_reset) ou nunca coletadas. As linhas mortas aparecem como 0 "
      "até um ANALYZE de cada tabela{}.",
      s.tablesCounted, since, measurable ? " ou uma medição exata (pgstattuple)" : "");
}

}  // namespace limpera::db
