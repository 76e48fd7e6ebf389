// The status reply and its 12-hour memory in the preferences.
#include <chrono>

#include "fmtutil/fmtutil.h"
#include "support/log_capture.h"
#include "update/check_status.h"
#include "update_env.h"

namespace limpera::testing {
namespace {

using testsupport::LogCapture;
using namespace std::chrono_literals;
using testsupport::CannedReply;
using update::CheckStatus;

// Each test sets what the server answers, calls check with a chosen time, then compares the reply
// with the stored preferences and often the request count, which shows whether the network was
// used.
class CheckStatusTest : public UpdateServerSuite {
 protected:
  // Replaces the server's answers. The lambda captures body by value because it is called after
  // this function has returned.
  void serveVersion(const std::string& version, nlohmann::json extra = nlohmann::json::object()) {
    const std::string body = ManifestJson(version, "https://127.0.0.1/x", std::string(64, 'a'), extra);
    server_->SetReplies([body](const std::string& path) {
      return path == kManifestPath ? CannedReply{.body = body} : CannedReply{.status = 404};
    });
  }
  // The time is passed in, so a test can move hours ahead without waiting.
  nlohmann::json check(std::string_view running, bool force, std::chrono::system_clock::time_point now) {
    return CheckStatus(running, force, {.endpoint = endpoint(), .store = *store_, .now = now});
  }
  // Taken once per test, so expected stamps and the times given to check derive from the same
  // instant.
  const std::chrono::system_clock::time_point t0 = std::chrono::system_clock::now();
};

TEST_F(CheckStatusTest, AFreshCheckComparesVersionsAndRemembersTheResult) {
  struct Case {
    std::string remote;
    // Parts compare as numbers: 1.5.10 beats 1.5.2 although it sorts lower as text. A shorter
    // version still compares, so 1.6 is newer and 1.5 is not.
    bool available;
  } cases[] = {{"1.5.2", false}, {"1.5.10", true}, {"1.6", true}, {"1.5", false}};
  for (const auto& c : cases) {
    serveVersion(c.remote, {{"notes_url", "https://127.0.0.1/notes"}, {"required", true}});
    LogCapture log;
    // Forced because the previous case left a memory stamped t0, which would otherwise answer from
    // the second case on.
    const auto reply = check("1.5.2", /*force=*/true, t0);
    EXPECT_EQ(reply, (nlohmann::json{{"ok", true},
                                     {"cached", false},
                                     {"available", c.available},
                                     {"current_version", "1.5.2"},
                                     {"latest_version", c.remote},
                                     {"notes_url", "https://127.0.0.1/notes"},
                                     {"required", true}}))
        << c.remote;
    EXPECT_TRUE(HasLine(log.Lines(), "Verificação de atualização: local=1.5.2 remoto=" + c.remote +
                                         " disponível=" + (c.available ? "true" : "false")))
        << JoinLines(log.Lines());
    const auto prefs = store_->LoadPrefs();
    EXPECT_EQ(prefs.updateCheckedAt, fmtutil::ISODate(t0));
    EXPECT_EQ(prefs.updateVersion, c.remote);
    EXPECT_EQ(prefs.updateAvailable, c.available);
  }
}

TEST_F(CheckStatusTest, AManifestWithoutNotesOrRequiredGivesEmptyAndFalse) {
  serveVersion("1.6.0");
  const auto reply = check("1.5.2", false, t0);
  EXPECT_EQ(reply.at("notes_url"), "");
  EXPECT_EQ(reply.at("required"), false);
}

TEST_F(CheckStatusTest, WithinTwelveHoursTheMemoryAnswersWithoutARequest) {
  serveVersion("1.6.0", {{"notes_url", "https://127.0.0.1/notes"}});
  // Stores the memory the cases below rely on, with version 1.6.0 and stamp t0.
  ASSERT_EQ(check("1.5.2", false, t0).at("cached"), false);
  ASSERT_EQ(server_->TotalRequests(), 1);

  struct Case {
    std::string name;
    std::string running;
    std::chrono::seconds later;
    bool force;
    bool cached;
    bool available;
  } cases[] = {
      {"two hours later", "1.5.2", 2h, false, true, true},
      {"a minute before the end", "1.5.2", 12h - 1min, false, true, true},
      // The program was updated meanwhile: the memory says nothing newer.
      {"after updating to that version", "1.6.0", 3h, false, true, false},
      {"forced", "1.5.2", 2h, true, false, true},
  };
  for (const auto& c : cases) {
    // Every case starts from the first check's memory.
    const auto base = store_->LoadPrefs();
    // The server's count keeps growing across cases, so only the difference tells what this call
    // did.
    const int before = server_->TotalRequests();
    const auto reply = check(c.running, c.force, t0 + c.later);
    EXPECT_EQ(server_->TotalRequests(), before + (c.cached ? 0 : 1)) << c.name;
    EXPECT_EQ(reply.at("cached"), c.cached) << c.name;
    EXPECT_EQ(reply.at("available"), c.available) << c.name;
    EXPECT_EQ(reply.at("latest_version"), "1.6.0") << c.name;
    EXPECT_EQ(reply.at("current_version"), c.running) << c.name;
    // A cached reply leaves these two keys out altogether instead of giving them empty values.
    EXPECT_EQ(reply.contains("notes_url"), !c.cached) << c.name;
    EXPECT_EQ(reply.contains("required"), !c.cached) << c.name;
    // Availability is worked out again for the running version and written back even without a
    // request: running 1.6.0 against the remembered 1.6.0 turns the stored true into false.
    EXPECT_EQ(store_->LoadPrefs().updateAvailable, c.available) << c.name;
    if (c.cached) {
      // An answer from memory must not renew the stamp, or frequent calls would put off the next
      // real check forever.
      EXPECT_EQ(store_->LoadPrefs().updateCheckedAt, base.updateCheckedAt) << c.name;
    }
    // The 1.6.0 case stores false and the forced case a later stamp, so without this the outcome
    // could depend on the order of cases.
    settings::Prefs restore = base;
    ASSERT_TRUE(store_->SavePrefs(restore));
  }
}

TEST_F(CheckStatusTest, AStaleFutureOrUnreadableStampGoesToTheNetwork) {
  serveVersion("1.6.0");
  struct Case {
    std::string name;
    // The memory holds for less than twelve hours. A stamp one hour ahead has an age of -1h, which
    // an upper limit alone would accept.
    std::string checkedAt;
  } cases[] = {
      {"exactly twelve hours old", fmtutil::ISODate(t0 - 12h)},
      {"a day old", fmtutil::ISODate(t0 - 24h)},
      {"an hour in the future", fmtutil::ISODate(t0 + 1h)},
      {"not a time stamp", "ontem"},
      {"never checked", ""},
  };
  for (const auto& c : cases) {
    settings::Prefs remembered;
    remembered.updateCheckedAt = c.checkedAt;
    // Same version as the server offers, so only the request count and the cached flag show where
    // the answer came from.
    remembered.updateVersion = "1.6.0";
    ASSERT_TRUE(store_->SavePrefs(remembered));
    const int before = server_->TotalRequests();
    const auto reply = check("1.5.2", false, t0);
    EXPECT_EQ(server_->TotalRequests(), before + 1) << c.name;
    EXPECT_EQ(reply.at("cached"), false) << c.name;
    // A successful fetch replaces even an unreadable stamp, so the next call can use the memory.
    EXPECT_EQ(store_->LoadPrefs().updateCheckedAt, fmtutil::ISODate(t0)) << c.name;
  }
}

TEST_F(CheckStatusTest, AFailedCheckLeavesThePreferencesAsTheyWere) {
  server_->SetReplies([](const std::string&) { return CannedReply{.status = 500}; });
  // Thirteen hours is past the limit, so the check reaches the server unforced. The other fields
  // hold distinct values to reveal any overwrite.
  const settings::Prefs stale{.updateCheckedAt = fmtutil::ISODate(t0 - 13h),
                              .updateAvailable = true,
                              .updateVersion = "1.5.9",
                              .pendingUpdatePath = "/x"};
  ASSERT_TRUE(store_->SavePrefs(stale));
  for (int i = 0; i < 2; ++i) {  // and the next call tries the network again
    LogCapture log;
    const auto reply = check("1.5.2", false, t0);
    // The remembered 1.5.9 is not offered as a substitute when the server fails.
    EXPECT_EQ(reply, (nlohmann::json{{"ok", false}, {"error", "o servidor de atualização respondeu HTTP 500"}}));
    EXPECT_TRUE(HasLine(log.Lines(), "[update] falha ao consultar o manifest: o servidor de atualização respondeu HTTP 500"))
        << JoinLines(log.Lines());
    // The old stamp stays too; a fresh one would silence the second pass.
    EXPECT_EQ(store_->LoadPrefs(), stale);
  }
  // One request per pass, so a failed check does not retry by itself.
  EXPECT_EQ(server_->TotalRequests(), 2);
}

}  // namespace
}  // namespace limpera::testing
