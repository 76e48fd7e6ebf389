// The native window, black box: the real executable with no option on a
// real X server (Xvfb), the page driven through the window's test control
// channel, every request travelling the window's custom scheme.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/pg_fixture.h"
#include "window_process.h"

namespace limpera::testsupport {
namespace {

using namespace std::chrono;
using nlohmann::json;

std::filesystem::path artifactsDir() {
  const char* dir = std::getenv("LIMPERA_ARTIFACTS");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "limpera-artifacts";
}

// JSON text of a string, usable as a JavaScript literal.
std::string js(const std::string& s) { return json(s).dump(); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = XServer::Start();
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x);
  }

  // Starts the window and waits until the page has loaded and read the
  // session state (the version appears in it).
  std::unique_ptr<WindowProcess> startWindow() {
    auto w = WindowProcess::Start(x_->Display());
    if (!w) {
      ADD_FAILURE() << w.error();
      return nullptr;
    }
    auto& p = *w;
    if (!p->WaitEvent("load-finished", 60s)) {
      ADD_FAILURE() << "the page never finished loading; stderr:\n" << p->Stderr();
      return nullptr;
    }
    if (!p->WaitUntil("return (document.querySelector('#app-version')?.textContent || '').includes('1.5.2');", 30s)) {
      ADD_FAILURE() << "the page did not read /api/state; stderr:\n" << p->Stderr();
      return nullptr;
    }
    return std::move(p);
  }

  std::unique_ptr<XServer> x_;
};

// Logs in through the form, as a user would, and opens `db`'s workspace.
void logInAndOpen(WindowProcess& w, const TestDatabase& db) {
  const std::string fill =
      "const f = document.querySelector('#connect-form');"
      "const set = (n, v) => { const i = f.querySelector(`[name=\"${n}\"]`); i.value = v;"
      " i.dispatchEvent(new Event('input', {bubbles: true})); };"
      "set('host', " + js(db.server().host) + "); set('port', " + js(std::to_string(db.server().port)) + ");"
      "set('user', " + js(db.server().user) + "); set('password', " + js(db.server().password) + ");"
      "document.querySelector('#btn-connect').click(); return true;";
  ASSERT_TRUE(w.WaitUntil("return !!document.querySelector('#view-connect') && "
                          "document.querySelector('#view-connect').offsetParent !== null;",
                          20s));
  auto filled = w.Eval(fill);
  ASSERT_TRUE(filled) << filled.error();

  // The database list shows the test database; open it.
  const std::string card = "[...document.querySelectorAll('.db-card .db-name')].find(e => e.textContent === " +
                           js(db.name()) + ")";
  ASSERT_TRUE(w.WaitUntil("return !!" + card + ";", 30s)) << w.Stderr();
  auto clicked = w.Eval(card + ".click(); return true;");
  ASSERT_TRUE(clicked) << clicked.error();
  ASSERT_TRUE(w.WaitUntil("const v = document.querySelector('#view-workspace');"
                          "return v.offsetParent !== null && !document.querySelector('#tables-list .spinner') &&"
                          " /tabela\\(s\\)$/.test(document.querySelector('#tables-count-label').textContent);",
                          60s));
}

// Every table name of the list whole (nothing cut or hidden in its cell),
// as "name@width" of those that are not; "" when all are.
const std::string kCutNames =
    "const out = [];"
    "for (const tr of document.querySelectorAll('#tables-list tr[data-qn]')) {"
    "  for (const el of [tr.querySelector('td.obj'), tr.querySelector('.obj-text')])"
    "    if (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5)"
    "      out.push(tr.dataset.qn + '@' + innerWidth);"
    "}"
    "return out.join(' | ');";

