// Many clients at once against the in-process HTTP server over a real
// database: select, activity, state, connect, disconnect, run and cancel
// from 20 clients; disconnect racing a run's start; shutdown racing all of
// it. Nothing may fail with 5xx or lose its reply while the server serves,
// the session must end consistent (no run left going, no connection left
// open), and a watchdog fails the binary if anything deadlocks. Run under
// ThreadSanitizer as well, where a data race fails the binary too.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/server.h"
#include "run/run_owner.h"
#include "support/data_folder.h"
#include "support/http_client.h"
#include "support/limpera_process.h"
#include "support/pg_fixture.h"

namespace limpera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpReply;

// Aborts the whole binary when not disarmed in time: a deadlock must fail
// the run, not stall it until the outer time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds bound, std::string what) : what_(std::move(what)) {
    thread_ = std::jthread([this, bound] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, bound, [this] { return disarmed_; })) {
        std::fprintf(stderr, "watchdog: %s still running after %llds: deadlock?\n", what_.c_str(),
                     static_cast<long long>(bound.count()));
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  std::jthread thread_;
};

class Races : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testsupport::TlsServer();
    ASSERT_TRUE(server) << server.error();
    pg_ = *server;
    auto db = testsupport::TestDatabase::Create(*server, "limpera_races");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    // Enough tables with dead rows that a run has work to be caught in.
    std::string sql;
    for (int i = 0; i < 12; ++i) {
      const std::string t = "public.t" + std::to_string(i);
      sql += "CREATE TABLE " + t + " (id int PRIMARY KEY, v text); INSERT INTO " + t +
             " SELECT g, md5(g::text) FROM generate_series(1, 2000) g; DELETE FROM " + t + " WHERE id % 2 = 0;\n";
    }
    auto r = db_->Run(sql);
    ASSERT_TRUE(r) << r.error();

    // Reports of the runs go to a folder of this binary's own.
    static const testsupport::DataFolder data;
    runs_ = std::make_unique<run::RunOwner>();
    auto s = app::Server::Launch("127.0.0.1", 0, session::StoresIn(data.Path()), nullptr, runs_.get());
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->State()->SetOnShutdown(server_->CloseCallback());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    if (server_) {
      if (auto run = server_->State()->Run()) run->Cancel();
      server_->Close();
      if (serving_.valid()) serving_.wait();
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (server_->State()->Run() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(server_->State()->Run()) << "a run was still going a minute after the server closed";
      // As the server mode ends: no run thread outlives the test.
      EXPECT_TRUE(runs_->Stop());
      EXPECT_FALSE(runs_->Running());
    }
    server_.reset();
    runs_.reset();
    db_.reset();
  }

  HttpReply Call(const std::string& method, const std::string& path, const json& body = json::object()) {
    return testsupport::Request(server_->Port(), method, path, {{"X-Auth-Token", server_->State()->Token()}},
                                method == "POST" ? body.dump() : "", "application/json", 60s);
  }
  json ConnectBody() const {
    return {{"host", pg_.host}, {"port", pg_.port}, {"user", pg_.user}, {"password", pg_.password},
            {"dbname", db_->name()}};
  }
  bool Running() {
    auto r = Call("GET", "/api/state");
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.value("running", false);
  }
  // Waits until no run is going; false after the bound.
  bool WaitIdle(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (!server_->State()->Run()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // limpera's own sessions on the test database (the fixture's are gone).
  long long OurBackends() {
    auto c = testsupport::OpenSession(pg_, "postgres");
    if (!c) return -1;
    auto n = c->QueryValue<std::int64_t>(
        "SELECT count(*)::bigint FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
        db::pg::Params(db_->name()));
    return n ? *n : -1;
  }
  // Sessions close asynchronously on the server side: wait for them to go.
  bool WaitNoBackends(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (OurBackends() == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testsupport::PgServer pg_;
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<run::RunOwner> runs_;  // outlives the server, as in the server mode
  std::unique_ptr<app::Server> server_;
  std::future<std::expected<void, std::string>> serving_;
};

struct Tally {
  std::atomic<int> requests{0}, failed{0}, fivexx{0};
  std::mutex mu;
  std::vector<std::string> examples;
  void Note(const std::string& what, const HttpReply& r) {
    ++requests;
    if (r.status == 0) ++failed;
    if (r.status >= 500) ++fivexx;
    if ((r.status == 0 || r.status >= 500)) {
      std::lock_guard lock(mu);
      if (examples.size() < 10) examples.push_back(what + " → " + std::to_string(r.status) + " " + r.body + r.error);
    }
  }
};

TEST_F(Races, TwentyClientsDriveEveryEndpointAtOnce) {
  Watchdog dog(240s, "20 clients on every endpoint");
  ASSERT_EQ(Call("POST", "/api/connect", ConnectBody()).status, 200);

  Tally tally;
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::vector<std::jthread> clients;
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) * 7919u + 1);
      while (std::chrono::steady_clock::now() < end) {
        switch (rng() % 10) {
          case 0: tally.Note("connect", Call("POST", "/api/connect", ConnectBody())); break;
          case 1: tally.Note("disconnect", Call("POST", "/api/disconnect")); break;
          case 2: tally.Note("select", Call("POST", "/api/select", {{"dbname", db_->name()}, {"threshold", 0}})); break;
          case 3: tally.Note("run", Call("POST", "/api/run", {{"quick", true}, {"max_cycles", 1}, {"min_dead", 1}})); break;
          case 4: tally.Note("cancel", Call("POST", "/api/cancel")); break;
          case 5: case 6: tally.Note("activity", Call("GET", "/api/activity")); break;
          default: tally.Note("state", Call("GET", "/api/state")); break;
        }
      }
    });
  }
  clients.clear();  // joins
  for (const auto& e : tally.examples) ADD_FAILURE() << e;
  std::cout << "requests " << tally.requests << ", failed " << tally.failed << ", 5xx " << tally.fivexx << "\n";
  EXPECT_GT(tally.requests.load(), 100);
  EXPECT_EQ(tally.failed.load(), 0);
  EXPECT_EQ(tally.fivexx.load(), 0);

  // The session is still whole: a run can be cancelled and ends, and once
  // disconnected nothing of ours stays connected to the database.
  Call("POST", "/api/cancel");
  EXPECT_TRUE(WaitIdle(60s)) << "a run did not end after cancel";
  EXPECT_EQ(Call("POST", "/api/disconnect").status, 200);
  EXPECT_FALSE(Running());
  EXPECT_TRUE(WaitNoBackends(30s)) << OurBackends() << " sessions of ours left on the database";
}

