#include "app/run_follower.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace limpera::app {
namespace {

using nlohmann::json;

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::int64_t number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string sessionAction(const std::string& action) {
  if (action == "cancelled") return "comando cancelado";
  if (action == "terminated") return "sessão encerrada";
  if (action == "spared") return "poupada";
  return action;
}

std::string tableDone(const json& r) {
  const std::string outcome = text(r, "outcome");
  std::string line = fmt::format("  {}: {}", text(r, "table"), outcome);
  if (outcome == "SUCCESS") {
    line += fmt::format(" — {} → {} ({} recuperados), mortas {} → {}, {} s", text(r, "size_before_pretty"),
                        text(r, "size_after_pretty"), text(r, "size_saved_pretty"), number(r, "dead_before"),
                        number(r, "dead_after"), text(r, "duration_s"));
  }
  if (auto e = text(r, "error_msg"); !e.empty()) line += " — " + e;
  if (auto why = text(r, "reason"); !why.empty()) line += " — " + why;
  return line;
}

// Counts characters, not bytes, so a line with accents is cut where it shows.
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cutTo(std::string s, std::size_t columns) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (n == columns) return s.substr(0, i);
    ++n;
  }
  return s;
}

}  // namespace

std::optional<std::string> EventLine(const json& e) {
  const std::string type = text(e, "type");
  if (type == "run_started") {
    return fmt::format("Início: banco {} ({}), modo {}, {}", text(e, "dbname"), text(e, "db_size_before"),
                       text(e, "mode"), e.value("reindex", false) ? "com reindex" : "sem reindex");
  }
  if (type == "cycle_started") return fmt::format("Ciclo {}/{}", number(e, "cycle"), number(e, "max_cycles"));
  if (type == "cycle_queued") return fmt::format("  {} tabela(s) na fila", number(e, "count"));
  if (type == "table_started")
    return fmt::format(" Tabela {}/{}: {}", number(e, "index"), number(e, "count"), text(e, "table"));
  if (type == "table_done") {
    auto it = e.find("result");
    return it != e.end() && it->is_object() ? tableDone(*it) : std::string("  tabela concluída");
  }
  if (type == "blocker_session") {
    return fmt::format("  sessão {} ({}, {}, {}): {} — {}", number(e, "pid"), text(e, "user"), text(e, "application"),
                       text(e, "state"), sessionAction(text(e, "action")), text(e, "reason"));
  }
  if (type == "cycle_done") {
    return fmt::format("Ciclo {}: {} de {} tabela(s) com sucesso, {} recuperados", number(e, "cycle"),
                       number(e, "succeeded"), number(e, "total"), text(e, "saved_pretty"));
  }
  if (type == "all_clean" || type == "run_done" || type == "run_cancelled" || type == "reindex_started")
    return text(e, "message");
  if (type == "reindex_table") {
    if (e.value("skipped", false)) return fmt::format(" Índices de {}: pulados — {}", text(e, "table"), text(e, "reason"));
    return fmt::format(" Índices {}/{}: {} ({})", number(e, "index"), number(e, "count"), text(e, "table"),
                       text(e, "size_pretty"));
  }
  if (type == "reindex_table_done")
    return fmt::format("  {}: {}", text(e, "table"), e.value("ok", false) ? "índices reconstruídos" : "falhou");
  if (type == "run_error") return "Erro: " + text(e, "message");
  return std::nullopt;
}

std::string ProgressLine(const RunPosition& at, const std::optional<session::StatementProgress>& p, int columns) {
  std::string line;
  if (!at.cycle.empty()) line += "[" + at.cycle + "] ";
  if (!at.table.empty()) line += fmt::format("tabela {}/{} {}", at.index, at.count, at.table);
  if (p) {
    line += " " + p->operation;
    if (!p->phase.empty()) line += " — " + p->phase;
    if (p->done && p->total) line += fmt::format(" {}/{} {}", *p->done, *p->total, p->unit);
    if (p->percent) {
      constexpr int kBar = 20;
      const int filled = static_cast<int>(std::lround(std::clamp(*p->percent, 0.0, 100.0) * kBar / 100.0));
      line += " [" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(kBar - filled), '-') + fmt::format("] {:.1f}%", *p->percent);
    }
    if (p->etaS) line += fmt::format(" ~{} s", *p->etaS);
  } else if (!at.status.empty()) {
    line += " " + at.status;
  }
  const auto cols = static_cast<std::size_t>(std::max(columns - 1, 10));
  return width(line) > cols ? cutTo(std::move(line), cols) : line;
}

RunFollower::RunFollower(std::FILE* out, bool terminal, int columns)
    : out_(out), terminal_(terminal), columns_(columns) {}

void RunFollower::writeLine(const std::string& line) {
  if (terminal_ && lineShown_) std::fputs("\r\x1b[K", out_);
  lineShown_ = false;
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
}

void RunFollower::Update(const session::RunInfo::Snapshot& run,
                         const std::optional<session::StatementProgress>& progress) {
  // A new run document (the events list shorter than what was read) starts over.
  if (run.EventCount() < seen_) seen_ = 0;
  for (; seen_ < run.EventCount(); ++seen_) {
    const json e = run.EventJSON(seen_);
    const std::string type = text(e, "type");
    if (type == "cycle_started") at_.cycle = fmt::format("Ciclo {}/{}", number(e, "cycle"), number(e, "max_cycles"));
    if (type == "table_started") {
      at_.table = text(e, "table");
      at_.index = static_cast<int>(number(e, "index"));
      at_.count = static_cast<int>(number(e, "count"));
      at_.status.clear();
    }
    if (type == "reindex_table" && !e.value("skipped", false)) {
      at_.table = text(e, "table");
      at_.index = static_cast<int>(number(e, "index"));
      at_.count = static_cast<int>(number(e, "count"));
      at_.status = "REINDEX";
    }
    if (type == "table_status") at_.status = text(e, "message");
    if (type == "table_done" || type == "reindex_table_done") {
      at_.table.clear();
      at_.status.clear();
    }
    if (auto line = EventLine(e)) writeLine(*line);
  }
  if (!terminal_) {
    std::fflush(out_);
    return;
  }
  const std::string line = ProgressLine(at_, progress, columns_);
  std::fputs("\r\x1b[K", out_);
  std::fputs(line.c_str(), out_);
  lineShown_ = !line.empty();
  std::fflush(out_);
}

void RunFollower::Finish() {
  if (terminal_ && lineShown_) std::fputs("\r\x1b[K", out_);
  lineShown_ = false;
  std::fflush(out_);
}

}  // namespace limpera::app
