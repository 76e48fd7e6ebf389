/*
 * Turns the figures of one measurement into a verdict with its user texts, and formats durations.
 * A restricted measurement is settled first, then the warning conditions, then the attention ones,
 * and safe is what remains. Within a tier the first condition that holds supplies the sentence, so
 * the user reads a single reason.
 */
#include "db/activity_level.h"

#include <fmt/format.h>

namespace limpera::db {

void ClassifyActivityLevel(ActivityLevel& a) {
  // Hidden sessions make the figures too low, so zeros prove nothing; tested after the thresholds,
  // such a measurement could end as safe.
  if (a.restricted) {
    a.level = "unknown";
    a.label = "Sem permissão";
    a.message =
        "Permissões insuficientes: o usuário da conexão não enxerga o estado das outras sessões no pg_stat_activity "
        "(state/xact ocultos — não é possível afirmar que é seguro). Conecte com um superusuário ou conceda pg_monitor "
        "(ou pg_read_all_stats) ao usuário do limpera, ou reinicie a análise com um usuário com acesso.";
    return;
  }
  if (a.maxConnections < 1) a.maxConnections = 100;
  // Truncated, not rounded: 269 of 300 connections give 89 and stay below the warning's 90, while
  // 270 reach it.
  const int usePct = static_cast<int>(static_cast<double>(a.totalConns) * 100.0 / static_cast<double>(a.maxConnections));

  const char* warning = nullptr;
  // An aborted transaction also counts in idleInTx; here one is enough, while open idle ones need
  // 20.
  if (a.idleInTxAborted >= 1) {
    warning = "Há transações abandonadas no banco — evite a manutenção.";
  } else if (a.blockedConns >= 1) {
    warning = "Há conexões esperando liberação no banco — evite a manutenção.";
  } else if (a.xidLockConns >= 1) {
    warning = "Há transações paradas segurando o banco — risco de travar.";
  } else if (a.longestXactSec >= 120) {
    warning = "Transação aberta há muito tempo — risco de travar.";
  } else if (a.longestQuerySec >= 120) {
    warning = "Há uma consulta rodando há muito tempo — a manutenção pode ficar bloqueada.";
  } else if (a.idleInTx >= 20) {
    warning = "Há muitas transações abertas no banco — risco de travar.";
  } else if (usePct >= 90) {
    warning = "O banco está no limite de conexões — a manutenção precisa de conexões livres.";
  }
  if (warning) {
    a.level = "warning";
    a.label = "Não execute agora";
    a.message = fmt::format(
        "Alto risco de travamento/demora. {} Operações de manutenção com lock exclusivo para manutenção, podem congelar "
        "o banco, congelar outros sistemas e ERPs conectados ou demorar excessivamente para rodar.",
        warning);
    return;
  }

  const char* attention = nullptr;
  // Ages of 120 s and more have already returned, so this tier covers transactions of 30 to 119 s
  // and statements of 60 to 119 s.
  if (a.longestXactSec >= 30 || a.longestQuerySec >= 60) {
    attention = "Existe atividade de longa duração no banco — a manutenção pode demorar.";
  } else if (a.idleInTx >= 5) {
    attention = "Há várias transações abertas no banco — a manutenção pode demorar.";
  } else if (usePct >= 75) {
    attention = "O banco está com muitas conexões em uso — a manutenção pode demorar.";
  }
  if (attention) {
    a.level = "attention";
    a.label = "Atenção";
    a.message = fmt::format("{} Execute com cautela (modo rápido) e em horário de menor uso, se possível.", attention);
    return;
  }

  a.level = "safe";
  a.label = "Banco livre";
  a.message = "Atividade baixa: não foram detectadas transações longas nem contenção. Pode executar a manutenção.";
}

std::string HumanDur(int seconds) {
  // Minutes are the largest unit: 3725 becomes "62m5s".
  if (seconds < 60) return fmt::format("{}s", seconds);
  const int m = seconds / 60, s = seconds % 60;
  if (s == 0) return fmt::format("{}m", m);
  return fmt::format("{}m{}s", m, s);
}

}  // namespace limpera::db
