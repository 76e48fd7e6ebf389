#pragma once
// Tables as the statistics views describe them, and the quoting that turns
// their names into SQL references.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/estimate_confidence.h"
#include "db/wraparound.h"

namespace limpera::db {

// Wraps the name in double quotes and doubles every double quote inside:
// QuoteIdent("orders") == "\"orders\"". Always quotes, also plain names.
std::string QuoteIdent(std::string_view name);
// QuoteIdent(schema) + "." + QuoteIdent(name): the key naming a table everywhere.
std::string QualifiedName(std::string_view schema, std::string_view name);

// Why a selection lists a table among its candidates.
enum class CandidateReason {
  None,        // not a candidate (the wraparound group)
  DeadTuples,  // above the dead-tuple threshold ("fragmentos"), or every table was asked for
  FreeSpace,   // below it, but a rewrite would give back enough space ("espaço livre")
};

// One vacuum candidate, as one row of the candidate query gives it.
struct TableInfo {
  std::string schema;
  std::string name;
  std::int64_t nLiveTup = 0;   // 0 when unknown
  std::int64_t nDeadTup = 0;   // 0 when unknown
  double deadRatio = 0;        // percent of live + dead, rounded by the server to 2 decimals; 0 when unknown
  bool isLarge = false;        // NLiveTup > 100000
  std::int64_t sizeBytes = 0;  // total: heap, indexes and TOAST
  std::string sizePretty;      // the server's pg_size_pretty text
  std::optional<std::chrono::system_clock::time_point> lastVacuum;
  std::optional<std::chrono::system_clock::time_point> lastAutovacuum;
  std::string qualifiedName;   // db::QualifiedName(Schema, Name)
  StatsFreshness stats;        // what the estimate rests on
  EstimateConfidence confidence;  // ConfidenceOf(stats) when the row was read
  TableAge age;                   // wraparound ages and limits; flagged tables are vacuumed with FREEZE
  CandidateReason candidateReason = CandidateReason::None;
};

// One row of the full user-table list.
struct UserTable {
  std::string schema;
  std::string name;
  std::int64_t sizeBytes = 0;
  std::string sizePretty;
};

// One index of a table.
struct TableIndex {
  std::string name;
  bool isPrimary = false;
  bool isUnique = false;
  std::int64_t sizeBytes = 0;  // the index alone
  std::string sizePretty;
};

// A size in bytes with the server's text for it; {0, ""} when unknown.
struct SizeInfo {
  std::int64_t bytes = 0;
  std::string pretty;
};

// The tables' schemas and names as two parallel arrays, the form a statement
// takes them in (unnest($1::text[], $2::text[])).
struct NameArrays {
  std::vector<std::string> schemas;
  std::vector<std::string> names;
};
NameArrays NameArraysOf(std::span<const TableInfo> tables);

}  // namespace limpera::db