TEST_F(WindowTest, LogsInOpensADatabaseAndTheShutdownButtonEndsWithStatusZero) {
  auto server = TlsServer();
  ASSERT_TRUE(server) << server.error();
  auto db = TestDatabase::Create(*server, "limpera_window");
  ASSERT_TRUE(db) << db.error();
  // Names a DBA met: two that differ only at their end, an accent, mixed case.
  ASSERT_TRUE((*db)->Run("CREATE TABLE window_orders (id int PRIMARY KEY, note text);"
                         "INSERT INTO window_orders SELECT g, 'n' FROM generate_series(1, 500) g;"
                         "DELETE FROM window_orders WHERE id % 2 = 0;"
                         "CREATE SCHEMA medicoes_historicas; CREATE SCHEMA \"Financeiro\";"
                         "CREATE TABLE medicoes_historicas.medicoes_2025 (id int); CREATE TABLE medicoes_historicas.medicoes_2026 (id int);"
                         "CREATE TABLE \"Financeiro\".\"Recuperável_contas_a_receber\" (id int);"
                         "CREATE TABLE \"ClientesVIP\" (id int);"
                         "INSERT INTO medicoes_historicas.medicoes_2025 SELECT generate_series(1, 400);"
                         "INSERT INTO medicoes_historicas.medicoes_2026 SELECT generate_series(1, 400);"
                         "INSERT INTO \"Financeiro\".\"Recuperável_contas_a_receber\" SELECT generate_series(1, 400);"
                         "INSERT INTO \"ClientesVIP\" SELECT generate_series(1, 400);"
                         "DELETE FROM medicoes_historicas.medicoes_2025 WHERE id <= 200;"
                         "DELETE FROM medicoes_historicas.medicoes_2026 WHERE id <= 200;"
                         "DELETE FROM \"Financeiro\".\"Recuperável_contas_a_receber\" WHERE id <= 200;"
                         "DELETE FROM \"ClientesVIP\" WHERE id <= 200;"));

  auto w = startWindow();
  ASSERT_TRUE(w);

  // The page came from the custom scheme, with its token written into it.
  auto origin = w->Eval("return location.origin + ' ' + (typeof window.LIMPERA_TOKEN) + ' ' + document.title;");
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(*origin, js("limpera://limpera.invalid string limpera — Manutenção PostgreSQL"));

  // No TCP listener at all in window mode.
  EXPECT_TRUE(ListeningTcpInodes(w->Pid()).empty());

  logInAndOpen(*w, **db);
  auto listed = w->Eval("return [...document.querySelectorAll('#tables-list .obj-name')].map(e => e.textContent);");
  ASSERT_TRUE(listed) << listed.error();
  for (const char* name : {"window_orders", "medicoes_2025", "medicoes_2026", "Recuperável_contas_a_receber", "ClientesVIP"})
    EXPECT_NE(listed->find(name), std::string::npos) << name << " in " << *listed;

  EXPECT_TRUE(x_->Screenshot(artifactsDir() / "window-workspace.png"));
  // This engine's fonts and layout, not the test browser's: every heading of
  // the table list and each row's ▶ fit whole in the 1260 px window, and
  // every name shows whole, there and at the window's smallest size.
  auto cut = w->Eval(
      "const cut = e => e.scrollWidth > e.clientWidth + 0.5;"
      "const out = [];"
      "for (const b of document.querySelectorAll('.data-grid thead .th-sort'))"
      "  if (b.offsetParent !== null && cut(b)) out.push(b.textContent + ' ' + b.scrollWidth + '>' + b.clientWidth);"
      "for (const td of document.querySelectorAll('#tables-list tr td:last-child'))"
      "  if (cut(td)) out.push(td.textContent + ' ' + td.scrollWidth + '>' + td.clientWidth);"
      "return out.join(' | ');");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(*cut, js("")) << "cut in the window";
  auto names = w->Eval(kCutNames);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, js("")) << "names cut at the window's first size";
  ASSERT_TRUE(w->Resize(960, 680));
  ASSERT_TRUE(w->WaitUntil("return innerWidth <= 960;", 10s)) << "the window did not take its smallest size";
  ASSERT_TRUE(w->Eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;"));
  names = w->Eval(kCutNames);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, js("")) << "names cut at the window's smallest size";
  EXPECT_TRUE(x_->Screenshot(artifactsDir() / "window-workspace-960x680.png"));
  EXPECT_TRUE(ListeningTcpInodes(w->Pid()).empty());

  // The shutdown button asks in the page's own dialog; "Encerrar" ends the program.
  auto shut = w->Eval("document.querySelector('#btn-shutdown').click(); return true;");
  ASSERT_TRUE(shut) << shut.error();
  ASSERT_TRUE(w->WaitUntil("return document.querySelector('#ask').open === true;", 10s));
  ASSERT_TRUE(w->Eval("document.querySelector('#ask-yes').click(); return true;"));
  EXPECT_EQ(w->WaitExit(30s), std::optional<int>(0)) << w->Stderr();
}

