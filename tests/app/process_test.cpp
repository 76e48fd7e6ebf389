// The real executable: command line, exit statuses, signals, shutdown.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/limpera_process.h"
#include "support/pg_fixture.h"
#include "support/pg_relay.h"

namespace limpera {
namespace {

using namespace std::chrono_literals;
using testsupport::LimperaProcess;
using testsupport::RunLimpera;

namespace fs = std::filesystem;

// Takes over a directory that RunLimpera has already made and removes it at the end of the scope.
// An empty path is skipped.
struct TempHome {
  fs::path dir;
  ~TempHome() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

TEST(Process, VersionPrintsOnlyTheVersionAndCreatesNothing) {
  // The second list adds options that matter only for serving: the version request wins over them.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-version", "--no-browser", "--port", "1"}}) {
    auto r = RunLimpera(args);
    TempHome home{r.home};
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "limpera versão 1.5.2\n");
    EXPECT_EQ(r.err, "");
    // Not even the log folder may appear, so the version has to be answered before logging is set
    // up.
    EXPECT_TRUE(fs::is_empty(r.home)) << "created something under " << r.home;
  }
}

TEST(Process, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0},          {{"--help"}, 0},         {{"--bogus"}, 2},
               {{"--port", "x"}, 2}, {{"-port=99999999999"}, 2}, {{"--no-browser", "--port", "70000"}, 2},
               {{"--no-browser", "--port=65536"}, 2}};
  for (const auto& c : cases) {
    auto r = RunLimpera(c.args);
    TempHome home{r.home};
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    // Help goes to standard error even when it was asked for, and standard output stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Porta HTTP (padrão: automática)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(r.home));
  }
}

TEST(Process, WindowModeWithoutADisplayFailsWithTheLogLine) {
  // Empty values count as unset, whatever desktop runs the tests.
  auto r = RunLimpera({}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  TempHome home{r.home};
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" Falha ao iniciar a aplicação: "), std::string::npos) << r.err;
  // The failure must reach the log file as well as standard error, since someone who starts the
  // program from a desktop may see no terminal.
  std::ifstream log(r.home / "limpera" / "logs" / "limpera.log");
  std::stringstream ss;
  ss << log.rdbuf();
  EXPECT_NE(ss.str().find("Falha ao iniciar a aplicação: "), std::string::npos);
}

TEST(Process, BannerAndSignalsEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = LimperaProcess::Start();
    ASSERT_TRUE(p) << p.error();
    const std::string out = (*p)->Stdout();
    EXPECT_EQ(out, "\n  limpera v1.5.2 — Servidor ativo\n  Abrindo: " + (*p)->URL() +
                       "\n  (feche esta janela para encerrar o servidor)\n\n");
    EXPECT_EQ((*p)->Token().size(), 43u);
    // An open event stream must not hold the shutdown.
    testsupport::RawConnection stream((*p)->Port());
    stream.Send("GET /api/events?t=" + (*p)->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting for the first bytes of the stream makes sure that the server has it open when the
    // signal arrives; otherwise the shutdown might never meet it.
    ASSERT_TRUE(stream.ReadUntil("retry: 2000", 10s));
    (*p)->Signal(sig);
    // WaitExit gives no value when the time runs out, and that does not equal 0 either, so a hang
    // fails here too.
    EXPECT_EQ((*p)->WaitExit(20s), 0) << "signal " << sig << " stderr: " << (*p)->Stderr();
  }
}

TEST(Process, ShutdownRequestIsAnsweredThenTheProcessExits) {
  auto p = LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();
  auto r = testsupport::Post((*p)->Port(), "/api/shutdown", "", {{"X-Auth-Token", (*p)->Token()}});
  // The reply has to arrive whole although it is the request that ends the process.
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ((*p)->WaitExit(20s), 0) << (*p)->Stderr();
}