TEST_F(Races, DisconnectRacingTheStartOfARun) {
  Watchdog dog(240s, "disconnect racing a run's start");
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Call("POST", "/api/connect", ConnectBody()).status, 200);
    auto sel = Call("POST", "/api/select", {{"dbname", db_->name()}, {"threshold", 0}});
    ASSERT_EQ(sel.status, 200) << sel.body;

    std::barrier go(2);
    HttpReply run, disc;
    {
      std::jthread a([&] {
        go.arrive_and_wait();
        run = Call("POST", "/api/run", {{"quick", true}, {"max_cycles", 1}, {"min_dead", 1}});
      });
      std::jthread b([&] {
        go.arrive_and_wait();
        if (round % 3) std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 5));
        disc = Call("POST", "/api/disconnect");
      });
    }
    EXPECT_EQ(run.status, 200) << run.error;
    EXPECT_EQ(disc.status, 200) << disc.error;
    // Whichever came first, the run ends by itself and leaves no session.
    EXPECT_TRUE(WaitIdle(60s)) << "the run outlived its disconnect";
    EXPECT_FALSE(Running());
    EXPECT_TRUE(WaitNoBackends(30s)) << OurBackends() << " sessions of ours left after the disconnect";
  }
}

TEST_F(Races, ShutdownRacingEverything) {
  Watchdog dog(240s, "shutdown racing every endpoint");
  ASSERT_EQ(Call("POST", "/api/connect", ConnectBody()).status, 200);
  ASSERT_EQ(Call("POST", "/api/select", {{"dbname", db_->name()}, {"threshold", 0}}).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> fivexx{0}, requests{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c) + 99);
      while (!stop) {
        HttpReply r;
        switch (rng() % 6) {
          case 0: r = Call("POST", "/api/run", {{"quick", true}, {"max_cycles", 1}, {"min_dead", 1}}); break;
          case 1: r = Call("POST", "/api/cancel"); break;
          case 2: r = Call("GET", "/api/activity"); break;
          case 3: r = Call("POST", "/api/select", {{"dbname", db_->name()}, {"threshold", 0}}); break;
          default: r = Call("GET", "/api/state"); break;
        }
        ++requests;
        if (r.status >= 500) ++fivexx;
        // Once the server is gone requests fail to connect; keep going a
        // little so every path sees the closing server.
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  const auto bye = Call("POST", "/api/shutdown");
  EXPECT_EQ(bye.status, 200) << bye.error;
  // The shutdown callback closes the server: Serve returns by itself.
  ASSERT_EQ(serving_.wait_for(60s), std::future_status::ready) << "the server did not close after shutdown";
  EXPECT_TRUE(serving_.get().has_value());
  std::this_thread::sleep_for(300ms);
  stop = true;
  clients.clear();
  EXPECT_EQ(fivexx.load(), 0);
  EXPECT_GT(requests.load(), 20);
}

}  // namespace
}  // namespace limpera
