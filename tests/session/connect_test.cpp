// POST /api/connect and /api/disconnect against the real clusters, through
// the in-process front door.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "support/log_capture.h"
#include "session_env.h"
#include "settings/settings_store.h"

namespace limpera::sessiontest {
namespace {

using testsupport::LogCapture;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class Connect : public SessionSuite {};

// A loopback port on which nothing listens any more.
int closedLoopbackPort() {
  // Binds without naming a port: sin_port is zero from the initialiser, so the system picks a free
  // one, and getsockname tells which. The socket never listens, and after the close a connection
  // to that port is refused. Returns 0 if binding or reading the address fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // The port is stored in network byte order and has to be converted before it can be used as a
    // number.
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Reads the file unchanged, in binary mode. A file that cannot be opened gives an empty string, so
// a caller has to check for that before concluding that some text is not in it.
std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Connect, TlsAndPlainServersListTheirDatabases) {
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  const testsupport::PgServer* servers[] = {&server(), &*plain};
  for (const testsupport::PgServer* s : servers) {
    Api fresh;
    auto r = fresh.Post("/api/connect", LoginBody(*s));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["version"].get<std::string>().rfind("PostgreSQL 15", 0), 0u) << r.dump();
    const auto dbs = r["databases"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(dbs.begin(), dbs.end(), "postgres"), dbs.end());
    EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "template0"), dbs.end());
    if (s == &server()) {
      EXPECT_NE(std::find(dbs.begin(), dbs.end(), database()->name()), dbs.end());
    }

    auto st = fresh.Get("/api/state");
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["dbname"], "");
    EXPECT_EQ(st["databases"], r["databases"]);
    EXPECT_EQ(st["pg_version"], r["version"]);
    // Whether the session's connections are encrypted: the plain cluster
    // refuses TLS, and the page says so.
    EXPECT_EQ(r["tls"], s->tls) << r.dump();
    EXPECT_EQ(st["tls"], s->tls);
    ASSERT_EQ(fresh.Post("/api/disconnect")["ok"], true);
    EXPECT_EQ(fresh.Get("/api/state")["tls"], nullptr) << "not known without a connection";
  }
}

TEST_F(Connect, PortForms) {
  const int real = server().port;
  struct Case {
    const char* name;
    // A discarded value marks the missing key, because null is a case of its own: there the key is
    // present and holds null.
    json port;  // discarded = absent
    const char* want;  // "ok", an error text, or "5432" for an attempt on the default port
  } cases[] = {
      {"number", real, "ok"},
      {"number with a fraction is truncated", real + 0.75, "ok"},
      {"text", std::to_string(real), "ok"},
      {"absent", json(json::value_t::discarded), "5432"},
      {"another kind counts as absent", true, "5432"},
      {"null counts as absent", nullptr, "5432"},
      {"letters", "abc", "Porta inválida."},
      {"digits then letters", "54x", "Porta inválida."},
      {"empty text", "", "Porta inválida."},
      {"above 65535", 70000, "Porta inválida."},
      {"zero", 0, "Porta inválida."},
      {"negative text", "-5", "Porta inválida."},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so each case sees only the log lines of its own attempt.
    LogCapture log;
    Api fresh;
    json body = LoginBody(server());
    if (c.port.is_discarded()) body.erase("port");
    else body["port"] = c.port;
    auto r = fresh.Post("/api/connect", body);
    const std::string want = c.want;
    if (want == "ok") {
      EXPECT_EQ(r["ok"], true) << c.name << ": " << r.dump();
    } else if (want == "5432") {
      EXPECT_EQ(r["ok"], false) << c.name;
      // The reply alone does not tell which port was tried. The log line names it, and exactly one
      // such line means one attempt.
      const auto lines = log.Starting("Conexão falhou (");
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("@127.0.0.1:5432): "), std::string::npos) << c.name << ": " << lines[0];
    } else {
      // A port that is present but unusable is an error and does not fall back to the default. The
      // log shows that the request ended before a connection was opened: 70000 and 0 are out of
      // range, "54x" is not taken as 54.
      EXPECT_EQ(r, (json{{"ok", false}, {"error", want}})) << c.name;
      EXPECT_TRUE(log.Starting("Abrindo conexao").empty()) << c.name << ": no connection is tried";
    }
  }
}