// A signal while a run's VACUUM FULL waits for a table: the run is
// cancelled and ends (its statement stopped on the server, its report
// stored) before the process exits, so no statement of the process is left
// waiting on the server.
TEST(Process, SignalEndsTheRunInProgressBeforeExiting) {
  using nlohmann::json;
  auto server = testsupport::TlsServer();
  ASSERT_TRUE(server) << server.error();
  auto db = testsupport::TestDatabase::Create(*server, "limpera_proctest");
  ASSERT_TRUE(db) << db.error();
  // Deleting the even ids leaves 1,000 dead rows among 2,000, which gives the run something to
  // reclaim.
  auto made = (*db)->Run(
      "CREATE TABLE public.t (id int PRIMARY KEY, v text); "
      "INSERT INTO public.t SELECT g, md5(g::text) FROM generate_series(1, 2000) g; "
      "DELETE FROM public.t WHERE id % 2 = 0");
  ASSERT_TRUE(made) << made.error();
  auto holder = (*db)->Open();
  ASSERT_TRUE(holder) << holder.error();
  // Row 1 has an odd id and so survived the DELETE. The open transaction keeps its table lock
  // until ROLLBACK, and VACUUM FULL needs an exclusive lock that conflicts with it.
  ASSERT_TRUE(holder->Exec("BEGIN; UPDATE public.t SET v = v WHERE id = 1"));  // the VACUUM FULL waits for it
  auto observer = (*db)->Open();
  ASSERT_TRUE(observer) << observer.error();
  // Counts from a connection of its own, outside the holder's transaction. The pattern is anchored
  // at the start, so this query, which begins with SELECT, does not count itself. A failed query
  // gives -1, which matches neither of the awaited counts and so cannot pass for "none waiting".
  const auto vacuumsWaiting = [&] {
    auto n = observer->QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
        "AND query LIKE 'VACUUM FULL%'");
    return n.value_or(-1);
  };
  // Polls every 50 ms until the count matches or the time is up. The result comes from one more
  // count after the loop, so a match that arrives right at the deadline still passes.
  const auto waitFor = [](std::int64_t want, const auto& count, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (count() != want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return count() == want;
  };

  auto p = LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();
  const auto post = [&](const std::string& path, const json& body) {
    auto r = testsupport::Post((*p)->Port(), path, body.dump(), {{"X-Auth-Token", (*p)->Token()}});
    return json::parse(r.body, nullptr, false);
  };
  const auto& s = (*db)->server();
  // The order matters: the run works on the selected database, and selecting one needs the
  // connection.
  ASSERT_EQ(post("/api/connect", {{"host", s.host}, {"port", s.port}, {"user", s.user}, {"password", s.password}})["ok"],
            true);
  ASSERT_EQ(post("/api/select", {{"dbname", (*db)->name()}})["ok"], true);
  // Answered while the table is still locked, so the run goes on in the background after this
  // reply.
  ASSERT_EQ(post("/api/run", {{"max_cycles", 1}, {"reindex", false}}), (json{{"ok", true}}));
  // The signal must find the statement already waiting; sent earlier, it could cancel the run
  // before it reached the server.
  ASSERT_TRUE(waitFor(1, vacuumsWaiting, 20s)) << "the run's VACUUM FULL never started";

  (*p)->Signal(SIGTERM);
  EXPECT_EQ((*p)->WaitExit(20s), 0) << (*p)->Stderr();
  // The holder still has its lock here, so the VACUUM FULL cannot have gone by finishing; it must
  // have been stopped.
  EXPECT_TRUE(waitFor(0, vacuumsWaiting, 3s)) << "the VACUUM FULL went on waiting after the process ended";
  const fs::path reportsDir = (*p)->Home() / "limpera" / "reports";
  ASSERT_TRUE(fs::is_directory(reportsDir)) << "no report was stored";
  std::vector<json> reports;
  // A file that is not valid JSON becomes a discarded value and still counts, so a report cut
  // short by the exit would fail the checks below.
  for (const auto& e : fs::directory_iterator(reportsDir)) {
    std::ifstream in(e.path());
    reports.push_back(json::parse(in, nullptr, false));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["outcome"], "cancelled");
  EXPECT_TRUE(holder->Exec("ROLLBACK"));
}

