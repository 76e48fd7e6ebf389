// What `limpera run` says on standard error about each event and about the
// statement in progress.
#include "app/run_follower.h"

#include <gtest/gtest.h>

namespace limpera::app {
namespace {

using nlohmann::json;

TEST(EventLine, SaysWhatHappened) {
  struct Case {
    json event;
    std::optional<std::string> line;
  } cases[] = {
      {{{"type", "run_started"}, {"dbname", "shop"}, {"db_size_before", "12 MB"}, {"mode", "rápido"}, {"reindex", false}},
       "Início: banco shop (12 MB), modo rápido, sem reindex"},
      {{{"type", "cycle_started"}, {"cycle", 2}, {"max_cycles", 10}}, "Ciclo 2/10"},
      {{{"type", "table_started"}, {"table", "\"public\".\"t\""}, {"index", 1}, {"count", 3}},
       " Tabela 1/3: \"public\".\"t\""},
      {{{"type", "table_done"},
        {"result",
         {{"table", "\"public\".\"t\""}, {"outcome", "SUCCESS"}, {"size_before_pretty", "8 MB"},
          {"size_after_pretty", "4 MB"}, {"size_saved_pretty", "4 MB"}, {"dead_before", 100}, {"dead_after", 0},
          {"duration_s", 1.5}, {"error_msg", nullptr}}}},
       "  \"public\".\"t\": SUCCESS — 8 MB → 4 MB (4 MB recuperados), mortas 100 → 0, 1.5 s"},
      {{{"type", "table_done"}, {"result", {{"table", "t"}, {"outcome", "ERROR"}, {"error_msg", "permission denied"}}}},
       "  t: ERROR — permission denied"},
      {{{"type", "table_done"}, {"result", {{"table", "t"}, {"outcome", "SKIPPED"}, {"reason", "sem permissão"}}}},
       "  t: SKIPPED — sem permissão"},
      {{{"type", "blocker_session"}, {"pid", 42}, {"user", "app"}, {"application", "psql"}, {"state", "active"},
        {"action", "spared"}, {"reason", "escrevendo"}},
       "  sessão 42 (app, psql, active): poupada — escrevendo"},
      {{{"type", "run_cancelled"}, {"message", "Operação cancelada pelo usuário."}}, "Operação cancelada pelo usuário."},
      {{{"type", "run_error"}, {"message", "Servidor indisponível."}}, "Erro: Servidor indisponível."},
      {{{"type", "reindex_table"}, {"table", "t"}, {"skipped", true}, {"reason", "operação em andamento na tabela"}},
       " Índices de t: pulados — operação em andamento na tabela"},
      // Events that only move the progress line leave no line of their own.
      {{{"type", "table_status"}, {"message", "Processando..."}}, std::nullopt},
      {{{"type", "run_summary"}, {"report_id", "rep_x"}}, std::nullopt},
      {{{"type", "an_event_of_a_later_engine"}}, std::nullopt},
      // Fields of the wrong kind do not stop the line.
      {{{"type", "cycle_started"}, {"cycle", "x"}, {"max_cycles", nullptr}}, "Ciclo 0/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventLine(c.event), c.line) << c.event.dump();
}

TEST(ProgressLine, ShowsTableStatementAndBarWithinTheWidth) {
  const RunPosition at{.cycle = "Ciclo 1/10", .table = "\"public\".\"orders\"", .index = 2, .count = 5, .status = ""};
  session::StatementProgress p;
  p.operation = "VACUUM FULL";
  p.phase = "reconstruindo os índices";
  p.unit = "índices";
  p.done = 1;
  p.total = 4;
  p.percent = 25.0;
  p.etaS = 12;
  EXPECT_EQ(ProgressLine(at, p, 200),
            "[Ciclo 1/10] tabela 2/5 \"public\".\"orders\" VACUUM FULL — reconstruindo os índices 1/4 índices "
            "[#####---------------] 25.0% ~12 s");
  // No reading yet: the monitor's status stands in.
  RunPosition waiting = at;
  waiting.status = "Aguardando liberação de bloqueios... (1.5s)";
  EXPECT_EQ(ProgressLine(waiting, std::nullopt, 200),
            "[Ciclo 1/10] tabela 2/5 \"public\".\"orders\" Aguardando liberação de bloqueios... (1.5s)");
  // Cut to the terminal, counting characters, not bytes.
  const std::string narrow = ProgressLine(at, p, 60);
  std::size_t chars = 0;
  for (unsigned char ch : narrow) chars += (ch & 0xC0) != 0x80;
  EXPECT_EQ(chars, 59u) << narrow;
  EXPECT_TRUE(narrow.starts_with("[Ciclo 1/10] tabela 2/5")) << narrow;
}

}  // namespace
}  // namespace limpera::app
