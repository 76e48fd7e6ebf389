// What the confirmation before a run says: a function of the page's state
// and of the run asked for, so that every fact it states is the one the run
// will act on. The dialog is a list of sections and of choices; a new fact
// is one more entry in SECTIONS, a new choice one more in CHOICES.
//
// `s`: the page's state (the store); `run`: { kind: "maintenance" |
// "table" | "analyze" | "freeze", table (the qualified name of a one-table
// run), tables (the names a freeze acts on), choices ({ key: bool }) }.
import { fmtBytes, fmtCount, fmtPct } from "../format.js";

const MAY_TERMINATE = "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
  "sem escritas podem ter a consulta cancelada e depois a sessão encerrada.";
const CANCEL_ONLY = "Durante a manutenção, leitores que bloquearem uma tabela e transações ociosas há mais de 30 s " +
  "sem escritas podem ter a consulta cancelada; nenhuma sessão será encerrada.";

// What the monitor never does, whatever is chosen.
const NEVER = "Transações preparadas nunca são tocadas, e o autovacuum contra wraparound nunca é interrompido.";
// Writers, as the choice of idle writers leaves them: a session whose
// statement writes, or whose transaction has written while it still runs a
// statement, is never signalled; an idle transaction with pending writes
// only when the user chose so, and then its writes are rolled back.
const WRITERS_SPARED = "Sessões com escrita em andamento e transações com escritas pendentes nunca são sinalizadas: " +
  "uma tabela que elas segurem por mais de 10 s fica para o fim do ciclo e, se continuar presa, fica bloqueada " +
  "(não mantida); a reconstrução de índices espera por elas. " + NEVER;
const IDLE_WRITERS_ENDED = "Sessões com escrita em andamento nunca são sinalizadas. Transações ociosas há mais de 30 s " +
  "com escritas pendentes também podem ser encerradas: as escritas que elas ainda não confirmaram são desfeitas. " + NEVER;
const IDLE_WRITERS_CANCEL_ONLY = "Sessões com escrita em andamento nunca são sinalizadas. Transações ociosas há mais de 30 s " +
  "com escritas pendentes também podem ter a consulta cancelada; como nenhuma sessão é encerrada, suas escritas " +
  "pendentes ficam. " + NEVER;

// How many table names the dialog lists before it says how many more.
const NAMES_SHOWN = 6;

const TITLES = {
  maintenance: "Executar manutenção",
  table: "Otimizar tabela",
  analyze: "Atualizar estatísticas da tabela",
  freeze: "Congelar tabelas em risco de wraparound",
};

// Whether the run rewrites its tables (VACUUM FULL): a maintenance or a
// one-table run in the full mode.
function rewrites(s, run) {
  return (run.kind === "maintenance" || run.kind === "table") && s.runOptions.mode !== "quick";
}

// The analysis's records of the tables the run acts on, as far as the page
// knows them: the candidates for a maintenance, the table for a one-table run.
function tablesOf(s, run) {
  const all = Array.isArray(s.wsTables) ? s.wsTables : [];
  if (run.kind === "maintenance") return all;
  const names = run.kind === "freeze" ? run.tables || [] : [run.table];
  const known = new Map(all.map((t) => [String(t.qualified_name), t]));
  const group = s.wsWraparound && Array.isArray(s.wsWraparound.tables) ? s.wsWraparound.tables : [];
  for (const t of group) if (!known.has(String(t.qualified_name))) known.set(String(t.qualified_name), t);
  return names.map((n) => known.get(n) || { qualified_name: n });
}

function namesText(tables) {
  const names = tables.map((t) => String(t.qualified_name));
  const more = names.length - NAMES_SHOWN;
  return names.slice(0, NAMES_SHOWN).join(", ") + (more > 0 ? " e mais " + fmtCount(more) : "");
}

// A verdict of risk, or one that could not be judged, is said first.
function activityRisk(s) {
  const a = s.activityData;
  if (!a || (a.level !== "warning" && a.level !== "unknown")) return null;
  return {
    id: "run-confirm-risk", kind: "danger",
    text: a.message + " A manutenção pode travar/demorar (ou o risco não pôde ser avaliado) agora. " +
      "Deseja continuar mesmo assim?",
  };
}

