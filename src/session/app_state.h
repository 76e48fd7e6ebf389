#pragma once
// The one session object of the process, shared by every request.
//
// Locking: `mu` guards the session fields (the section marked below and
// onShutdown); `subsMu_` guards the subscriber set only. Never hold both,
// and never hold `mu` across a database call, a network wait or another
// lock: take it, copy out, release. `token` never changes and is read
// without a lock.
//
// Adding session state: put new fields in the "Session fields" section,
// document what writes them, and access them only under `mu`.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection_params.h"
#include "session/activity_memory.h"
#include "session/run_handle.h"
#include "session/run_info.h"
#include "session/subscriber_queue.h"

namespace limpera::db {
class DatabaseManager;
}  // namespace limpera::db

namespace limpera::session {

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // Use NewAppState(): the shutdown path needs shared ownership.
  AppState(std::string token);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Access token of this process: 43 URL-safe Base64 characters.
  const std::string& Token() const { return token_; }

  // True when either the header value or the query value equals the token.
  // Empty values never match; the comparison time does not depend on where
  // a wrong value first differs.
  bool Authorized(std::string_view headerToken, std::string_view queryToken) const;

  // What a shutdown request finally runs (may be empty). Set once at
  // start-up; read by the shutdown timer.
  void SetOnShutdown(std::function<void()> callback);
  std::function<void()> OnShutdown() const;

  // Event subscriptions. Subscribe adds a new queue to the set; after
  // BeginClosing the queue comes back already interrupted.
  std::shared_ptr<SubscriberQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<SubscriberQueue>& queue);
  // Offers the envelope to every current subscriber without waiting; a
  // full queue misses it. Never takes `mu`.
  void Broadcast(const Envelope& envelope);
  std::size_t SubscriberCount() const;

  // The server is going away: open event streams end (their queues are
  // interrupted) so a graceful close never waits on them.
  void BeginClosing();
  bool Closing() const { return closing_.load(); }

  // Guards the session fields below.
  mutable std::mutex mu;

  // ---- Session fields (guarded by mu) ----
  // (connection, selected database, diagnosis, run handle, run document and
  //  activity history are added here by the endpoints that own them)

  // Connection (api_session.cpp): set together by a successful connect,
  // emptied together by disconnect. No db = not connected.
  std::shared_ptr<const db::DatabaseManager> db;
  std::optional<db::ConnectionParams> params;
  std::vector<std::string> databases;
  std::string pgVersion;

  // Selected database and its last diagnosis (api_select.cpp): set together
  // by a successful select; dbname emptied by connect; all emptied by
  // disconnect. The records (diagnosis_json.h) are never changed once
  // stored, so readers copy the pointers, not the tables.
  std::string dbname;
  std::string dbSizePretty;
  std::shared_ptr<const nlohmann::json> tables;     // array of table records; null = none
  std::shared_ptr<const nlohmann::json> estimates;  // array of estimate records; null = none
  std::shared_ptr<const nlohmann::json> potential;  // potential record; null = none
  std::string analyzedAt;  // when the diagnosis was taken (local ISO date); empty = none

  // The maintenance run in progress (none = idle): set at run start,
  // cleared by the run when it ends. Run()/SetRun() lock mu themselves.
  std::shared_ptr<RunHandle> run;
  std::shared_ptr<RunHandle> Run() const;
  void SetRun(std::shared_ptr<RunHandle> handle);

  // The run document of the current or last run: created at run start,
  // appended to by the run's events, cleared by disconnect.
  std::optional<RunInfo> runInfo;

  // Recent activity of one database (api_activity.cpp). The operations lock
  // mu themselves; `now` is the sample's time (tests pass their own clock).
  ActivityHistory activity;
  void RecordActivity(std::string_view dbname, std::string_view level, int idleInTx, int longestXact, int blocked,
                      ActClock::time_point now = ActClock::now());
  std::optional<ActRecent> RecentDanger(std::string_view dbname, ActClock::time_point now = ActClock::now()) const;

 private:
  const std::string token_;
  std::function<void()> onShutdown_;  // guarded by mu

  mutable std::mutex subsMu_;
  std::set<std::shared_ptr<SubscriberQueue>> subs_;  // guarded by subsMu_
  std::atomic<bool> closing_{false};
};

// A fresh session with a new random token. Aborts the process if the
// system's secure random source fails (no token, no safe server).
std::shared_ptr<AppState> NewAppState();

// 32 bytes from the secure random source, URL-safe Base64 without padding.
std::string NewToken();

}  // namespace limpera::session
