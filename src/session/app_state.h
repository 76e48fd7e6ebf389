#pragma once
// The one session object of the process, shared by every request.
//
// Locking: one private mutex guards the session fields (connection,
// selected database and its diagnosis, run handle, run document, activity
// history, shutdown callback); a second guards the subscriber set only.
// Every accessor below takes the lock it needs for a handful of copies and
// releases it: none waits on a database, the network or the other lock, and
// callers never hold a lock of the session. Fields that belong together are
// read and written together under one lock (a connection, a diagnosis, a run
// start), and the commits that depend on which session they belong to
// compare the connection first (SetDiagnosis, SetDatabases, ReleaseRun).
// The token and the stores never change and are read without a lock.
//
// Adding session state: a private field beside its group, and an accessor
// named for what the caller means that copies out or commits under the lock.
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
#include "session/statement_progress.h"
#include "session/stores.h"
#include "session/subscriber_queue.h"

namespace limpera::db {
class DatabaseManager;
}  // namespace limpera::db

namespace limpera::session {

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  // Use NewAppState(): the shutdown path needs shared ownership.
  AppState(std::string token, Stores stores);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Access token of this process: 43 URL-safe Base64 characters.
  const std::string& Token() const { return token_; }

  // True when either the header value or the query value equals the token.
  // Empty values never match; the comparison time does not depend on where
  // a wrong value first differs.
  bool Authorized(std::string_view headerToken, std::string_view queryToken) const;

  // The saved connection and preferences, and the reports, of the data
  // folder the program was started with. Any thread.
  const settings::SettingsStore& Settings() const { return stores_.settings; }
  const reports::ReportStore& Reports() const { return stores_.reports; }

  // What a shutdown request finally runs (may be empty). Set once at
  // start-up; read by the shutdown timer.
  void SetOnShutdown(std::function<void()> callback);
  std::function<void()> OnShutdown() const;