// The statement each table gets, and what it holds while it runs.
function statement(s, run) {
  let text;
  if (run.kind === "analyze") {
    text = "ANALYZE da tabela: lê uma amostra e atualiza as estatísticas; leituras e escritas continuam.";
  } else if (run.kind === "freeze") {
    text = "VACUUM (FREEZE, ANALYZE) de cada tabela, uma passagem, sem otimização de índices: não reescreve a tabela " +
      "nem a bloqueia para leituras e escritas.";
  } else if (rewrites(s, run)) {
    const online = onlineSplit(tablesOf(s, run));
    text = online && s.runOptions.onlineRewrite ? onlineText(online)
      : online ? "Modo completo: VACUUM FULL ANALYZE reescreve cada tabela e seus índices sob lock exclusivo " +
        "(ACCESS EXCLUSIVE) — enquanto uma tabela é reescrita, nenhuma outra sessão lê ou escreve nela. A reescrita " +
        "online (REPACK CONCURRENTLY) não foi pedida: ela faria transações com snapshot anterior lerem a tabela vazia."
      : "Modo completo: VACUUM FULL ANALYZE reescreve cada tabela e seus índices sob lock exclusivo " +
        "(ACCESS EXCLUSIVE) — enquanto uma tabela é reescrita, nenhuma outra sessão lê ou escreve nela.";
  } else {
    text = "Modo rápido: VACUUM ANALYZE de cada tabela, sem lock exclusivo — leituras e escritas continuam; " +
      "o espaço liberado fica para reuso dentro da tabela, o arquivo não encolhe.";
  }
  return { id: "run-confirm-statement", kind: rewrites(s, run) ? "warn" : "text", text };
}

// On a server that rewrites online (19 and later) each candidate says
// whether it will be: { online: [names], offline: [{name, reason}] }, or
// null when none says (an older server).
function onlineSplit(list) {
  const said = list.filter((t) => typeof t.online_rewrite === "boolean");
  if (said.length === 0) return null;
  return {
    online: said.filter((t) => t.online_rewrite).map((t) => String(t.qualified_name)),
    offline: said.filter((t) => !t.online_rewrite)
      .map((t) => ({ name: String(t.qualified_name), reason: String(t.online_rewrite_reason || "") })),
  };
}

function onlineText({ online, offline }) {
  const parts = ["Modo completo:"];
  if (online.length > 0) {
    parts.push("reescrita online, REPACK (CONCURRENTLY), de " + fmtCount(online.length) + " tabela(s) (" +
      namesText(online.map((n) => ({ qualified_name: n }))) + "): leituras e escritas continuam durante a cópia, " +
      "sem lock exclusivo; só a troca final dos arquivos o pede, por no máximo 200 ms a cada tentativa. " +
      "Transações com snapshot anterior à troca (REPEATABLE READ, SERIALIZABLE, cursores, pg_dump) passam a ler a " +
      "tabela vazia, sem erro: a tabela é reescrita offline enquanto alguma sessão tiver snapshot aberto, mas as que " +
      "começarem durante a cópia não são vistas.");
  }
  if (offline.length > 0) {
    const shown = offline.slice(0, NAMES_SHOWN).map((t) => t.name + (t.reason ? " (" + t.reason + ")" : ""));
    const more = offline.length - shown.length;
    parts.push((online.length > 0 ? "Reescrita" : "reescrita") + " offline, VACUUM FULL, de " + fmtCount(offline.length) + " tabela(s): " + shown.join(", ") +
      (more > 0 ? " e mais " + fmtCount(more) : "") + " — cada uma fica sob lock exclusivo (ACCESS EXCLUSIVE) " +
      "durante toda a reescrita, sem leituras nem escritas de outras sessões.");
  }
  return parts.join(" ");
}

// In quick mode, the candidates listed only for their free space: a plain
// VACUUM cannot give that space back, so the quick run leaves them out.
function freeSpace(s, run) {
  if (run.kind !== "maintenance" || s.runOptions.mode !== "quick") return null;
  const p = s.wsPotential;
  if (!p || !p.quick_note) return null;
  const n = Number(p.n_free_space);
  const count = Number.isFinite(n) && n > 0 ? " (" + fmtCount(n) + " tabela(s), " + fmtBytes(p.free_space_bytes) + ")" : "";
  return { id: "run-confirm-free-space", kind: "warn", text: String(p.quick_note) + count };
}

// Who holds back the cleanup horizon: the dead rows they still can see stay,
// whatever the run does.
function horizon(s, run) {
  if (run.kind === "freeze") return null;
  const h = s.wsHorizon;
  const holders = h && Array.isArray(h.holders) ? h.holders.filter((x) => x && typeof x === "object") : [];
  if (!h || (!h.summary && holders.length === 0)) return null;
  const who = holders.slice(0, 3).map((x) => String(x.kind_text || x.kind || "") +
    (typeof x.pid === "number" ? " " + x.pid : x.name ? " " + String(x.name) : "")).join(", ");
  const more = holders.length > 3 ? " e mais " + fmtCount(holders.length - 3) : "";
  const held = typeof h.dead_rows_held === "number" && h.dead_rows_held > 0
    ? "Até " + fmtCount(h.dead_rows_held) + " linhas mortas não serão removidas por esta execução."
    : "As linhas mortas que eles ainda podem ver não serão removidas por esta execução.";
  return {
    id: "run-confirm-horizon", kind: "warn",
    text: "Retém o horizonte de limpeza: " + (who ? who + more : "não identificado") + "." +
      (h.summary ? " " + String(h.summary) : "") + " " + held,
  };
}