// Closing the window while a run goes on asks first, in the page's own
// dialog: "Continuar a manutenção" keeps the window and the run; "Fechar e
// cancelar" ends the program, and the run's statement with it.
TEST_F(WindowTest, ClosingTheWindowDuringARunAsksFirst) {
  auto server = TlsServer();
  ASSERT_TRUE(server) << server.error();
  auto db = TestDatabase::Create(*server, "limpera_window_run");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->Run("CREATE TABLE held (id int PRIMARY KEY, note text);"
                         "INSERT INTO held SELECT g, 'n' FROM generate_series(1, 2000) g;"
                         "DELETE FROM held WHERE id % 2 = 0;"));
  // A writer holds the table: the run's VACUUM FULL waits for it (writers are
  // never signalled), long enough to be closed on.
  auto writer = (*db)->Open();
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->Exec("BEGIN"));
  ASSERT_TRUE(writer->Exec("UPDATE held SET note = 'w' WHERE id = 1"));

  auto w = startWindow();
  ASSERT_TRUE(w);
  logInAndOpen(*w, **db);
  ASSERT_TRUE(w->Eval("document.querySelector('#btn-run').click(); return true;"));
  ASSERT_TRUE(w->WaitUntil("return document.querySelector('#run-confirm').open === true;", 10s));
  ASSERT_TRUE(w->Eval("document.querySelector('#run-confirm-run').click(); return true;"));
  ASSERT_TRUE(w->WaitUntil("return document.querySelector('#run-current').textContent.startsWith('Aguardando');", 30s))
      << w->Stderr();

  const std::string asking = "return document.querySelector('#ask').open === true;";
  ASSERT_TRUE(w->RequestClose());
  ASSERT_TRUE(w->WaitUntil(asking, 10s)) << "the close button did not ask";
  auto asked = w->Eval("return [document.querySelector('#ask-title').textContent, document.querySelector('#ask-text')"
                       ".textContent, document.querySelector('#ask-yes').textContent, document.querySelector('#ask-no')"
                       ".textContent].join(' | ');");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, js("Fechar o limpera | Deseja realmente fechar o limpera? Uma manutenção está em andamento em " +
                       (*db)->name() + ": encerrar o limpera a cancela (a tabela em andamento fica como estava antes "
                       "dela). | Fechar e cancelar | Continuar a manutenção"));
  EXPECT_TRUE(x_->Screenshot(artifactsDir() / "window-close-during-run.png"));
  EXPECT_EQ(w->WaitExit(1s), std::nullopt) << "the window closed without an answer";

  // "Continuar a manutenção": the window and the run go on.
  ASSERT_TRUE(w->Eval("document.querySelector('#ask-no').click(); return true;"));
  EXPECT_EQ(w->WaitExit(1s), std::nullopt);
  auto running = w->Eval("const r = await fetch('/api/state', {headers: {'X-Auth-Token': window.LIMPERA_TOKEN}});"
                         " return (await r.json()).running;");
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(*running, "true");

  // "Fechar e cancelar": the program ends with status 0 and leaves no statement behind.
  ASSERT_TRUE(w->RequestClose());
  ASSERT_TRUE(w->WaitUntil(asking, 10s));
  ASSERT_TRUE(w->Eval("document.querySelector('#ask-yes').click(); return true;"));
  EXPECT_EQ(w->WaitExit(30s), std::optional<int>(0)) << w->Stderr();
  auto watcher = (*db)->Open();
  ASSERT_TRUE(watcher) << watcher.error();
  std::string left = "?";
  for (int i = 0; i < 50 && left != "0"; ++i) {
    auto r = watcher->Exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND query ILIKE 'VACUUM%' AND pid <> pg_backend_pid()");
    ASSERT_TRUE(r) << r.error().message;
    left = r->Value<std::string>(0, 0).value_or("?");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "0") << "the run's VACUUM is still on the server";
  ASSERT_TRUE(writer->Exec("ROLLBACK"));
}

