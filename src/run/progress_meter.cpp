#include "run/progress_meter.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace limpera::run {
namespace {

// The phases the server's progress views name (VACUUM, VACUUM FULL,
// CLUSTER and REPACK, ANALYZE, CREATE INDEX and REINDEX), and the build steps of a
// B-tree.
const std::map<std::string_view, std::string_view>& phaseWords() {
  static const std::map<std::string_view, std::string_view> words = {
      {"initializing", "iniciando"},
      {"scanning heap", "varrendo a tabela"},
      {"vacuuming indexes", "limpando os índices"},
      {"vacuuming heap", "limpando a tabela"},
      {"cleaning up indexes", "finalizando os índices"},
      {"truncating heap", "truncando a tabela"},
      {"performing final cleanup", "limpeza final"},
      {"seq scanning heap", "lendo a tabela"},
      {"index scanning heap", "lendo a tabela pelo índice"},
      {"sorting tuples", "ordenando as linhas"},
      {"writing new heap", "gravando a nova tabela"},
      {"swapping relation files", "trocando os arquivos da tabela"},
      // REPACK (CONCURRENTLY): the changes made during the copy, and the wait
      // for the lock of the swap.
      {"catch-up", "aplicando as alterações feitas durante a cópia"},
      {"rebuilding index", "reconstruindo os índices"},
      {"acquiring sample rows", "coletando amostra de linhas"},
      {"acquiring inherited sample rows", "coletando amostra das tabelas filhas"},
      {"computing statistics", "calculando estatísticas"},
      {"computing extended statistics", "calculando estatísticas estendidas"},
      {"finalizing analyze", "finalizando a análise"},
      {"waiting for writers before build", "aguardando escritas antes da construção"},
      {"building index", "construindo o índice"},
      {"waiting for writers before validation", "aguardando escritas antes da validação"},
      {"index validation: scanning index", "validação: lendo o índice"},
      {"index validation: sorting tuples", "validação: ordenando as linhas"},
      {"index validation: scanning table", "validação: lendo a tabela"},
      {"waiting for old snapshots", "aguardando snapshots antigos"},
      {"waiting for readers before marking dead", "aguardando leituras antes de marcar o índice antigo"},
      {"waiting for readers before dropping", "aguardando leituras antes de remover o índice antigo"},
      // B-tree build steps, after "building index: ".
      {"scanning table", "lendo a tabela"},
      {"sorting live tuples", "ordenando as linhas vivas"},
      {"sorting dead tuples", "ordenando as linhas mortas"},
      {"loading tuples in tree", "carregando as linhas na árvore"},
  };
  return words;
}

std::string wordsFor(std::string_view phase) {
  const auto& words = phaseWords();
  if (auto it = words.find(phase); it != words.end()) return std::string(it->second);
  return std::string(phase);
}

// The trailing colon and space matter: a plain "building index" does not match and is looked up
// whole, while "building index: scanning table" is split and becomes "construindo o índice: lendo
// a tabela".
constexpr std::string_view kBuilding = "building index: ";
constexpr std::size_t kMaxSamples = 1024;

double secondsBetween(ProgressMeter::Clock::time_point a, ProgressMeter::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

std::string PhaseText(std::string_view serverPhase) {
  if (serverPhase.empty()) return "em andamento";
  if (serverPhase.starts_with(kBuilding))
    return wordsFor("building index") + ": " + wordsFor(serverPhase.substr(kBuilding.size()));
  return wordsFor(serverPhase);
}

std::string_view UnitText(db::ProgressUnit unit) {
  switch (unit) {
    case db::ProgressUnit::Blocks: return "blocos";
    case db::ProgressUnit::Tuples: return "linhas";
    case db::ProgressUnit::Indexes: return "índices";
    case db::ProgressUnit::Lockers: return "sessões";
    case db::ProgressUnit::Tables: return "tabelas";
    case db::ProgressUnit::None: break;
  }
  return "";
}

// An empty key matches no row, because a key built in Read holds at least its two line breaks. The
// next reading therefore always opens a new phase.
void ProgressMeter::Reset() {
  phaseKey_.clear();
  total_.reset();
  samples_.clear();
}

std::optional<std::int64_t> ProgressMeter::etaSeconds(std::int64_t done, std::int64_t total) const {
  // Comparing two halves needs a reading strictly between the first and the last.
  if (samples_.size() < 3) return std::nullopt;
  const auto& [t0, d0] = samples_.front();
  const auto& [t1, d1] = samples_.back();
  const double span = secondsBetween(t0, t1);
  // A count that stood still or went backwards gives no usable rate, and zero would end up as the
  // divisor below.
  if (span < std::chrono::duration<double>(kSteadyAfter).count() || d1 <= d0) return std::nullopt;
  // With readings of 100, 300 and 500 at 0, 2 and 4 seconds, the rate is 400 / 4 = 100 per second
  // and both halves agree; for a total of 1500 the 1000 left give 10 seconds.
  const double rate = static_cast<double>(d1 - d0) / span;
  // The two halves of the phase so far, split at the first reading at or
  // past its middle, must go at about the same pace.
  const auto mid = std::find_if(samples_.begin(), samples_.end(),
                                [&](const auto& s) { return secondsBetween(t0, s.first) >= span / 2; });
  // When the first reading past the middle is also the last, the second half has no length and its
  // rate would divide by zero. Readings at 0, 1 and 5 seconds end here, as only the one at 5 is
  // past 2.5.
  if (mid == samples_.begin() || mid == samples_.end() || mid->first >= t1) return std::nullopt;
  const double early = static_cast<double>(mid->second - d0) / secondsBetween(t0, mid->first);
  const double late = static_cast<double>(d1 - mid->second) / secondsBetween(mid->first, t1);
  // An early rate of 100 accepts late rates from 50 to 200, both included.
  if (early <= 0 || late <= 0 || late < early / 2 || late > early * 2) return std::nullopt;
  // A count that has overtaken its total leaves zero, not a negative time.
  const double left = static_cast<double>(std::max<std::int64_t>(total - done, 0));
  // Rounded up, so zero appears only when nothing is left: 0.2 seconds shows as 1.
  return static_cast<std::int64_t>(std::ceil(left / rate));
}

session::StatementProgress ProgressMeter::Read(std::string_view table, const db::ProgressRow& row,
                                               Clock::time_point now) {
  session::StatementProgress p;
  p.table = std::string(table);
  p.operation = row.command;
  p.serverPhase = row.phase;
  p.phase = PhaseText(row.phase);
  p.unit = std::string(UnitText(row.unit));
  p.done = row.done;
  p.total = row.total;

  // Line breaks keep the three parts apart in the key. The total is compared separately as an
  // optional, so one that appears, disappears or changes also restarts the samples.
  const std::string key = row.command + '\n' + row.phase + '\n' + p.unit;
  if (key != phaseKey_ || row.total != total_) {
    phaseKey_ = key;
    total_ = row.total;
    samples_.clear();
  }
  // Without a count there is nothing to sample; the record still carries the phase, and its
  // percentage and time left stay unset.
  if (!row.done) return p;
  if (samples_.size() >= kMaxSamples) {
    // Every other reading goes; the first stays, so the rate still spans the phase.
    std::vector<std::pair<Clock::time_point, std::int64_t>> kept;
    // 1024 readings shrink to the 512 at even positions. The newest is among those dropped, but
    // the reading appended right after takes its place as the last.
    for (std::size_t i = 0; i < samples_.size(); i += 2) kept.push_back(samples_[i]);
    samples_ = std::move(kept);
  }
  samples_.emplace_back(now, *row.done);

  if (row.total && *row.total > 0) {
    const double pct = static_cast<double>(*row.done) * 100.0 / static_cast<double>(*row.total);
    // Scaling by ten around the round keeps one decimal: 1 of 3 gives 33.3. The clamp holds a
    // count beyond its total at 100.
    p.percent = std::round(std::clamp(pct, 0.0, 100.0) * 10.0) / 10.0;
    p.etaS = etaSeconds(*row.done, *row.total);
  }
  return p;
}

ProgressFeed::ProgressFeed(std::shared_ptr<session::AppState> state) : state_(std::move(state)) {}

void ProgressFeed::SetTable(std::string qualifiedName) {
  std::lock_guard lock(mu_);
  table_ = std::move(qualifiedName);
  meter_.Reset();
}

// The record is a local, so it stays valid after the lock is released. With no row it stays empty,
// and that empty value is what clears the session's progress.
void ProgressFeed::Hear(const std::optional<db::ProgressRow>& row, ProgressMeter::Clock::time_point now) {
  std::optional<session::StatementProgress> record;
  {
    std::lock_guard lock(mu_);
    if (row) record = meter_.Read(table_, *row, now);
    else meter_.Reset();
  }
  if (state_) state_->SetProgress(std::move(record));
}

vacuum::ProgressFn ListenTo(std::shared_ptr<ProgressFeed> feed) {
  return [feed = std::move(feed)](const std::optional<db::ProgressRow>& row) {
    if (feed) feed->Hear(row);
  };
}

}  // namespace limpera::run