// Which tables, and for a maintenance how the list is made again each cycle.
function tables(s, run) {
  const list = tablesOf(s, run);
  if (run.kind !== "maintenance") {
    return run.kind === "freeze" ? { id: "run-confirm-tables", kind: "text", text: fmtCount(list.length) +
      " tabela(s): " + namesText(list) + "." } : null;
  }
  const o = s.runOptions;
  const head = list.length === 0 ? "Nenhuma tabela acima do limiar agora"
    : fmtCount(list.length) + " tabela(s) acima do limiar agora: " + namesText(list);
  return {
    id: "run-confirm-tables", kind: "text",
    text: head + ". Até " + o.maxCycles + " ciclo(s): a cada ciclo as tabelas acima de " + fmtPct(Number(o.threshold)) +
      " e " + fmtCount(Number(o.minDead)) + " fragmentos são escolhidas de novo.",
  };
}

// The index phase, when the run has one.
function indexPhase(s, run) {
  if (run.kind === "analyze" || run.kind === "freeze") return null;
  if (!s.runOptions.reindex) return { id: "run-confirm-indexes", kind: "text", text: "Sem otimização de índices." };
  const scope = run.kind === "table" ? "os índices desta tabela"
    : s.runOptions.reindexAll ? "todos os índices: os de todas as tabelas do banco"
    : "só os índices das tabelas com algum índice cujo inchaço estimado passa do limiar";
  return {
    id: "run-confirm-indexes", kind: "text",
    text: "Depois: REINDEX TABLE CONCURRENTLY reconstrói " + scope + ", sem bloquear leituras e escritas; " +
      "uma tabela com escrita em andamento é pulada.",
  };
}

// A rewrite makes a copy of the table and its indexes before it drops the
// old files: the largest of them says how much free disk the run needs.
function diskRoom(s, run) {
  if (!rewrites(s, run)) return null;
  const list = tablesOf(s, run).filter((t) => typeof t.size_bytes === "number");
  if (list.length === 0) return null;
  const largest = list.reduce((a, b) => (b.size_bytes > a.size_bytes ? b : a));
  return {
    id: "run-confirm-disk", kind: "text",
    text: "Espaço em disco: a reescrita precisa de espaço livre para uma cópia da maior tabela com seus índices — " +
      fmtBytes(largest.size_bytes) + " (" + String(largest.qualified_name) + ").",
  };
}

// Who the run's monitor may signal, as the choice below says.
function signals(s, run) {
  return {
    id: "run-confirm-text", kind: "text",
    text: run.choices.neverTerminate === true ? CANCEL_ONLY : MAY_TERMINATE,
  };
}

// What becomes of the sessions that write; amber when the run may roll
// back someone's pending writes.
function writers(s, run) {
  if (run.choices.terminateIdleWriters !== true) return { id: "run-confirm-writers", kind: "muted", text: WRITERS_SPARED };
  if (run.choices.neverTerminate === true) return { id: "run-confirm-writers", kind: "muted", text: IDLE_WRITERS_CANCEL_ONLY };
  return { id: "run-confirm-writers", kind: "warn", text: IDLE_WRITERS_ENDED };
}

export const SECTIONS = [activityRisk, statement, freeSpace, tables, horizon, indexPhase, diskRoom, signals, writers];

// The choices the dialog offers, each a check box whose value travels with
// the answer; every one is off until the user ticks it.
export const CHOICES = [
  { key: "neverTerminate", id: "run-confirm-never", label: "nunca encerrar sessões" },
  { key: "terminateIdleWriters", id: "run-confirm-idle-writers",
    label: "encerrar também transações ociosas com escritas pendentes" },
];

// { title, target, sections: [{ id, kind, text }], choices: [{ key, id, label, checked }] }
export function runPlan(s, run) {
  return {
    title: TITLES[run.kind] || TITLES.maintenance,
    target: run.kind === "maintenance" ? "" : run.kind === "freeze" ? "" : String(run.table || ""),
    sections: SECTIONS.map((f) => f(s, run)).filter(Boolean),
    choices: CHOICES.map((c) => ({ ...c, checked: run.choices[c.key] === true })),
  };
}
