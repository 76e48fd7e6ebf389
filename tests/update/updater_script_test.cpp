// The updater script, run for real by /bin/sh on files of the test's own:
// it waits for one process, swaps the program atomically, keeps the
// previous one, starts the new one with the old arguments, and puts the
// previous one back when the new one does not stay up.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/detached_process.h"
#include "platform/self_process.h"
#include "update/updater_script.h"
#include "update_env.h"

namespace limpera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program for the script to start: it writes its name and arguments to
// "ran" beside itself, then stays up until "stop" appears there.
std::string stayingProgram(const std::string& name) {
  return "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\n' " + name +
         " \"$@\" > \"$d/ran.tmp\" && mv \"$d/ran.tmp\" \"$d/ran\"\n"
         "n=0; while [ ! -f \"$d/stop\" ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n";
}
std::string failingProgram() { return "#!/bin/sh\nexit 3\n"; }

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A child process the script waits for: `sleep` until killed.
struct Sleeper {
  pid_t pid = -1;
  Sleeper() {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("120"), nullptr};
    posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ);
  }
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Sleeper() { end(); }
};

class UpdaterScript : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("limpera-updater");
    ASSERT_FALSE(root_.empty());
    // Every character a shell could take for syntax, and a marker of the template.
    dir_ = root_ / "a 'b' \"c\" $(touch PWNED) `x` ; & | * ? __APP__ \\ \nend";
    fs::create_directories(dir_);
    fs::create_directories(root_ / "update");
  }
  void TearDown() override {
    WriteFile(dir_ / "stop", "");
    std::this_thread::sleep_for(300ms);  // the started program sees "stop"
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path exe() const { return dir_ / "limpera"; }
  // The running program, executable like any installed one.
  void installOld() {
    WriteFile(exe(), stayingProgram("old"));
    fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  fs::path installer() const { return root_ / "update" / ".limpera-setup-1.6.0"; }

  void runScript(int waitPid, const std::string& waitStart) {
    const auto text = update::BuildUpdaterScript({.installer = installer(),
                                                  .executable = exe(),
                                                  .waitPid = waitPid,
                                                  .waitStart = waitStart,
                                                  .restartArgs = {"--no-browser", "--port", "it's \"9\" $(x)"}});
    const auto script = root_ / "update" / update::kUpdaterScriptName;
    WriteFile(script, text);
    auto started = platform::SpawnDetached("/bin/sh", {script.string()});
    ASSERT_TRUE(started) << started.error();
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(UpdaterScript, WaitsForTheProcessThenSwapsAndStartsTheNewProgram) {
  installOld();
  WriteFile(installer(), stayingProgram("new"));
  Sleeper running;
  ASSERT_GT(running.pid, 0);
  runScript(running.pid, platform::ProcessStartTime(running.pid));

  // While the process lives, nothing changes.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ReadFile(exe()), stayingProgram("old"));
  EXPECT_FALSE(fs::exists(dir_ / "ran"));

  running.end();
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "ran"); }, 10s)) << "the new program was not started";
  EXPECT_EQ(ReadFile(dir_ / "ran"), "new\n--no-browser\n--port\nit's \"9\" $(x)\n");
  EXPECT_EQ(ReadFile(exe()), stayingProgram("new"));
  EXPECT_EQ(ReadFile(dir_ / "limpera.old"), stayingProgram("old"));
  EXPECT_TRUE((fs::status(exe()).permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Once the new program has stayed up, the download is no longer needed.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(installer()); }, 10s));
  EXPECT_EQ(ListFolder(dir_), (std::set<std::string>{"limpera", "limpera.old", "ran"}));
  EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
  EXPECT_FALSE(fs::exists(dir_ / "PWNED"));
}

TEST_F(UpdaterScript, ANewProgramThatDoesNotStayUpIsReplacedByThePreviousOne) {
  installOld();
  WriteFile(installer(), failingProgram());
  runScript(999999999, "");  // no such process: no waiting
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "ran"); }, 15s)) << "the previous program was not started again";
  EXPECT_EQ(ReadFile(dir_ / "ran"), "old\n--no-browser\n--port\nit's \"9\" $(x)\n");
  EXPECT_EQ(ReadFile(exe()), stayingProgram("old"));
  // The download stays for a later attempt.
  EXPECT_EQ(ReadFile(installer()), failingProgram());
}

TEST_F(UpdaterScript, AnotherProcessUnderTheSamePidDoesNotKeepItWaiting) {
  installOld();
  WriteFile(installer(), stayingProgram("new"));
  Sleeper unrelated;
  ASSERT_GT(unrelated.pid, 0);
  // The pid is alive, but it is not the process that started at this tick.
  runScript(unrelated.pid, "1");
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "ran"); }, 10s));
  EXPECT_EQ(ReadFile(dir_ / "ran").substr(0, 4), "new\n");
}

TEST(ShellQuote, EveryStringBecomesOneLiteralWord) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "''"}, {"plain", "'plain'"}, {"it's", "'it'\\''s'"}, {"$(x) `y` \"z\"", "'$(x) `y` \"z\"'"}, {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::ShellQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace limpera::testing