TEST_F(Connect, BlankUserIsRefusedBeforeAnyConnection) {
  // Blank text, empty text and a value that is not text are all treated as no user given.
  for (json user : {json("   \t"), json(""), json(42)}) {
    LogCapture log;
    json body = LoginBody(server());
    body["user"] = user;
    EXPECT_EQ(api.Post("/api/connect", body), (json{{"ok", false}, {"error", "Informe o usuário."}})) << user;
    EXPECT_TRUE(log.Lines().empty()) << user;
  }
}

// One click with a wrong password is one failed login on the server, on a
// server that speaks TLS and on one that refuses it (whose refusal comes
// before any password is sent). The server's own log is the witness.
TEST_F(Connect, WrongPasswordIsOneFailedLoginOnTheServer) {
  auto plain = testsupport::PlainServer();
  ASSERT_TRUE(plain) << plain.error();
  const testsupport::PgServer* servers[] = {&server(), &*plain};
  for (const testsupport::PgServer* s : servers) {
    SCOPED_TRACE(s->tls ? "TLS server" : "server refusing TLS");
    auto admin = testsupport::OpenSession(*s, "postgres");
    ASSERT_TRUE(admin) << admin.error();
    // A role of its own, so that failed logins from other tests or earlier runs are not counted.
    const std::string role = testsupport::UniqueName("limpera_pw");
    ASSERT_TRUE(admin->Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'the-right-one'"));
    // The cluster writes its log beside its data folder (scripts/pg).
    auto failures = [&] {
      // Cuts a trailing /data from the data folder and appends the log's name, so /x/data gives
      // /x/server.log. The server reads the file itself, which needs a login with the right to
      // read server files. An unreadable log gives -1, which matches neither expected count, so it
      // cannot pass for "no failures".
      auto text = admin->QueryValue<std::string>(
          "SELECT pg_read_file(regexp_replace(current_setting('data_directory'), '/data/?$', '') || '/server.log')");
      if (!text) return -1;
      // The closing quote is part of the text searched for, so a longer role name that begins the
      // same way is not counted.
      const std::string needle = "password authentication failed for user \"" + role + "\"";
      int n = 0;
      for (auto at = text->find(needle); at != std::string::npos; at = text->find(needle, at + 1)) ++n;
      return n;
    };
    ASSERT_EQ(failures(), 0);
    Api fresh;
    const auto reply = fresh.Post("/api/connect", LoginBody(*s, {{"user", role}, {"password", "wrong"}}));
    EXPECT_EQ(reply["error"], "Credenciais inválidas. Verifique usuário e senha.");
    // A second attempt with the same password, such as a retry with other TLS settings, would make
    // this 2.
    EXPECT_EQ(failures(), 1);
    (void)admin->Exec("DROP ROLE " + role);
  }
}

TEST_F(Connect, FailuresAnswerInTheUsersWordsAndLeaveTheSessionAsItWas) {
  ConnectAndSelect();
  // The whole state as text, taken with a database selected. Each failure below has to leave it
  // identical, so any field a failed attempt touched would show.
  const std::string before = api.StateText();
  const int refused = closedLoopbackPort();
  // closedLoopbackPort gives 0 when it fails, and port 0 is rejected as invalid before any
  // connection, so the refused case would test something else.
  ASSERT_GT(refused, 0);
  // A label longer than 63 bytes cannot be put in a DNS query, so the name
  // fails to resolve on this machine without any query leaving it.
  const std::string unknownHost = std::string(70, 'x') + ".invalid";
  struct Case {
    const char* name;
    json body;
    std::string error;
    std::string logged;  // "user@host:port" in the log line
    std::string detail;  // part of the client library's own text, sent beside the friendly one
  } cases[] = {
      {"wrong password", LoginBody(server(), {{"password", "wrong-secret-xyz"}}),
       "Credenciais inválidas. Verifique usuário e senha.",
       server().user + "@127.0.0.1:" + std::to_string(server().port),
       "password authentication failed for user \"" + server().user + "\""},
      {"unknown host", LoginBody(server(), {{"host", unknownHost}, {"password", "wrong-secret-xyz"}}),
       "Servidor não encontrado. Verifique o endereço.",
       server().user + "@" + unknownHost + ":" + std::to_string(server().port), unknownHost},
      {"refused loopback port", LoginBody(server(), {{"port", refused}, {"password", "wrong-secret-xyz"}}),
       "Servidor indisponível. Verifique se o PostgreSQL está ativo.",
       server().user + "@127.0.0.1:" + std::to_string(refused), "port " + std::to_string(refused) + " failed"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto reply = api.Post("/api/connect", c.body);
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_EQ(reply["error"], c.error) << c.name;
    // A missing detail reads as an empty text, in which the expected part is not found, so the
    // check fails instead of throwing.
    EXPECT_NE(reply.value("detail", "").find(c.detail), std::string::npos) << c.name << ": " << reply;
    // The password sent is a distinctive word, so finding it in the reply or in a log line can
    // only mean that it leaked. Both places are searched, because the client library's own text
    // reaches both.
    EXPECT_EQ(reply.value("detail", "").find("wrong-secret-xyz"), std::string::npos) << c.name;
    const auto lines = log.Starting("Conexão falhou (" + c.logged + "): ");
    EXPECT_EQ(lines.size(), 1u) << c.name << ": " << ::testing::PrintToString(log.Lines());
    for (const auto& l : log.Lines()) EXPECT_EQ(l.find("wrong-secret-xyz"), std::string::npos) << l;
    EXPECT_EQ(api.StateText(), before) << c.name;
  }
}

// A connect with the session's own parameters changes nothing (a page that
// connects twice, two tabs); any other keeps the diagnosis on screen but
// clears the selected database.
TEST_F(Connect, ANewConnectClearsTheDatabaseUnlessItIsTheSameOne) {
  struct Case {
    const char* what;
    json body;
    bool keepsDatabase;
  };
  const Case cases[] = {
      {"same parameters", LoginBody(server()), true},
      {"same parameters, blanks around the user", LoginBody(server(), {{"user", "  " + server().user + " "}}), true},
      {"another default database", LoginBody(server(), {{"dbname", database()->name()}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Repeated for each case, because the case before may have cleared the selected database.
    ConnectAndSelect();
    auto before = api.Get("/api/state");
    ASSERT_EQ(before["dbname"], database()->name());
    ASSERT_EQ(api.Post("/api/connect", c.body)["ok"], true);
    auto after = api.Get("/api/state");
    EXPECT_EQ(after["dbname"], c.keepsDatabase ? database()->name() : "");
    EXPECT_EQ(after["connected"], true);
    // The diagnosis is compared with its earlier value in all the cases, including the one that
    // clears the database name.
    EXPECT_EQ(after["tables"], before["tables"]);
    EXPECT_EQ(after["estimates"], before["estimates"]);
    EXPECT_EQ(after["db_size_pretty"], before["db_size_pretty"]);
  }
}

// Identical connects arriving while a selection runs (two tabs, a page that
// reconnects) leave the selection standing.
TEST_F(Connect, IdenticalConnectsDuringASelectionKeepIt) {
  ConnectAndSelect();
  // How the requests interleave differs from round to round, so one round would prove little.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Written by the selecting thread and read here only after join, so the two threads never
    // touch it at the same time.
    json selected;
    std::thread selecting([&] { selected = api.Post("/api/select", {{"dbname", database()->name()}}); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(api.Post("/api/connect", LoginBody(server()))["ok"], true);
    selecting.join();
    EXPECT_EQ(selected["ok"], true) << selected.dump();
    // A connect that cleared the selection after it finished would leave an empty name here, even
    // though the select itself answered ok.
    EXPECT_EQ(api.Get("/api/state")["dbname"], database()->name());
  }
}

TEST_F(Connect, SavedPasswordOnlyForTheSameHostPortAndUser) {
  std::string otherPassword;
  auto other = database()->CreateRole("", &otherPassword);
  ASSERT_TRUE(other) << other.error();

  // Saved under the name localhost. The cases below vary the host, the port stays the same, and
  // the user changes in the last two.
  json saveBody = LoginBody(server(), {{"host", "localhost"}, {"save", true}});
  ASSERT_EQ(api.Post("/api/connect", saveBody)["ok"], true);
  ASSERT_TRUE(std::filesystem::exists(SettingsFile()));

  struct Case {
    const char* name;
    json body;
    bool ok;
  } cases[] = {
      {"same host, port and user", LoginBody(server(), {{"host", "localhost"}, {"password", ""}}), true},
      {"password key absent", [&] { auto b = LoginBody(server(), {{"host", "  localhost "}}); b.erase("password"); return b; }(), true},
      {"host in capitals", LoginBody(server(), {{"host", "LOCALHOST"}, {"password", ""}}), false},
      {"host written as the address", LoginBody(server(), {{"host", "127.0.0.1"}, {"password", ""}}), false},
      {"another user", LoginBody(server(), {{"host", "localhost"}, {"user", *other}, {"password", ""}}), false},
      {"another user with its own password", LoginBody(server(), {{"host", "localhost"}, {"user", *other}, {"password", otherPassword}}), true},
  };
  for (const auto& c : cases) {
    // Shares the data folder and so sees the saved settings, but starts with a session of its own.
    Api fresh(api.data);
    auto r = fresh.Post("/api/connect", c.body);
    EXPECT_EQ(r["ok"], c.ok) << c.name << ": " << r.dump();
  }
}

TEST_F(Connect, SaveWritesSettingsSealedAndTheStateNeverCarriesThePassword) {
  // save false writes nothing.
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server(), {{"save", false}}))["ok"], true);
  // Has to be checked before the first save, while a missing file still proves something.
  EXPECT_FALSE(std::filesystem::exists(SettingsFile()));
  EXPECT_EQ(api.Get("/api/state")["saved"], nullptr);

  // Mixes forms on purpose: numbers sent as text are stored as numbers ("2.5" becomes 2.5, "3"
  // becomes 3), and a blank dbname is stored as postgres.
  json body = LoginBody(server(), {{"save", true}, {"dbname", "  "}, {"threshold", "2.5"}, {"min_dead", 7},
                                   {"no_full", true}, {"reindex", false}, {"max_cycles", "3"}});
  ASSERT_EQ(api.Post("/api/connect", body)["ok"], true);
  const std::string sealed = fileBytes(SettingsFile());
  // Checked first because an empty or missing file would pass both searches below without proving
  // anything.
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find(server().password), std::string::npos) << "password in the clear";
  EXPECT_EQ(sealed.find("\"password\""), std::string::npos) << "settings JSON in the clear";

  auto st = api.Get("/api/state");
  EXPECT_EQ(st["saved_settings"], true);
  // The whole object is compared, so a password key or any other addition would fail. A stored
  // password shows only as has_password.
  EXPECT_EQ(st["saved"], (json{{"host", server().host}, {"port", server().port}, {"user", server().user},
                               {"dbname", "postgres"}, {"threshold", 2.5}, {"min_dead", 7}, {"reindex", false},
                               {"max_cycles", 3}, {"has_password", true}}));
  EXPECT_EQ(api.StateText().find(server().password), std::string::npos);

  // Connecting with the saved password and saving again keeps it saved.
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server(), {{"password", ""}, {"save", true}}))["ok"], true);
  // Read from the store directly, because the state endpoint does not give the password out.
  auto saved = api.state->Settings().Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->password, server().password);
  // The second save replaces the options instead of merging them: the earlier 2.5, 7, true, false
  // and 3 are gone.
  EXPECT_EQ(saved->threshold, 1.0) << "defaults of the run options";
  EXPECT_EQ(saved->minDead, 100);
  EXPECT_EQ(saved->noFull, false);
  EXPECT_EQ(saved->reindex, true);
  EXPECT_EQ(saved->maxCycles, 10);

  // save false leaves the file alone.
  const std::string again = fileBytes(SettingsFile());
  ASSERT_EQ(api.Post("/api/connect", LoginBody(server(), {{"save", false}}))["ok"], true);
  // Compares the bytes, so even rewriting the same settings would show if it changed the sealed
  // form.
  EXPECT_EQ(fileBytes(SettingsFile()), again);
}

