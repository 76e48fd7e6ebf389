// The log lines of one run event: [text, style] pairs, style "" (muted),
// "ok", "err", "cycle" or "session …". Pure.
import { num, str } from "../dom.js";
import { fmtDecimal, fmtSize, sessionText } from "../format.js";

// `live` adds what only the live handler writes; `cancelReason` is why the
// run last reported a cancellation ("user", "blocked"), for its summary.
export function eventLines(type, ev, live, cancelReason) {
  const r = ev.result && typeof ev.result === "object" ? ev.result : null;
  switch (type) {
    case "run_started":
      return [["Início da manutenção — " + str(ev.dbname) + " (modo " + str(ev.mode) +
        (ev.never_terminate === true ? " · nunca encerrar sessões" : "") + ")", "cycle"],
        ["Tamanho da base antes: " + fmtSize(ev.db_size_before_bytes, ev.db_size_before, ""), ""]];
    case "cycle_started":
      return [["── Ciclo " + str(ev.cycle) + " ──", "cycle"]];
    case "cycle_queued":
      return [[str(ev.count) + " tabela(s) acima do limiar neste ciclo.", ""]];
    case "tables_skipped":
      return (Array.isArray(ev.tables) ? ev.tables : []).filter((t) => t && typeof t === "object")
        .map((t) => ["↷ pulada " + str(t.table) + " (" + str(t.reason) + ")", ""]);
    case "table_started":
      return [["▶ " + str(ev.table) + " (" + str(ev.index) + "/" + str(ev.count) + ")", ""]];
    case "table_done": {
      if (!r) return [];
      const outcome = str(r.outcome);
      if (outcome === "SUCCESS") {
        const lines = [["✓ " + str(r.table) + " · " + fmtDecimal(r.duration_s) + "s · " +
          fmtSize(r.size_before, r.size_before_pretty) + " → " + fmtSize(r.size_after, r.size_after_pretty) +
          " · economia " + fmtSize(r.size_saved, r.size_saved_pretty, "0 B") +
          (str(r.statement) ? " · " + str(r.statement) : ""), "ok"]];
        if (live && num(r.blockers) !== 0) lines.push(["   " + str(r.blockers) + " contenção(ões) detectada(s)", ""]);
        return lines;
      }
      if (outcome === "CANCELLED") return [["✕ " + str(r.table) + " cancelado", "err"]];
      if (outcome === "SKIPPED") return [["↷ pulada " + str(r.table) + " (" + str(r.skip_reason) + ")", ""]];
      if (outcome === "BLOCKED") {
        return [["⏸ " + str(r.table) + " bloqueada por outra sessão" +
          (ev.deferred === true ? " — nova tentativa no fim do ciclo" : ""), "err"]];
      }
      return [["✕ " + str(r.table) + " falhou: " + (str(r.error_msg) || "erro"), "err"]];
    }
    case "cycle_done":
      return [["Ciclo " + str(ev.cycle) + ": " + str(ev.succeeded) + "/" + str(ev.total) + " ok · economia " +
        fmtSize(ev.saved_bytes, ev.saved_pretty, "0 B"), "cycle"]];
    case "all_clean":
    case "run_done":
      return [["✓ " + str(ev.message), "ok"]];
    case "run_cancelled":
      return [["■ " + str(ev.message), "err"]];
    case "run_error":
      return [["✕ " + str(ev.message), "err"]];
    case "run_summary": {
      // A report that could not be written is said so, cancelled or not.
      const notSaved = ev.report_error ? [["✕ " + str(ev.report_error), "err"]] : [];
      if (ev.outcome === "failed") {
        return [["Manutenção interrompida por falha: " + str(ev.tables_processed) + " tabela(s) processada(s) · economia parcial " +
          fmtSize(ev.saved_bytes, ev.saved_pretty, "0 B"), "err"]].concat(notSaved);
      }
      if (ev.cancelled === true) {
        // Only the user's own cancel is called so; the monitor's gave its reason in run_cancelled.
        const head = cancelReason === "blocked" ? "Manutenção interrompida: " : "Manutenção cancelada pelo usuário: ";
        return [[head + str(ev.tables_processed) + " tabela(s) processada(s) · economia parcial " +
          fmtSize(ev.saved_bytes, ev.saved_pretty, "0 B"), "err"]].concat(notSaved);
      }
      return [["Concluído: " + str(ev.tables_processed) + " tabela(s) · economia total " +
        fmtSize(ev.saved_bytes, ev.saved_pretty, "0 B"), "ok"],
        ["Base: " + fmtSize(ev.db_size_before_bytes, ev.db_size_before) + " → " +
          fmtSize(ev.db_size_after_bytes, ev.db_size_after), "ok"]].concat(notSaved);
    }
    case "reindex_started":
      return [["── Otimização de índices ──", "cycle"]];
    case "reindex_table":
      if (ev.skipped === true && str(ev.reason) === "índices recriados pela otimização completa") {
        return [["✓ " + str(ev.table) + ": índices já recriados pela otimização completa", ""]];
      }
      if (ev.skipped === true) return [["↷ pulada " + str(ev.table) + " (" + str(ev.reason) + ")", ""]];
      return [["▶ " + str(ev.table), ""]];
    case "reindex_table_done":
      return ev.ok === true ? [["   ✓ ok — " + str(ev.table), "ok"]] : [["   ✕ falhou — " + str(ev.table), "err"]];
    case "reindex_done":
      return [["✓ Índices otimizados.", "ok"]];
    case "blocker_session":
      return [["⚑ " + sessionText(ev), "session " + (str(ev.action) === "spared" ? "spared" : "signalled")]];
    default:
      return [];
  }
}
