// The page's module graph, read from its files (no browser): views import
// only the store, the DOM and format helpers, the components and the
// controller; only the controller and the modules it drives talk to the
// server or write the store; no import circle anywhere; every name
// imported is exported where it is imported from.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = normalize(join(dirname(fileURLToPath(import.meta.url)), "../../frontend/js"));

function moduleFiles(dir = ROOT) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? moduleFiles(join(dir, e.name)) : e.name.endsWith(".js") ? [join(dir, e.name)] : []);
}

// Comments and string contents out, so that an import written in a comment
// or a text is not taken for one (the quotes stay, emptied).
function code(text) {
  return text
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/(^|[^:\\])\/\/.*$/gm, "$1");
}

// { imports: [{ from, names: [...] | "*" }], exports: Set, writesStore, callsApi }
export function parseModule(text) {
  const src = code(text);
  const imports = [];
  const importRe = /^\s*import\s+(?:([\w$]+)\s*,?\s*)?(?:\{([^}]*)\}|\*\s+as\s+[\w$]+)?\s*(?:from\s*)?["']([^"']+)["']/gm;
  for (const m of src.matchAll(importRe)) {
    const names = m[2] !== undefined
      ? m[2].split(",").map((n) => n.trim().split(/\s+as\s+/)[0]).filter(Boolean)
      : /\*\s+as/.test(m[0]) ? "*" : [];
    imports.push({ from: m[3], names });
  }
  const exports = new Set();
  for (const m of src.matchAll(/^\s*export\s+(?:async\s+)?(?:function\*?|class|const|let|var)\s+([\w$]+)/gm)) exports.add(m[1]);
  for (const m of src.matchAll(/^\s*export\s*\{([^}]*)\}/gm)) {
    for (const n of m[1].split(",")) {
      const parts = n.trim().split(/\s+as\s+/);
      if (parts[0]) exports.add(parts[1] || parts[0]);
    }
  }
  return {
    imports,
    exports,
    // `store.field = …`, `store.field.set(…)` style writes and patches.
    writesStore: /\bstore\.[\w$]+\s*=[^=]|\bstore\.(patch|say)\(|\bstore\.[\w$]+\.(set|push|delete|clear|splice)\(/.test(src),
    callsApi: imports.some((i) => /(^|\/)api\.js$/.test(i.from)),
  };
}

// The module graph of `files` ({ path: text }), paths relative to the root.
export function graphOf(files) {
  const graph = new Map();
  for (const [path, text] of Object.entries(files)) graph.set(path, { path, ...parseModule(text) });
  for (const node of graph.values()) {
    node.edges = node.imports.map((i) => ({
      ...i, target: normalize(join(dirname(node.path), i.from)).replace(/\\/g, "/"),
    }));
  }
  return graph;
}

// Every import circle as a list of paths (first repeated at the end); none: [].
export function circles(graph) {
  const found = [];
  const state = new Map();  // path → "open" | "done"
  const stack = [];
  const visit = (path) => {
    state.set(path, "open");
    stack.push(path);
    for (const e of graph.get(path)?.edges || []) {
      if (!graph.has(e.target)) continue;
      if (state.get(e.target) === "open") found.push([...stack.slice(stack.indexOf(e.target)), e.target]);
      else if (!state.has(e.target)) visit(e.target);
    }
    stack.pop();
    state.set(path, "done");
  };
  for (const path of [...graph.keys()].sort()) if (!state.has(path)) visit(path);
  return found;
}

const isView = (p) => p.startsWith("views/");
const VIEW_MAY_IMPORT = (target) => ["store.js", "dom.js", "format.js", "actions.js"].includes(target) ||
  target.startsWith("components/");
// The controller and the two modules that fold what the server says into the store.
const STORE_WRITERS = new Set(["actions.js", "poll.js", "run-events.js"]);

// The rules of the page's shape, broken ones as text (none: []).
export function faults(graph) {
  const out = [];
  for (const node of graph.values()) {
    for (const e of node.edges) {
      if (!graph.has(e.target)) {
        out.push(`${node.path} imports ${e.from}, which does not exist`);
        continue;
      }
      if (Array.isArray(e.names)) {
        for (const n of e.names) {
          if (!graph.get(e.target).exports.has(n)) out.push(`${node.path} imports ${n} from ${e.target}, which does not export it`);
        }
      }
      if (isView(node.path) && !VIEW_MAY_IMPORT(e.target)) out.push(`view ${node.path} imports ${e.target}`);
      if (node.path.startsWith("components/") && (isView(e.target) || e.target === "actions.js" || e.target === "store.js")) {
        out.push(`component ${node.path} imports ${e.target}`);
      }
    }
    if (node.callsApi && node.path !== "actions.js") out.push(`${node.path} talks to the server`);
    if (node.writesStore && !STORE_WRITERS.has(node.path) && node.path !== "store.js") out.push(`${node.path} writes the store`);
  }
  for (const c of circles(graph)) out.push("import circle: " + c.join(" → "));
  return out;
}

test("the page's modules keep the shape: views apart, one controller, no circle", () => {
  const files = Object.fromEntries(moduleFiles().map((f) => [relative(ROOT, f).replace(/\\/g, "/"), readFileSync(f, "utf8")]));
  assert.ok(Object.keys(files).length > 20, "the page's modules were found under " + ROOT);
  assert.ok(Object.keys(files).some(isView), "views were found");
  assert.deepEqual(faults(graphOf(files)), []);
});

test("the rules catch each kind of fault they are there for", () => {
  const ok = {
    "store.js": "export const store = {};",
    "dom.js": "export const $ = 1;",
    "format.js": "export function fmt() {}",
    "api.js": "export function api() {}",
    "actions.js": 'import { store } from "./store.js";\nimport { api } from "./api.js";\nexport function go() { store.x = 1; }',
    "components/row.js": 'import { $ } from "../dom.js";\nexport function row() {}',
    "views/a.js": 'import { store } from "../store.js";\nimport * as actions from "../actions.js";\nimport { row } from "../components/row.js";',
    "views/b.js": 'import { fmt } from "../format.js";\n// import { x } from "./a.js";\nconst t = "import { y } from \'./a.js\'";',
  };
  assert.deepEqual(faults(graphOf(ok)), [], "a page of the right shape");
  const cases = [
    { what: "a view imports a view", change: { "views/b.js": 'import { store } from "../store.js";\nimport "./a.js";' },
      want: ["view views/b.js imports views/a.js"] },
    { what: "a view talks to the server", change: { "views/b.js": 'import { api } from "../api.js";' },
      want: ["view views/b.js imports api.js", "views/b.js talks to the server"] },
    { what: "a view writes the store", change: { "views/b.js": 'import { store } from "../store.js";\nstore.activeView = "x";' },
      want: ["views/b.js writes the store"] },
    { what: "a view patches the store", change: { "views/b.js": 'import { store } from "../store.js";\nstore.patch("runLog", 0);' },
      want: ["views/b.js writes the store"] },
    { what: "a view changes a collection of the store in place",
      change: { "views/b.js": 'import { store } from "../store.js";\nstore.rowStatuses.set("t", {});' },
      want: ["views/b.js writes the store"] },
    { what: "a component reads the store", change: { "components/row.js": 'import { store } from "../store.js";\nexport function row() {}' },
      want: ["component components/row.js imports store.js"] },
    { what: "a circle through the controller",
      change: { "format.js": 'import { go } from "./actions.js";\nexport function fmt() {}',
        "actions.js": 'import { fmt } from "./format.js";\nexport function go() {}' },
      want: ["import circle: actions.js → format.js → actions.js"] },
    { what: "a name the module does not export", change: { "views/b.js": 'import { fmt, nothing } from "../format.js";' },
      want: ["views/b.js imports nothing from format.js, which does not export it"] },
    { what: "a module that does not exist", change: { "views/b.js": 'import { x } from "../gone.js";' },
      want: ["views/b.js imports ../gone.js, which does not exist"] },
  ];
  for (const c of cases) assert.deepEqual(faults(graphOf({ ...ok, ...c.change })), c.want, c.what);
});