// The path to the server goes silent (a relay that stops passing bytes but
// keeps every connection open, as a stuck proxy or tunnel does) while a
// run's VACUUM FULL waits for a table: a signal or the page's shutdown
// still ends the process within 15 s, with status 0 and the run's report
// stored. The cancel request the shutdown sends gets no answer either.
TEST(Process, ShutdownEndsTheProcessWithinFifteenSecondsOnASilentNetwork) {
  using nlohmann::json;
  auto server = testsupport::TlsServer();
  ASSERT_TRUE(server) << server.error();
  auto db = testsupport::TestDatabase::Create(*server, "limpera_proctest");
  ASSERT_TRUE(db) << db.error();
  auto made = (*db)->Run(
      "CREATE TABLE public.t (id int PRIMARY KEY, v text); "
      "INSERT INTO public.t SELECT g, md5(g::text) FROM generate_series(1, 2000) g; "
      "DELETE FROM public.t WHERE id % 2 = 0");
  ASSERT_TRUE(made) << made.error();
  auto observer = (*db)->Open();
  ASSERT_TRUE(observer) << observer.error();
  const auto vacuumWaiting = [&] {
    auto n = observer->QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
        "AND query LIKE 'VACUUM FULL%'");
    return n.value_or(-1) == 1;
  };
  enum class Ending { Term, Interrupt, ShutdownRequest };
  struct Case {
    const char* what;
    Ending ending;
  } cases[] = {{"SIGTERM", Ending::Term}, {"SIGINT", Ending::Interrupt}, {"POST /api/shutdown", Ending::ShutdownRequest}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto relay = testsupport::PgRelay::Start(server->host, server->port);
    ASSERT_TRUE(relay);
    auto holder = (*db)->Open();
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_TRUE(holder->Exec("BEGIN; UPDATE public.t SET v = v WHERE id = 1"));  // the VACUUM FULL waits for it

    auto p = LimperaProcess::Start();
    ASSERT_TRUE(p) << p.error();
    const auto post = [&](const std::string& path, const json& body) {
      auto r = testsupport::Post((*p)->Port(), path, body.dump(), {{"X-Auth-Token", (*p)->Token()}});
      return json::parse(r.body, nullptr, false);
    };
    const auto& s = (*db)->server();
    ASSERT_EQ(post("/api/connect", {{"host", s.host}, {"port", relay->Port()}, {"user", s.user}, {"password", s.password}})["ok"],
              true);
    ASSERT_EQ(post("/api/select", {{"dbname", (*db)->name()}})["ok"], true);
    // Whatever the previous case's VACUUM FULL left: the table is vacuumed.
    ASSERT_EQ(post("/api/run", {{"max_cycles", 1}, {"reindex", false}, {"threshold", 0}, {"min_dead", 0}}),
              (json{{"ok", true}}));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!vacuumWaiting() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(vacuumWaiting()) << "the run's VACUUM FULL never started: " << (*p)->Stderr();

    relay->Freeze();
    const auto t0 = std::chrono::steady_clock::now();
    switch (c.ending) {
      case Ending::Term: (*p)->Signal(SIGTERM); break;
      case Ending::Interrupt: (*p)->Signal(SIGINT); break;
      case Ending::ShutdownRequest: EXPECT_EQ(post("/api/shutdown", json::object()), (json{{"ok", true}})); break;
    }
    EXPECT_EQ((*p)->WaitExit(15s), 0) << (*p)->Stderr();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 15s);
    std::cout << "ending on a silent network: " << c.what << " | process gone after "
              << std::chrono::duration<double>(took).count() << " s" << std::endl;
    const fs::path reportsDir = (*p)->Home() / "limpera" / "reports";
    std::vector<json> reports;
    if (fs::is_directory(reportsDir))
      for (const auto& e : fs::directory_iterator(reportsDir)) {
        std::ifstream in(e.path());
        reports.push_back(json::parse(in, nullptr, false));
      }
    ASSERT_EQ(reports.size(), 1u) << "the run left no report";
    EXPECT_EQ(reports[0]["outcome"], "cancelled") << reports[0].dump();
    EXPECT_TRUE(holder->Exec("ROLLBACK"));
    relay->Thaw();
  }
}

