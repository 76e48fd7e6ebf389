// Soak: the real executable under 20 polling clients for minutes while
// maintenance runs start, get cancelled or finish, on a 300-table database.
//
//   bench_soak [minutes=10] [clients=20] [tables=300] [poll_ms=100]
//
// Needs the LIMPERA_PG_* variables of a throwaway cluster (scripts/pg start).
// Prints the process's resident memory, open file descriptors and threads,
// and the PostgreSQL sessions it holds: idle before the clients start, under
// load once they warmed up ("start"), every minute, under load at the end
// ("end", between runs), and idle again after the clients stopped; then per
// endpoint the number of replies, their median, p99 and maximum time, and
// any that failed. Growth is "end" against "start" (same load, no run going)
// and idle against idle.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/limpera_process.h"
#include "support/pg_fixture.h"

using namespace limpera::testsupport;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct ProcessFigures {
  long rssKiB = -1;
  int fds = -1;
  int threads = -1;
  long long pgSessions = -1;
};

long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

int countFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Sessions on the cluster other than the one asking: during the soak only
// limpera connects.
long long pgSessions(const PgServer& pg) {
  auto c = OpenSession(pg, "postgres");
  if (!c) return -1;
  auto n = c->QueryValue<std::int64_t>(
      "SELECT count(*)::bigint FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()");
  return n ? *n : -1;
}

ProcessFigures measure(pid_t pid, const PgServer& pg) {
  return {statusField(pid, "VmRSS"), countFds(pid), static_cast<int>(statusField(pid, "Threads")), pgSessions(pg)};
}

struct Latencies {
  std::mutex mu;
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, int> failed;
  void Add(const std::string& what, double t, bool ok) {
    std::lock_guard lock(mu);
    ms[what].push_back(t);
    if (!ok) ++failed[what];
  }
};