  // Event subscriptions. Subscribe adds a new queue to the set; after
  // BeginClosing the queue comes back already interrupted.
  std::shared_ptr<SubscriberQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<SubscriberQueue>& queue);
  // Offers the envelope to every current subscriber without waiting; a
  // full queue misses it. Never takes the session fields' lock.
  void Broadcast(const Envelope& envelope);
  std::size_t SubscriberCount() const;

  // The server is going away: open event streams end (their queues are
  // interrupted) so a graceful close never waits on them.
  void BeginClosing();
  bool Closing() const { return closing_.load(); }

  // ---- Connection (session endpoints) ----
  // Set together by a successful connect, emptied together by disconnect.
  struct Connection {
    std::shared_ptr<const db::DatabaseManager> db;  // null: not connected
    std::optional<db::ConnectionParams> params;
    std::vector<std::string> databases;
    std::string pgVersion;
    // Whether the session's connections to the server are encrypted: the
    // server refused TLS and the plain retry was taken when false; not
    // known before a connect.
    std::optional<bool> tls;
  };
  Connection ConnectionSnapshot() const;
  // The manager of the current connection; null when not connected.
  std::shared_ptr<const db::DatabaseManager> Manager() const;
  // A successful connect. Another server, login or password than the
  // current one replaces the connection and forgets the selected database;
  // the same one (a page that connects twice, two tabs) keeps the current
  // manager and selection, so a selection in flight is not thrown away.
  // The database list and server version are replaced either way.
  void SetConnection(Connection connection);
  // Replaces the database list, only while `from` is still the connection's
  // manager (a connect or disconnect meanwhile has its own list).
  bool SetDatabases(const std::shared_ptr<const db::DatabaseManager>& from, std::vector<std::string> databases);
  // Forgets the connection, the selection with its diagnosis and the run
  // document, together. The run in progress is the caller's to cancel.
  void Disconnect();

  // ---- Selected database and its last diagnosis (select endpoint) ----
  // The records (diagnosis_json.h) are never changed once stored, so
  // snapshots copy the pointers, not the tables.
  struct Diagnosis {
    std::string dbname{};  // empty: none selected
    std::string dbSizePretty{};
    std::optional<std::int64_t> dbSizeBytes{};  // the same size in bytes; none when it could not be read
    std::shared_ptr<const nlohmann::json> tables{};     // array of table records; null = none
    std::shared_ptr<const nlohmann::json> estimates{};  // array of estimate records; null = none
    std::shared_ptr<const nlohmann::json> potential{};  // potential record; null = none
    std::string analyzedAt{};  // when the diagnosis was taken (local ISO date); empty = none
    bool pgstattuple = false;  // the database has the extension that measures tables exactly
    // Measurements taken since, by qualified table name (object of
    // measurement records); null = none yet.
    std::shared_ptr<const nlohmann::json> measurements{};
    // The database's wraparound record with its group of flagged tables
    // (session::WraparoundJSON); null = none.
    std::shared_ptr<const nlohmann::json> wraparound{};
    // What holds back the xmin horizon (session::HorizonJSON) and whether
    // the statistics counters were reset (session::CountersJSON); null = not read.
    std::shared_ptr<const nlohmann::json> horizon{};
    std::shared_ptr<const nlohmann::json> statisticsReset{};
    // Tells diagnoses apart: each stored diagnosis, and each measurement
    // added to one, gets a larger number (0: none), so that a reader that
    // holds one is sent it again only when it changed.
    std::uint64_t serial = 0;
    // Every invalid index of the database (session::InvalidIndexesJSON);
    // null = none read, or the reading failed.
    std::shared_ptr<const nlohmann::json> invalidIndexes{};
  };
  Diagnosis DiagnosisSnapshot() const;
  // Stores a finished diagnosis, only while `from` is still the
  // connection's manager: a diagnosis that finishes after a disconnect or a
  // new connect belongs to a session that is gone and is dropped (none).
  // Its serial when stored.
  std::optional<std::uint64_t> SetDiagnosis(const std::shared_ptr<const db::DatabaseManager>& from, Diagnosis diagnosis);
  // Keeps a measurement of `table` (qualified name) in the diagnosis,
  // replacing an earlier one of that table, only while `from` is still the
  // connection's manager and `dbname` still the selected database (none
  // otherwise: the measurement belongs to a diagnosis that is gone). The
  // diagnosis's new serial.
  std::optional<std::uint64_t> AddMeasurement(const std::shared_ptr<const db::DatabaseManager>& from,
                                              std::string_view dbname, const std::string& table,
                                              nlohmann::json measurement);

  // The connection's manager and the selected database, read together.
  struct Selection {
    std::shared_ptr<const db::DatabaseManager> db;  // null: not connected
    std::string dbname;                             // empty: none selected
    bool Usable() const { return db && !dbname.empty(); }
  };
  Selection SelectedDatabase() const;

  // ---- The maintenance run in progress (none = idle) ----
  // Set at run start, cleared by the run when it ends.
  std::shared_ptr<RunHandle> Run() const;
  void SetRun(std::shared_ptr<RunHandle> handle);
  enum class RunSlot {
    Free,         // a database is selected and no run is in progress
    NoDatabase,   // not connected, or no database selected
    Busy,         // a run is in progress (a cancelled one still finishing too)
  };
  // Checks, in that order, and installs `handle` as the run in progress when
  // the slot is Free, all at one moment. A null `handle` only checks.
  RunSlot ClaimRun(std::shared_ptr<RunHandle> handle);
  // Removes `handle` if it is still the run in progress (a start that
  // failed after claiming).
  void ReleaseRun(const std::shared_ptr<RunHandle>& handle);

  // ---- Progress of the statement the run is executing (none = nothing reported) ----
  // Replaced at each reading, emptied when the statement ends; also emptied
  // whenever the run handle changes (a run that starts or ends has none).
  void SetProgress(std::optional<StatementProgress> progress);
  std::optional<StatementProgress> Progress() const;

  // ---- The run document of the current or last run ----
  // A run's start: reads the selection and, when it is usable, replaces the
  // run document by a fresh one for it, at the same moment. When it is not
  // (a disconnect came first) the document stays as the disconnect left it.
  Selection StartRunInfo(std::string mode, bool reindex);
  // Appends a run event to the document, if there is one.
  void AppendRunEvent(RunEventPtr event);
  // A consistent copy of the document; none when there is no document.
  std::optional<RunInfo::Snapshot> RunInfoSnapshot() const;
  // Replaces the document (none: no document).
  void ReplaceRunInfo(std::optional<RunInfo> info);

  // Everything the state reply shows, taken at one moment.
  struct View {
    Connection connection;
    Diagnosis diagnosis;
    bool running = false;
    std::optional<RunInfo::Snapshot> runInfo;
    std::optional<StatementProgress> progress;
  };
  View Snapshot() const;

  // ---- Recent activity of one database (activity endpoint) ----
  // `now` is the sample's time (tests pass their own clock).
  void RecordActivity(std::string_view dbname, std::string_view level, int idleInTx, int longestXact, int blocked,
                      ActClock::time_point now = ActClock::now());
  std::optional<ActRecent> RecentDanger(std::string_view dbname, ActClock::time_point now = ActClock::now()) const;
  ActivityHistory ActivitySnapshot() const;

 private:
  const std::string token_;
  const Stores stores_;

  mutable std::mutex mu_;  // guards the fields down to subsMu_
  Connection conn_;
  Diagnosis diagnosis_;
  std::uint64_t lastDiagnosisSerial_ = 0;
  std::shared_ptr<RunHandle> run_;
  std::optional<RunInfo> runInfo_;
  std::optional<StatementProgress> progress_;
  ActivityHistory activity_;
  std::function<void()> onShutdown_;

  mutable std::mutex subsMu_;
  std::set<std::shared_ptr<SubscriberQueue>> subs_;  // guarded by subsMu_
  std::atomic<bool> closing_{false};
};

// A fresh session with a new random token, over the given stores. Aborts
// the process if the system's secure random source fails (no token, no
// safe server).
std::shared_ptr<AppState> NewAppState(Stores stores);

// 32 bytes from the secure random source, URL-safe Base64 without padding.
std::string NewToken();

}  // namespace limpera::session