TEST_F(Connect, EmptySavedPasswordShowsAsNoPassword) {
  // Written straight to the store without connecting, so the server named here does not have to
  // exist. The values are given by position, with the password fourth.
  settings::SavedSettings s{"db.example", 5432, "u", "", "postgres", 1, 100, false, true, 10};
  ASSERT_TRUE(api.state->Settings().Save(s));
  auto st = api.Get("/api/state");
  EXPECT_EQ(st["saved"]["has_password"], false);
  // The same nine keys as for settings with a password: an empty one changes the value of
  // has_password and removes nothing.
  EXPECT_EQ(st["saved"].size(), 9u);
}

TEST_F(Connect, UnreadableSavedSettingsAreNothingSaved) {
  // An output stream does not create folders, so without this the write below would fail silently
  // and the test would only see a missing file.
  std::filesystem::create_directories(SettingsFile().parent_path());
  // The unnamed stream is closed at the end of the statement, so the bytes are on disk before the
  // state is asked for.
  std::ofstream(SettingsFile()) << "not sealed";
  auto st = api.Get("/api/state");
  EXPECT_EQ(st["saved_settings"], false);
  EXPECT_EQ(st["saved"], nullptr);
}

TEST_F(Connect, DisconnectForgetsEverythingAndCancelsTheRun) {
  ConnectAndSelect();
  // The run is put in place by hand and nothing executes behind it. That way the test alone
  // decides when the handle goes away, and it can look at the state between the cancel and the end
  // of the run.
  auto handle = session::NewRunHandle();
  api.state->SetRun(handle);
  api.state->ReplaceRunInfo(session::RunInfo(database()->name(), "completo", true));
  api.state->AppendRunEvent(session::MakeRunEvent("run_started", {{"dbname", database()->name()}}));
  auto st = api.Get("/api/state");
  ASSERT_EQ(st["running"], true);
  ASSERT_TRUE(st["run_info"].is_object());

  LogCapture log;
  EXPECT_EQ(api.Post("/api/disconnect"), (json{{"ok", true}}));
  EXPECT_EQ(log.Starting("Desconectado do servidor (estado de conexão zerado)").size(), 1u);
  // The handle is shared with the state, so the cancel made through the endpoint is visible here.
  EXPECT_TRUE(handle->IsCancelled());
  st = api.Get("/api/state");
  EXPECT_EQ(st["connected"], false);
  // The cleared fields do not share one empty form: lists and objects not yet known are null,
  // texts are empty, and estimates is an empty object. A page reading the state depends on which
  // is which.
  EXPECT_EQ(st["databases"], nullptr);
  EXPECT_EQ(st["pg_version"], "");
  EXPECT_EQ(st["dbname"], "");
  EXPECT_EQ(st["db_size_pretty"], "");
  EXPECT_EQ(st["tables"], nullptr);
  EXPECT_EQ(st["estimates"], json::object());
  EXPECT_EQ(st["potential"], nullptr);
  EXPECT_EQ(st["run_info"], nullptr);
  EXPECT_EQ(st["running"], true) << "the run clears its own handle when it stops";
  // Stands in for what a real run does when it stops; only then does running turn false.
  api.state->SetRun(nullptr);
  EXPECT_EQ(api.Get("/api/state")["running"], false);
  EXPECT_EQ(api.Post("/api/disconnect"), (json{{"ok", true}})) << "again, while not connected";
}

}  // namespace
}  // namespace limpera::sessiontest