void printFigures(const char* when, const ProcessFigures& f) {
  std::printf("%-6s RSS %7.1f MiB, fds %4d, threads %3d, PostgreSQL sessions %lld\n", when, f.rssKiB / 1024.0, f.fds,
              f.threads, f.pgSessions);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 20;
  const int tables = argc > 3 ? std::atoi(argv[3]) : 300;
  const auto poll = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 100);

  auto pg = TlsServer();
  if (!pg) return std::cerr << pg.error() << "\n", 2;
  auto db = TestDatabase::Create(*pg, "limpera_soak");
  if (!db) return std::cerr << db.error() << "\n", 2;
  std::string sql;
  for (int i = 0; i < tables; ++i) {
    const std::string t = "public.t" + std::to_string(i);
    sql += "CREATE TABLE " + t + " (id int PRIMARY KEY, v text); INSERT INTO " + t +
           " SELECT g, md5(g::text) FROM generate_series(1, " + std::to_string(200 + i % 7 * 300) + ") g;\n";
  }
  if (auto r = (*db)->Run(sql); !r) return std::cerr << r.error() << "\n", 2;

  auto proc = LimperaProcess::Start();
  if (!proc) return std::cerr << "cannot start limpera: " << proc.error() << "\n", 2;
  auto& p = **proc;
  const HeaderList auth = {{"X-Auth-Token", p.Token()}};
  const json connect = {{"host", pg->host}, {"port", pg->port}, {"user", pg->user}, {"password", pg->password},
                        {"dbname", (*db)->name()}};
  auto call = [&](const std::string& method, const std::string& path, const json& body = json::object()) {
    return Request(p.Port(), method, path, auth, method == "POST" ? body.dump() : "", "application/json", 60s);
  };
  if (call("POST", "/api/connect", connect).status != 200) return std::cerr << "connect failed\n", 2;
  if (call("POST", "/api/select", {{"dbname", (*db)->name()}}).status != 200) return std::cerr << "select failed\n", 2;
  for (int i = 0; i < 20; ++i) call("GET", i % 2 ? "/api/state" : "/api/activity");  // warm up

  const ProcessFigures idleBefore = measure(p.Pid(), *pg);
  std::printf("soak: %.1f min, %d clients polling every %lld ms, %d tables\n", minutes, clients,
              static_cast<long long>(poll.count()), tables);
  printFigures("idle", idleBefore);

  Latencies lat;
  std::atomic<bool> stop{false};
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long long>(minutes * 60000));
  std::vector<std::jthread> pollers;
  for (int c = 0; c < clients; ++c) {
    pollers.emplace_back([&, c] {
      for (int i = c; !stop; ++i) {
        const std::string path = i % 2 ? "/api/state" : "/api/activity";
        const auto t0 = Clock::now();
        const auto r = call("GET", path);
        lat.Add(path, std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), r.status == 200);
        std::this_thread::sleep_for(poll);
      }
    });
  }

  std::this_thread::sleep_for(15s);  // warm-up: every client polling
  const ProcessFigures start = measure(p.Pid(), *pg);
  printFigures("start", start);
  std::fflush(stdout);

  // Runs: start one (rapid, one cycle, or complete), then either let it
  // finish or cancel it after a few seconds; always wait for its end.
  int runs = 0, cancelled = 0;
  std::mt19937 rng(7);
  auto nextSample = Clock::now() + 60s;
  while (Clock::now() < end) {
    const bool full = rng() % 4 == 0;
    const auto r = call("POST", "/api/run", {{"quick", !full}, {"max_cycles", 1}, {"min_dead", 0}, {"threshold", 0}});
    lat.Add("/api/run", 0, r.status == 200);
    ++runs;
    const auto cancelAt = Clock::now() + std::chrono::milliseconds(1000 + rng() % 8000);
    const bool willCancel = rng() % 4 != 0;
    bool cancelledThis = false;
    for (;;) {
      std::this_thread::sleep_for(200ms);
      const auto s = json::parse(call("GET", "/api/state").body, nullptr, false);
      if (!(s.is_object() && s.value("running", false))) break;
      if (willCancel && !cancelledThis && Clock::now() > cancelAt) {
        call("POST", "/api/cancel");
        cancelledThis = true;
        ++cancelled;
      }
      if (Clock::now() > end + 120s) break;  // a run that never ends shows as a leak below
    }
    if (Clock::now() > nextSample) {
      const auto f = measure(p.Pid(), *pg);
      std::printf("  %3.1f min RSS %7.1f MiB, fds %4d, threads %3d, sessions %lld\n",
                  std::chrono::duration<double>(Clock::now() - (end - std::chrono::milliseconds(static_cast<long long>(minutes * 60000)))).count() / 60,
                  f.rssKiB / 1024.0, f.fds, f.threads, f.pgSessions);
      std::fflush(stdout);
      nextSample += 60s;
    }
  }
  const ProcessFigures finish = measure(p.Pid(), *pg);
  printFigures("end", finish);
  stop = true;
  pollers.clear();
  std::this_thread::sleep_for(10s);  // idle workers and keep-alive connections wind down
  const ProcessFigures idleAfter = measure(p.Pid(), *pg);
  printFigures("idle", idleAfter);
  std::printf("runs started %d (cancelled %d)\n", runs, cancelled);
  for (auto& [path, v] : lat.ms) {
    if (path == "/api/run") continue;
    std::sort(v.begin(), v.end());
    std::printf("%-14s %7zu replies, median %6.1f ms, p99 %6.1f ms, max %7.1f ms, failed %d\n", path.c_str(), v.size(),
                v[v.size() / 2], v[v.size() * 99 / 100], v.back(), lat.failed[path]);
  }
  std::printf("growth under load: RSS %+.1f MiB, fds %+d, threads %+d, PostgreSQL sessions %+lld\n",
              (finish.rssKiB - start.rssKiB) / 1024.0, finish.fds - start.fds, finish.threads - start.threads,
              finish.pgSessions - start.pgSessions);
  std::printf("growth idle:       RSS %+.1f MiB, fds %+d, threads %+d, PostgreSQL sessions %+lld\n",
              (idleAfter.rssKiB - idleBefore.rssKiB) / 1024.0, idleAfter.fds - idleBefore.fds,
              idleAfter.threads - idleBefore.threads, idleAfter.pgSessions - idleBefore.pgSessions);
  return 0;
}