TEST_F(WindowTest, TheWindowIsTheApplicationsAndClosingItEndsWithStatusZero) {
  auto w = startWindow();
  ASSERT_TRUE(w);
  const std::string title = "limpera v1.5.2 — Manutenção PostgreSQL";
  const std::string info = x_->Query("xwininfo -name '" + title + "'");
  EXPECT_NE(info.find("Width: 1260"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 860"), std::string::npos) << info;
  const auto idAt = info.find("Window id: ");
  ASSERT_NE(idAt, std::string::npos) << info;
  const std::string id = info.substr(idAt + 11, info.find(' ', idAt + 11) - (idAt + 11));
  const std::string props = x_->Query("xprop -id " + id + " WM_CLASS _NET_WM_NAME WM_NORMAL_HINTS WM_HINTS");
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"" + title + "\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"limpera\""), std::string::npos) << props;
  EXPECT_NE(props.find("program specified minimum size: 960 by 680"), std::string::npos) << props;
  EXPECT_EQ(props.find("program specified maximum size"), std::string::npos) << props;  // resizable
  // The application icon was given to the window (its pixmap is in the hints).
  EXPECT_NE(props.find("bitmap id # to use for icon"), std::string::npos) << props;

  ASSERT_TRUE(w->RequestClose());
  EXPECT_EQ(w->WaitExit(30s), std::optional<int>(0)) << w->Stderr();
}

// What travels the scheme: method, headers and body in; status, headers
// and body out, streamed replies included.
TEST_F(WindowTest, TheSchemeCarriesRequestsAndRepliesWhole) {
  auto w = startWindow();
  ASSERT_TRUE(w);
  struct Case {
    std::string name;
    std::string script;  // resolves to the text compared
    std::string want;
  };
  const std::string token = "window.LIMPERA_TOKEN";
  const std::vector<Case> cases = {
      {"unknown path", "return (await fetch('/no/such/file')).status;", "404"},
      {"API without the token", "return (await fetch('/api/meta')).status;", "401"},
      {"API with the token header",
       "const r = await fetch('/api/meta', {headers: {'X-Auth-Token': " + token +
           "}}); return r.status + ' ' + r.headers.get('content-type').split(';')[0] + ' ' + (await r.json()).version;",
       "\"200 application/json 1.5.2\""},
      // The reply depends on what the body said, so it arrived whole.
      {"POST body reaches the handler (bad port)",
       "const r = await fetch('/api/connect', {method: 'POST', headers: {'X-Auth-Token': " + token +
           ", 'Content-Type': 'application/json'}, body: JSON.stringify({host: '127.0.0.1', port: 99999, user: 'x'})});"
           " return r.status + ' ' + (await r.json()).error;",
       js("200 Porta inválida.")},
      {"POST body reaches the handler (blank user)",
       "const r = await fetch('/api/connect', {method: 'POST', headers: {'X-Auth-Token': " + token +
           ", 'Content-Type': 'application/json'}, body: JSON.stringify({host: '127.0.0.1', port: 5432, user: '  '})});"
           " return r.status + ' ' + (await r.json()).error;",
       js("200 Informe o usuário.")},
      {"streamed reply arrives while it is open",
       "const c = new AbortController(); const r = await fetch('/api/events?t=' + encodeURIComponent(" + token +
           "), {signal: c.signal}); const rd = r.body.getReader(); const {value} = await rd.read();"
           " c.abort(); return r.status + ' ' + new TextDecoder().decode(value);",
       js("200 retry: 2000\n\n")},
  };
  for (const auto& c : cases) {
    auto got = w->Eval(c.script);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

int openPipes(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("pipe:", 0) == 0) ++n;
  }
  return n;
}

// Streams the page abandons (a reload) end on the program's side too: the
// pipe each one was using is closed, nothing piles up.
TEST_F(WindowTest, StreamsAPageAbandonsAreClosedBehindIt) {
  auto started = WindowProcess::Start(x_->Display(), {{"LIMPERA_TEST_PING_MS", "100"}});
  ASSERT_TRUE(started) << started.error();
  auto& w = *started;
  ASSERT_TRUE(w->WaitEvent("load-finished", 60s)) << w->Stderr();
  std::this_thread::sleep_for(1s);
  const int before = openPipes(w->Pid());

  auto opened = w->Eval(
      "window.held = []; for (let i = 0; i < 5; i++) { const r = await fetch('/api/events?t=' +"
      " encodeURIComponent(window.LIMPERA_TOKEN)); const rd = r.body.getReader(); await rd.read();"
      " window.held.push(rd); } return window.held.length;");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(*opened, "5");
  EXPECT_GE(openPipes(w->Pid()), before + 5);  // one pipe per open stream

  ASSERT_TRUE(w->Eval("setTimeout(() => location.reload(), 10); return true;"));
  ASSERT_TRUE(w->WaitEvent("load-finished", 60s));
  int after = openPipes(w->Pid());
  for (int i = 0; i < 50 && after > before; ++i) {
    std::this_thread::sleep_for(100ms);
    after = openPipes(w->Pid());
  }
  EXPECT_LE(after, before);
}