// Where the listener is, and whether it is reachable from elsewhere, is
// said on start-up.
TEST(Process, ListenAddressIsPrintedAndANetworkOneIsWarnedAbout) {
  struct Case {
    const char* host;
    bool exposed;
  } cases[] = {{"127.0.0.1", false}, {"0.0.0.0", true}};
  for (const auto& c : cases) {
    testsupport::ProcessOptions o;
    // Port 0 lets the system choose a free port, which is read back for the expected texts.
    o.args = {"--no-browser", "--host", c.host, "--port", "0"};
    auto p = LimperaProcess::Start(o);
    ASSERT_TRUE(p) << c.host << ": " << p.error();
    const std::string port = std::to_string((*p)->Port());
    // The printed address opens the page (through loopback).
    auto r = testsupport::Get((*p)->Port(), "/?t=" + (*p)->Token());
    EXPECT_EQ(r.status, 200) << c.host << " " << r.error;
    const std::string listening = "  Escutando em: " + std::string(c.host) + ":" + port + "\n";
    const std::string warning =
        "Aviso: " + std::string(c.host) + ":" + port + " não é um endereço de loopback: a API do limpera fica exposta à rede";
    // The banner is on standard output before the warning goes out.
    for (int i = 0; i < 200 && c.exposed && (*p)->Stderr().find("Aviso:") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*p)->Stdout().find(listening) != std::string::npos, c.exposed) << (*p)->Stdout();
    EXPECT_EQ((*p)->Stderr().find(warning) != std::string::npos, c.exposed) << (*p)->Stderr();
    // Looks for the bare prefix as well, so that on loopback a warning with any other wording is
    // caught too.
    EXPECT_EQ((*p)->Stderr().find("Aviso:") != std::string::npos, c.exposed) << (*p)->Stderr();
    EXPECT_NE((*p)->Stdout().find("  Abrindo: http://127.0.0.1:" + port + "/?t="), std::string::npos);
  }
}

TEST(Process, PortInUseExitsWithStatusOne) {
  auto first = LimperaProcess::Start();
  ASSERT_TRUE(first) << first.error();
  const int port = (*first)->Port();
  // The first process lives until the end of the test and keeps the port taken while this one
  // tries to bind it.
  auto r = RunLimpera({"--no-browser", "--port", std::to_string(port)});
  TempHome home{r.home};
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Erro ao iniciar servidor em 127.0.0.1:" + std::to_string(port) + ": ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
}

TEST(Process, BrowserModeOpensThePageWithoutTheTokenOnACommandLine) {
  const fs::path tools = testsupport::MakeTempDir("limpera-opener");
  const fs::path opener = tools / "opener";
  std::ofstream(opener) << "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; } > \"" << (tools / "tmp").string() << "\"; mv \""
                        << (tools / "tmp").string() << "\" \"" << (tools / "call").string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  for (const char* flag : {"--browser", "-web"}) {
    // Clears the record of the previous round, which would otherwise end the wait at once.
    fs::remove(tools / "call");
    testsupport::ProcessOptions o;
    // "--no-browser" is given together with the flag, and the page must open all the same.
    o.args = {"--no-browser", flag, "--port", "0"};
    o.env["LIMPERA_TEST_OPENER"] = opener.string();
    // Left empty so that the page is written below the home folder, where the path check expects
    // it.
    o.env["XDG_RUNTIME_DIR"] = "";
    auto p = LimperaProcess::Start(o);
    ASSERT_TRUE(p) << p.error();
    for (int i = 0; i < 1000 && !fs::exists(tools / "call"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(tools / "call");
    std::string count, arg;
    std::getline(in, count);
    std::getline(in, arg);
    EXPECT_EQ(count, "1");
    EXPECT_TRUE(arg.starts_with("file://" + ((*p)->Home() / "limpera" / "run").string())) << arg;
    // Other users of the machine can often read the arguments of a process, so the opener gets
    // only the path of a local page; the address with the token is inside that page.
    EXPECT_EQ(arg.find((*p)->Token()), std::string::npos);
    std::ifstream page(arg.substr(7));
    std::stringstream ss;
    ss << page.rdbuf();
    EXPECT_NE(ss.str().find((*p)->URL()), std::string::npos);
  }
  // Headless alone opens nothing.
  fs::remove(tools / "call");
  testsupport::ProcessOptions o;
  o.env["LIMPERA_TEST_OPENER"] = opener.string();
  auto p = LimperaProcess::Start(o);
  ASSERT_TRUE(p) << p.error();
  // There is no event to wait for when nothing should happen, so the opener is given a fixed time
  // in which it could have run.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(tools / "call"));
  fs::remove_all(tools);
}

}  // namespace
}  // namespace limpera
