#pragma once
// What every PostgreSQL benchmark needs before it measures anything: the
// cluster named by the LIMPERA_PG_* variables (scripts/pg start prints
// them), a connection and statements that must work. A benchmark has no
// one to report a failure to, so each of these prints why and exits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "db/connection_params.h"
#include "db/pg_conn.h"
#include "db/pg_error.h"
#include "db/pg_result.h"

namespace limpera::bench {

// The variable's value; exits with status 2 when it is unset or empty.
inline std::string RequiredEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set (start a cluster with scripts/pg)\n", name);
    std::exit(2);
  }
  return v;
}

// The benchmark cluster's parameters for one database.
inline db::ConnectionParams ClusterParams(const std::string& dbname) {
  db::ConnectionParams p;
  p.host = RequiredEnv("LIMPERA_PG_HOST");
  p.port = std::atoi(RequiredEnv("LIMPERA_PG_PORT").c_str());
  p.user = RequiredEnv("LIMPERA_PG_USER");
  p.password = RequiredEnv("LIMPERA_PG_PASSWORD");
  p.dbname = dbname;
  return p;
}

inline db::pg::Conn MustConnect(std::expected<db::pg::Conn, db::pg::Error> c) {
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().message.c_str());
    std::exit(1);
  }
  return std::move(*c);
}

inline db::pg::Result MustExec(db::pg::Conn& c, const std::string& sql) {
  auto r = c.Exec(sql);
  if (!r) {
    std::fprintf(stderr, "%s -- in: %.200s\n", r.error().message.c_str(), sql.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace limpera::bench
