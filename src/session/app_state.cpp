#include "session/app_state.h"

#include "platform/memory_pools.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace limpera::session {
namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. It needs equal lengths, hence the size check. An empty text is refused even
// if the token were empty.
bool equalsToken(std::string_view given, const std::string& token) {
  if (given.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

std::string NewToken() {
  std::array<unsigned char, 32> raw{};
  // Without random bytes the token could be guessed, so the program stops instead of going on.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::fputs("limpera: fonte de números aleatórios indisponível\n", stderr);
    std::abort();
  }
  std::array<unsigned char, 48> b64{};  // 4 * ceil(32 / 3) + NUL
  // 32 bytes encode to 44 characters, the last one a padding sign; `n` leaves out the closing NUL.
  // The token ends up 43 characters long.
  const int n = EVP_EncodeBlock(b64.data(), raw.data(), static_cast<int>(raw.size()));
  std::string out(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Swapped for the URL-safe alphabet, so the token can stand in a query string without escaping.
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

AppState::AppState(std::string token, Stores stores) : token_(std::move(token)), stores_(std::move(stores)) {}

std::shared_ptr<AppState> NewAppState(Stores stores) {
  return std::make_shared<AppState>(NewToken(), std::move(stores));
}

bool AppState::Authorized(std::string_view headerToken, std::string_view queryToken) const {
  if (equalsToken(headerToken, token_)) return true;
  return equalsToken(queryToken, token_);
}

void AppState::SetOnShutdown(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onShutdown_ = std::move(callback);
}

// Returns a copy, so the caller can run the callback without holding the lock.
std::function<void()> AppState::OnShutdown() const {
  std::lock_guard lock(mu_);
  return onShutdown_;
}

AppState::Connection AppState::ConnectionSnapshot() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<const db::DatabaseManager> AppState::Manager() const {
  std::lock_guard lock(mu_);
  return conn_.db;
}

void AppState::SetConnection(Connection connection) {
  std::lock_guard lock(mu_);
  if (!(conn_.db && conn_.params == connection.params)) {
    conn_.db = std::move(connection.db);
    conn_.params = std::move(connection.params);
    diagnosis_.dbname.clear();
  }
  conn_.databases = std::move(connection.databases);
  conn_.pgVersion = std::move(connection.pgVersion);
  conn_.tls = connection.tls;
}

bool AppState::SetDatabases(const std::shared_ptr<const db::DatabaseManager>& from,
                            std::vector<std::string> databases) {
  std::lock_guard lock(mu_);
  // The list was fetched without the lock; after a reconnect or disconnect it would describe a
  // server the session no longer uses.
  if (conn_.db != from) return false;
  conn_.databases = std::move(databases);
  return true;
}

void AppState::Disconnect() {
  std::lock_guard lock(mu_);
  // run_ is left alone: a disconnect does not free the slot, the run gives it back itself.
  conn_ = {};
  diagnosis_ = {};
  runInfo_.reset();
}

AppState::Diagnosis AppState::DiagnosisSnapshot() const {
  std::lock_guard lock(mu_);
  return diagnosis_;
}

std::optional<std::uint64_t> AppState::SetDiagnosis(const std::shared_ptr<const db::DatabaseManager>& from,
                                                     Diagnosis diagnosis) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    if (conn_.db != from) return std::nullopt;
    diagnosis.serial = serial = ++lastDiagnosisSerial_;
    std::swap(diagnosis_, diagnosis);
  }
  // The diagnosis it replaces (thousands of records at times) is freed here,
  // after the session lock, which every request and event takes; and the
  // memory it held goes back to the system.
  diagnosis = {};
  platform::ReleaseFreeMemory();
  return serial;
}

std::optional<std::uint64_t> AppState::AddMeasurement(const std::shared_ptr<const db::DatabaseManager>& from,
                                                       std::string_view dbname, const std::string& table,
                                                       nlohmann::json measurement) {
  std::lock_guard lock(mu_);
  if (conn_.db != from || diagnosis_.dbname != dbname) return std::nullopt;
  // Records are never changed once shared: readers may hold the old object.
  auto next = std::make_shared<nlohmann::json>(diagnosis_.measurements ? *diagnosis_.measurements
                                                                       : nlohmann::json::object());
  (*next)[table] = std::move(measurement);
  diagnosis_.measurements = std::move(next);
  return diagnosis_.serial = ++lastDiagnosisSerial_;
}

AppState::Selection AppState::SelectedDatabase() const {
  std::lock_guard lock(mu_);
  return {conn_.db, diagnosis_.dbname};
}

std::shared_ptr<SubscriberQueue> AppState::Subscribe() {
  auto q = std::make_shared<SubscriberQueue>();
  {
    std::lock_guard lock(subsMu_);
    subs_.insert(q);
  }
  // Checked after insertion so a concurrent BeginClosing cannot miss it.
  if (closing_.load()) q->Interrupt();
  return q;
}

void AppState::Unsubscribe(const std::shared_ptr<SubscriberQueue>& queue) {
  std::lock_guard lock(subsMu_);
  subs_.erase(queue);
}

void AppState::Broadcast(const Envelope& envelope) {
  std::vector<std::shared_ptr<SubscriberQueue>> targets;
  {
    std::lock_guard lock(subsMu_);
    targets.assign(subs_.begin(), subs_.end());
  }
  // Delivered outside the lock. A queue unsubscribed since the copy is kept alive by its shared
  // pointer and may still get this envelope.
  for (const auto& q : targets) q->TryPut(envelope);
}

std::shared_ptr<RunHandle> AppState::Run() const {
  std::lock_guard lock(mu_);
  return run_;
}

void AppState::SetRun(std::shared_ptr<RunHandle> handle) {
  std::lock_guard lock(mu_);
  run_ = std::move(handle);
  // Progress belongs to one run, so it must not outlast a change of handle.
  progress_.reset();
}

// Checking and claiming under one lock keeps two start requests from both finding the slot free. A
// null handle only asks: it can get Free without taking the slot. A missing database is reported
// ahead of a busy slot.
AppState::RunSlot AppState::ClaimRun(std::shared_ptr<RunHandle> handle) {
  std::lock_guard lock(mu_);
  if (!conn_.db || diagnosis_.dbname.empty()) return RunSlot::NoDatabase;
  if (run_) return RunSlot::Busy;
  if (handle) {
    run_ = std::move(handle);
    progress_.reset();
  }
  return RunSlot::Free;
}

void AppState::ReleaseRun(const std::shared_ptr<RunHandle>& handle) {
  std::lock_guard lock(mu_);
  // Releases only its own handle, so a late call cannot drop a run that started since.
  if (run_ == handle) {
    run_ = nullptr;
    progress_.reset();
  }
}

void AppState::SetProgress(std::optional<StatementProgress> progress) {
  std::lock_guard lock(mu_);
  progress_ = std::move(progress);
}

std::optional<StatementProgress> AppState::Progress() const {
  std::lock_guard lock(mu_);
  return progress_;
}

AppState::Selection AppState::StartRunInfo(std::string mode, bool reindex) {
  std::lock_guard lock(mu_);
  Selection selected{conn_.db, diagnosis_.dbname};
  // An unusable selection leaves the earlier record as it was; the caller has to check what it
  // gets back.
  if (selected.Usable()) runInfo_.emplace(selected.dbname, std::move(mode), reindex);
  return selected;
}

void AppState::AppendRunEvent(RunEventPtr event) {
  std::lock_guard lock(mu_);
  // After a disconnect during the run there is no record, and the event is dropped here.
  if (runInfo_) runInfo_->Append(std::move(event));
}

std::optional<RunInfo::Snapshot> AppState::RunInfoSnapshot() const {
  std::lock_guard lock(mu_);
  if (!runInfo_) return std::nullopt;
  return runInfo_->Take();
}

void AppState::ReplaceRunInfo(std::optional<RunInfo> info) {
  std::lock_guard lock(mu_);
  runInfo_ = std::move(info);
}

AppState::View AppState::Snapshot() const {
  // Taken under one lock, so the parts of the view belong to the same moment.
  std::lock_guard lock(mu_);
  View view{conn_, diagnosis_, run_ != nullptr, std::nullopt, progress_};
  if (runInfo_) view.runInfo = runInfo_->Take();
  return view;
}

void AppState::RecordActivity(std::string_view dbname, std::string_view level, int idleInTx, int longestXact,
                              int blocked, ActClock::time_point now) {
  ActSample s{now, std::string(dbname), std::string(level), idleInTx, longestXact, blocked};
  std::lock_guard lock(mu_);
  activity_.Record(std::move(s));
}

std::optional<ActRecent> AppState::RecentDanger(std::string_view dbname, ActClock::time_point now) const {
  std::lock_guard lock(mu_);
  return activity_.Recent(dbname, now);
}

ActivityHistory AppState::ActivitySnapshot() const {
  std::lock_guard lock(mu_);
  return activity_;
}

std::size_t AppState::SubscriberCount() const {
  std::lock_guard lock(subsMu_);
  return subs_.size();
}

void AppState::BeginClosing() {
  // The flag is set before the set is copied, while Subscribe inserts before it reads the flag. A
  // queue that arrives meanwhile is therefore interrupted by at least one side.
  closing_.store(true);
  std::vector<std::shared_ptr<SubscriberQueue>> targets;
  {
    std::lock_guard lock(subsMu_);
    targets.assign(subs_.begin(), subs_.end());
  }
  for (const auto& q : targets) q->Interrupt();
}

}  // namespace limpera::session