// Addresses outside the app go to the desktop's opener (a recorder here),
// never into the window; only web and mail addresses are handed over.
TEST_F(WindowTest, LinksOutsideTheAppGoToTheOpenerNotIntoTheWindow) {
  const auto dir = std::filesystem::temp_directory_path() / ("limpera-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "opened";
  const auto opener = dir / "opener";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

  auto started = WindowProcess::Start(x_->Display(), {{"LIMPERA_TEST_OPENER", opener.string()}});
  ASSERT_TRUE(started) << started.error();
  auto& w = *started;
  ASSERT_TRUE(w->WaitEvent("load-finished", 60s)) << w->Stderr();

  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"page navigates itself", "location.href = 'http://127.0.0.1:8/docs';"},
      {"link opens a new window", "window.open('https://127.0.0.1:8/new', '_blank');"},
      {"file address", "location.href = 'file:///etc/passwd';"},
  };
  for (const auto& c : cases) {
    auto r = w->Eval(c.script + " await new Promise(r => setTimeout(r, 700)); return location.origin;");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, js("limpera://limpera.invalid")) << c.name;
  }
  // The opener runs detached; give it a moment to write.
  std::string opened;
  for (int i = 0; i < 50 && opened.find("/new") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(log);
    opened.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(opened, "http://127.0.0.1:8/docs\nhttps://127.0.0.1:8/new\n") << w->Stderr();
  std::filesystem::remove_all(dir);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "Exportar CSV" on a stored report saves the file in the user's download
// folder (or the home folder when none is named), a second export takes a
// new name, a name the page makes up cannot leave the folder or hide the
// file, and other data: addresses are still refused.
TEST_F(WindowTest, TheReportExportIsSavedInTheDownloadFolderUnderANameOfItsOwn) {
  const std::string id = "rep_20250505_050505_c5c5c5";
  const json report = {
      {"id", id}, {"type", "maintenance"}, {"outcome", "completed"}, {"title", "Manutenção — loja"},
      {"dbname", "loja"}, {"created_at", "2025-05-05T05:05:05Z"}, {"tables_count", 2}, {"saved_pretty", "1 MB"},
      {"db_size_before", "9 MB"}, {"db_size_after", "8 MB"}, {"index_optimizations", json::array()},
      {"results",
       {{{"schema", "vendas"}, {"name", "a,b"}, {"action", "Otimização de tabela"}, {"outcome", "SUCCESS"},
         {"duration_s", 1.5}, {"size_before", 2000}, {"size_after", 500}, {"size_saved", 1500},
         {"dead_before", 40}, {"dead_after", 0}},
        {{"schema", "public"}, {"name", "=soma"}, {"action", "Otimização de tabela"}, {"outcome", "SUCCESS"},
         {"duration_s", 0}, {"size_before", 10}, {"size_after", 10}, {"size_saved", 0}, {"dead_before", 1},
         {"dead_after", 1}}}}};
  // Written out by hand: byte order mark, header, the comma quoted, the
  // formula defused, CRLF line ends.
  const std::string csv =
      "\xEF\xBB\xBF"
      "esquema,tabela,ação,resultado,duração_s,antes_bytes,depois_bytes,liberado_bytes,fragmentos_antes,"
      "fragmentos_depois\r\n"
      "vendas,\"a,b\",Otimização de tabela,SUCCESS,1.5,2000,500,1500,40,0\r\n"
      "public,\"'=soma\",Otimização de tabela,SUCCESS,0,10,10,0,1,1\r\n";

  struct Case {
    std::string name;
    std::string userDirs;            // user-dirs.dirs under XDG_CONFIG_HOME; empty: none
    std::string folder;              // where the files land, under HOME
  };
  const std::vector<Case> cases = {
      {"download folder named (and not made yet)", "XDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n", "Baixados"},
      {"no download folder named: the home folder", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() / ("limpera-export-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    const auto home = dir / "home";
    const auto config = dir / "config";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(config);
    if (!c.userDirs.empty()) std::ofstream(config / "user-dirs.dirs") << c.userDirs;
    const auto folder = c.folder.empty() ? home : home / c.folder;

    auto started = WindowProcess::Start(x_->Display(), {{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});
    ASSERT_TRUE(started) << started.error();
    auto& w = *started;
    ASSERT_TRUE(w->WaitEvent("load-finished", 60s)) << w->Stderr();
    ASSERT_TRUE(w->WaitUntil("return typeof window.exportFinished === 'function';", 30s)) << w->Stderr();
    std::filesystem::create_directories(w->Home() / "limpera" / "reports");
    std::ofstream(w->Home() / "limpera" / "reports" / (id + ".json")) << report.dump();

    // What the window told the page, as well as what the page showed.
    auto hooked = w->Eval(
        "window.told = []; const f = window.exportFinished;"
        "window.exportFinished = (...a) => { window.told.push(a); f(...a); }; return typeof f;");
    ASSERT_TRUE(hooked) << hooked.error();
    ASSERT_EQ(*hooked, js("function"));
    ASSERT_TRUE(w->Eval("document.querySelector('.nav-tab[data-nav=\"reports\"]').click(); return true;"));
    const std::string item = "document.querySelector('#reports-list .report-item[data-id=\"" + id + "\"]')";
    ASSERT_TRUE(w->WaitUntil("return !!" + item + ";", 30s)) << w->Stderr();
    ASSERT_TRUE(w->Eval(item + ".click(); return true;"));
    ASSERT_TRUE(w->WaitUntil("return !!document.querySelector('#btn-report-csv');", 30s));
    if (c.folder == "Baixados") {
      // The trend's database choice, drawn by this engine: light text on the
      // page's dark box, not the toolkit's light box (WCAG contrast ≥ 4.5).
      auto contrast = w->Eval(
          "const lum = (c) => { const [r, g, b] = c.match(/[\\d.]+/g).slice(0, 3).map((v) => { const x = v / 255;"
          " return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };"
          "const s = getComputedStyle(document.querySelector('#trend-db'));"
          "const [a, b] = [lum(s.color), lum(s.backgroundColor)].sort((x, y) => y - x);"
          "return Math.round((a + 0.05) / (b + 0.05) * 10) / 10 + ' ' + s.backgroundColor;");
      ASSERT_TRUE(contrast) << contrast.error();
      const auto text = json::parse(*contrast).get<std::string>();
      EXPECT_GE(std::stod(text.substr(0, text.find(' '))), 4.5) << text;
      EXPECT_NE(text.find("rgb(13, 19, 28)"), std::string::npos) << "the page's inset colour: " << text;
      EXPECT_TRUE(x_->Screenshot(artifactsDir() / "window-reports-trend.png"));
    }

    const auto exportAndWait = [&](const std::string& click, std::size_t nth) -> json {
      auto r = w->Eval(click + " return true;");
      if (!r) return json(r.error());
      if (!w->WaitUntil("return window.told.length >= " + std::to_string(nth) + ";", 30s)) return json("no answer");
      auto told = w->Eval("return window.told[" + std::to_string(nth - 1) + "];");
      return told ? json::parse(*told) : json(told.error());
    };
    const std::string button = "document.querySelector('#btn-report-csv').click();";

    const json first = exportAndWait(button, 1);
    ASSERT_EQ(first, (json{true, (folder / (id + ".csv")).string(), ""})) << w->Stderr();
    EXPECT_EQ(readFile(folder / (id + ".csv")), csv);
    auto shown = w->Eval("return [...document.querySelectorAll('#toasts .toast.ok')].map(e => e.textContent);");
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(json::parse(*shown), (json{"Exportado: " + (folder / (id + ".csv")).string()}));
    if (c.folder.empty()) {
      EXPECT_TRUE(x_->Screenshot(artifactsDir() / "window-report-exported.png"));
    }

    const json second = exportAndWait(button, 2);
    EXPECT_EQ(second, (json{true, (folder / (id + " (1).csv")).string(), ""}));
    EXPECT_EQ(readFile(folder / (id + " (1).csv")), csv);
    EXPECT_EQ(readFile(folder / (id + ".csv")), csv) << "the first export was written over";

    // A name with a way out of the folder and a leading dot.
    const json odd = exportAndWait(
        "const a = document.createElement('a'); a.href = 'data:text/csv;charset=utf-8,x%2Cy%0D%0A';"
        " a.download = '../.escondido.csv'; document.body.appendChild(a); a.click(); a.remove();",
        3);
    EXPECT_EQ(odd, (json{true, (folder / "escondido.csv").string(), ""}));
    EXPECT_EQ(readFile(folder / "escondido.csv"), "x,y\r\n");

    // Any other data: address is refused, in the window and as a file.
    for (const std::string uri : {"data:text/html,<b>fora</b>", "data:text/plain,fora"}) {
      auto r = w->Eval("location.href = " + js(uri) + "; await new Promise(r => setTimeout(r, 700));"
                       " return [location.origin, window.told.length];");
      ASSERT_TRUE(r) << uri << ": " << r.error();
      EXPECT_EQ(*r, "[\"limpera://limpera.invalid\",3]") << uri;
    }
    std::vector<std::string> want = {id + " (1).csv", id + ".csv", "escondido.csv"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(filesIn(folder), want);
    EXPECT_TRUE(filesIn(dir).empty()) << "something was saved outside the home folder";

    ASSERT_TRUE(w->RequestClose());
    EXPECT_EQ(w->WaitExit(30s), std::optional<int>(0)) << w->Stderr();
    std::filesystem::remove_all(dir);
  }
}

// A call to the API from the page, with its token, through the scheme; the
// script resolves to the reply's JSON.
std::string apiCall(const std::string& method, const std::string& path, const json& body = nullptr) {
  std::string init = "{method: " + js(method) + ", headers: {'X-Auth-Token': window.LIMPERA_TOKEN";
  if (!body.is_null()) init += ", 'Content-Type': 'application/json'}, body: " + js(body.dump()) + "}";
  else init += "}}";
  return "const r = await fetch(" + js(path) + ", " + init + "); return await r.json();";
}

// A table with dead tuples, a session of the test that can hold locks on
// it, and one that watches pg_stat_activity.
class WindowBusyTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    auto server = TlsServer();
    ASSERT_TRUE(server) << server.error();
    auto db = TestDatabase::Create(*server, "limpera_window_busy");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    auto made = db_->Run(
        "CREATE TABLE public.t (id int PRIMARY KEY, v text); "
        "INSERT INTO public.t SELECT g, md5(g::text) FROM generate_series(1, 2000) g; "
        "DELETE FROM public.t WHERE id % 2 = 0");
    ASSERT_TRUE(made) << made.error();
    auto holder = db_->Open();
    ASSERT_TRUE(holder) << holder.error();
    holder_.emplace(std::move(*holder));
    auto observer = db_->Open();
    ASSERT_TRUE(observer) << observer.error();
    observer_.emplace(std::move(*observer));
  }

  // Active statements of this database, other than the observer's, that
  // match `like`; `waitingOnLock` keeps only those waiting for a lock.
  std::int64_t activeStatements(const std::string& like, bool waitingOnLock = false) {
    auto n = observer_->QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
        "AND pid <> pg_backend_pid() AND query LIKE '" + like + "'" +
        (waitingOnLock ? " AND wait_event_type = 'Lock'" : ""));
    return n.value_or(-1);
  }
  bool waitForStatements(const std::string& like, std::int64_t want, milliseconds within, bool waitingOnLock = false) {
    const auto until = steady_clock::now() + within;
    while (activeStatements(like, waitingOnLock) != want && steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return activeStatements(like, waitingOnLock) == want;
  }

  // Logs the page in to the test server, through the API.
  void connectFromPage(WindowProcess& w) {
    const auto& s = db_->server();
    auto r = w.Eval(apiCall("POST", "/api/connect",
                            {{"host", s.host}, {"port", s.port}, {"user", s.user}, {"password", s.password}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(json::parse(*r)["ok"], true) << *r;
  }

  std::unique_ptr<TestDatabase> db_;
  std::optional<db::pg::Conn> holder_;
  std::optional<db::pg::Conn> observer_;
};

// Closing the window while a run's VACUUM FULL waits on the server ends
// the run first: the statement is cancelled, the run is reported as
// cancelled in the data folder, and the process still ends with status 0.
TEST_F(WindowBusyTest, ClosingTheWindowEndsTheRunInProgressBeforeExiting) {
  ASSERT_TRUE(holder_->Exec("BEGIN; UPDATE public.t SET v = v WHERE id = 1"));  // the VACUUM FULL waits for it
  auto w = startWindow();
  ASSERT_TRUE(w);
  connectFromPage(*w);
  auto selected = w->Eval(apiCall("POST", "/api/select", {{"dbname", db_->name()}}));
  ASSERT_TRUE(selected) << selected.error();
  ASSERT_EQ(json::parse(*selected)["ok"], true) << *selected;
  auto started = w->Eval(apiCall("POST", "/api/run", {{"max_cycles", 1}, {"reindex", false}}));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(json::parse(*started), (json{{"ok", true}}));
  ASSERT_TRUE(waitForStatements("VACUUM (FULL%", 1, 20s, true)) << "the run's VACUUM FULL never waited";

  const auto home = w->Home();
  ASSERT_TRUE(w->RequestClose());
  EXPECT_EQ(w->WaitExit(30s), std::optional<int>(0)) << w->Stderr();
  EXPECT_TRUE(waitForStatements("VACUUM (FULL%", 0, 3s)) << "the VACUUM FULL went on waiting after the window closed";

  const std::filesystem::path reportsDir = home / "limpera" / "reports";
  ASSERT_TRUE(std::filesystem::is_directory(reportsDir)) << "no report was stored; stderr:\n" << w->Stderr();
  std::vector<json> reports;
  for (const auto& e : std::filesystem::directory_iterator(reportsDir)) {
    std::ifstream in(e.path());
    reports.push_back(json::parse(in, nullptr, false));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["outcome"], "cancelled") << reports[0].dump();
  EXPECT_TRUE(holder_->Exec("ROLLBACK"));
}

// A request that waits on the server (reading the table list while a
// session of the test holds the table exclusively) keeps neither the page
// nor the other requests waiting.
TEST_F(WindowBusyTest, APendingRequestFreezesNeitherThePageNorOtherRequests) {
  auto w = startWindow();
  ASSERT_TRUE(w);
  connectFromPage(*w);
  ASSERT_TRUE(holder_->Exec("BEGIN; LOCK TABLE public.t IN ACCESS EXCLUSIVE MODE"));

  const std::string select = apiCall("POST", "/api/select", {{"dbname", db_->name()}});
  auto sent = w->Eval("window.selectReply = null; (async () => { " + select +
                      " })().then(j => { window.selectReply = j; }, e => { window.selectReply = String(e); });"
                      " return true;");
  ASSERT_TRUE(sent) << sent.error();
  // Any statement of the database waiting on a lock is the select's (the
  // holder waits on none); pg_stat_activity keeps only the first kilobyte
  // of a statement's text, too little to tell its parts by name.
  ASSERT_TRUE(waitForStatements("%", 1, 20s, true))
      << "the select never waited for the table's lock";

  const auto before = steady_clock::now();
  auto answer = w->Eval("return [6 * 7, window.selectReply];", 5s);
  const auto took = steady_clock::now() - before;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "[42,null]");
  EXPECT_LT(took, 1s) << duration_cast<milliseconds>(took).count() << " ms for a script";

  auto state = w->Eval(
      "const r = await fetch('/api/state', {headers: {'X-Auth-Token': window.LIMPERA_TOKEN}});"
      " return [r.status, (await r.json()).connected === true, window.selectReply];",
      5s);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, "[200,true,null]");
  EXPECT_EQ(activeStatements("%", true), 1) << "the select stopped waiting too early";

  // Once the lock goes, the first request completes.
  ASSERT_TRUE(holder_->Exec("ROLLBACK"));
  ASSERT_TRUE(w->WaitUntil("return window.selectReply !== null;", 20s));
  auto reply = w->Eval("return window.selectReply;");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply)["ok"], true) << *reply;
}

TEST(WindowWithoutDisplay, FailsWithStatusOneAndNamesTheModesThatNeedNone) {
  auto w = WindowProcess::Start("");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ((*w)->WaitExit(30s), std::optional<int>(1));
  const std::string err = (*w)->Stderr();
  EXPECT_NE(err.find("Falha ao iniciar a aplicação: "), std::string::npos) << err;
  EXPECT_NE(err.find("--browser"), std::string::npos) << err;
  EXPECT_NE(err.find("--no-browser"), std::string::npos) << err;
}

}  // namespace
}  // namespace limpera::testsupport
