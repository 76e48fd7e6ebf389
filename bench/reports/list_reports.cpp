// Time of one listing of the reports folder, as GET /api/reports does it.
//
//   bench_list_reports [reports=500] [listings=20] [tables=40]
//
// Fills a fresh folder with `reports` reports, half maintenance runs with
// `tables` results each and half analyses with `tables` tables each, then
// lists it `listings` times and prints the median, the slowest and the size
// of the list as JSON text. The folder is removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reports/report_store.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Only the id depends on `n`, so all maintenance reports of a run weigh nearly the same. The
// figures of a result agree with each other: `i` is added to both sizes and both dead counts, so
// size_before − size_after stays 6291456 and dead_before − dead_after stays 5000 for every table.
json maintenance(int n, int tables) {
  json results = json::array();
  for (int i = 0; i < tables; ++i) {
    results.push_back({{"table", "\"public\".\"t" + std::to_string(i) + "\""}, {"schema", "public"},
                       {"name", "t" + std::to_string(i)}, {"action", "Otimização completa de tabela"},
                       {"outcome", "SUCCESS"}, {"duration_s", 1.5}, {"size_before", 10485760 + i},
                       {"size_after", 4194304 + i}, {"size_before_pretty", "10 MB"}, {"size_after_pretty", "4096 kB"},
                       {"size_saved", 6291456}, {"size_saved_pretty", "6144 kB"}, {"dead_before", 5000 + i},
                       {"dead_after", i}, {"dead_eliminated", 5000}, {"bloat_before", 37.5}, {"bloat_after", 1.2},
                       {"blockers", 0}, {"terminated_pids", nullptr}, {"error_msg", nullptr},
                       {"indexes", json::array({{{"name", "t_pkey"}, {"is_primary", true}, {"is_unique", true},
                                                 {"size_bytes", 8192}, {"size_pretty", "8192 bytes"}}})},
                       {"sessions", json::array()}});
  }
  // The LL suffix makes the product 64-bit; as int it would overflow from 342 tables on. The
  // pretty total is fixed text and matches saved_bytes only at the default of 40 tables (40 × 6 MB
  // = 240 MB).
  return {{"id", "rep_bench_m" + std::to_string(n)}, {"type", "maintenance"}, {"title", "Manutenção — loja"},
          {"dbname", "loja"}, {"mode", "completo"}, {"tables_count", tables}, {"saved_bytes", 6291456LL * tables},
          {"saved_pretty", "240 MB"}, {"db_size_before", "1 GB"}, {"db_size_after", "760 MB"},
          {"outcome", "completed"}, {"results", results}, {"index_optimizations", json::array()}};
}

// Builds two parallel arrays, where an estimate's "table" repeats the qualified_name of its row.
// Each estimate is 12.5 % of the row's 10485760 bytes, which is 1310720.
json analysis(int n, int tables) {
  json rows = json::array();
  json estimates = json::array();
  for (int i = 0; i < tables; ++i) {
    const std::string q = "\"public\".\"t" + std::to_string(i) + "\"";
    rows.push_back({{"schema", "public"}, {"name", "t" + std::to_string(i)}, {"qualified_name", q},
                    {"n_live_tup", 100000}, {"n_dead_tup", 5000 + i}, {"dead_ratio", 4.7}, {"is_large", false},
                    {"size_bytes", 10485760}, {"size_pretty", "10 MB"}, {"last_vacuum", nullptr},
                    {"last_autovacuum", nullptr}});
    estimates.push_back({{"table", q}, {"bloat_pct", 12.5}, {"recoverable_bytes", 1310720},
                         {"recoverable_pretty", "1280 kB"}});
  }
  return {{"id", "rep_bench_a" + std::to_string(n)}, {"type", "analysis"}, {"title", "Análise diagnóstica — loja"},
          {"dbname", "loja"}, {"tables_count", tables}, {"saved_pretty", "50 MB"}, {"db_size_before", "1 GB"},
          {"db_size_after", "1 GB"}, {"outcome", "analyzed"}, {"tables", rows}, {"estimates", estimates},
          {"potential", {{"total_recoverable_pretty", "50 MB"}, {"n_actionable", tables}, {"avg_bloat_pct", 12.5}}}};
}

// A missing argument gives `def`. Text that is not a number reads as 0 and is raised to 1, as are
// negative values, so there is at least one listing and the timings are never empty.
int arg(int argc, char** argv, int i, int def) { return argc > i ? std::max(1, std::atoi(argv[i])) : def; }

}  // namespace

int main(int argc, char** argv) {
  const int reports = arg(argc, argv, 1, 500);
  const int listings = arg(argc, argv, 2, 20);
  const int tables = arg(argc, argv, 3, 40);
  std::string tmpl = (std::filesystem::temp_directory_path() / "limpera-bench-reports.XXXXXX").string();
  // mkdtemp replaces the X's inside `tmpl` itself, so the path is taken from it only after this
  // call.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path folder = tmpl;
  {
    // The inner scope ends the store's life before the folder under it is removed.
    const limpera::reports::ReportStore store(folder / "reports");
    for (int n = 0; n < reports; ++n) {
      // Even numbers give maintenance runs, odd ones analyses: 500 reports make 250 of each, and a
      // single report is a maintenance run.
      if (!store.SaveReport(n % 2 ? analysis(n, tables) : maintenance(n, tables))) return 1;
    }
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < listings; ++i) {
      const auto t0 = Clock::now();
      const json list = store.ListReports();
      // The clock is read before dump(), so turning the list into text is not part of the measured
      // time.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      bytes = list.dump().size();
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this median is the upper of the two middle values: index 10 of 20.
    std::printf("reports=%d tables=%d listings=%d median=%.1f ms max=%.1f ms list=%zu bytes\n", reports, tables,
                listings, ms[ms.size() / 2], ms.back(), bytes);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
