// The Windows hand-over run for real by the command interpreter, for
// folders and program names that its parsing rules and the console's code
// page get wrong when a path is written into a script or a command line:
// it waits for the one process it was told of (not for others of the same
// image name), runs the installer, and starts the installed program, or
// the previous one when the installer fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/self_process.h"
#include "update/command_script.h"
#include "update/updater_launch.h"

namespace limpera::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstaller = ".limpera-setup-9.9.9.exe";

fs::path u8path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path logOf(const fs::path& program) {
  fs::path log = program;
  log += ".log";
  return log;
}

bool mentions(const fs::path& file, const std::string& text) { return contentOf(file).find(text) != std::string::npos; }

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

fs::path standIn() {
  auto exe = platform::ExecutablePath();
  return exe ? exe->parent_path() / LIMPERA_STAND_IN : fs::path();
}

// A folder at the root of the system drive, outside the user's profile, so
// that each case's path holds only the characters the case names.
class ScratchRoot {
 public:
  ScratchRoot() {
    wchar_t drive[8] = L"C:";
    ::GetEnvironmentVariableW(L"SystemDrive", drive, 8);
    std::random_device rd;
    path_ = fs::path(std::wstring(drive) + L"\\") / ("limpera-handover-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchRoot() {
    // The programs the cases started may still be on their way out.
    eventually(
        [&] {
          std::error_code ec;
          fs::remove_all(path_, ec);
          return !fs::exists(path_);
        },
        10s);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

enum class Outcome { Installs, InstallerFails, CannotWait };

struct Case {
  std::string name;
  std::string folder;   // UTF-8
  std::string program;  // the executable's file name, UTF-8
  Outcome outcome = Outcome::Installs;
};

struct Running {
  const Case* c = nullptr;
  fs::path root{}, app{}, installer{}, installed{}, updateLog{};
  int decoyPid = 0;
  std::string decoyStart{};
};

TEST(CommandHandover, WaitsInstallsAndRestartsWhateverThePathHolds) {
  const std::string longName = "limpera-com-um-nome-de-quarenta-letr.exe";
  ASSERT_EQ(longName.size(), 40u);
  const Case cases[] = {
      {"plain", "plain", "limpera.exe"},
      {"accents", "Usuário Ção", "limpera.exe"},
      {"letters outside every code page", "日本 ñ", "limpera.exe"},
      {"blanks", "Meus Programas", "limpera.exe"},
      {"ampersand", "P&D & cia", "limpera.exe"},
      {"caret", "a^b^^c", "limpera.exe"},
      {"parentheses", "Programas (x86) (2)", "limpera.exe"},
      {"percent and a variable", "100% %PATH% %", "limpera.exe"},
      {"exclamation marks", "uau! de novo!", "limpera.exe"},
      {"all of them but ! and %", "Usuário Ção & (x) ^", "limpera.exe"},
      {"a 40-character program name", "longo", longName},
      {"accents in the program name", "nome", "limpéra ção.exe"},
      {"the installer fails", "falha & (ção)", "limpera.exe", Outcome::InstallerFails},
      {"the program to wait with is gone", "sumiu", "limpera.exe", Outcome::CannotWait},
  };
  const fs::path source = standIn();
  ASSERT_TRUE(fs::exists(source)) << platform::PathText(source);
  ScratchRoot scratch;
  const auto interpreter = platform::SystemCommandInterpreter();

  std::vector<Running> running;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r{.c = &c};
    r.root = scratch.path() / u8path(c.folder);
    const fs::path update = r.root / "update";
    r.app = r.root / "app" / u8path(c.program);
    r.installer = update / kInstaller;
    r.installed = r.root / "local" / "Programs" / "limpera" / u8path(c.program);
    r.updateLog = update / kCommandScriptLog;
    const fs::path decoy = r.root / "decoy" / u8path(c.program);
    for (const auto& dir : {update, r.app.parent_path(), decoy.parent_path()}) fs::create_directories(dir);
    // The program that runs while the update is prepared, and that the
    // script asks to wait with (a stand-in; the real one is tried whole by
    // scripts/test-windows). When it is gone, another one runs.
    const fs::path held = c.outcome == Outcome::CannotWait ? r.root / "held" / u8path(c.program) : r.app;
    fs::create_directories(held.parent_path());
    fs::copy_file(source, held);
    fs::copy_file(source, r.installer);
    fs::copy_file(source, decoy);
    if (c.outcome == Outcome::InstallerFails) {
      fs::path fail = r.installer;
      fail += ".fail";
      std::ofstream(fail) << "3";
    }
    auto pid = platform::SpawnDetached(platform::PathText(held), {"hold", platform::PathText(r.root / "release")});
    ASSERT_TRUE(pid) << pid.error();
    const std::string start = platform::ProcessStartTime(*pid);
    ASSERT_FALSE(start.empty());
    // Another program of the same image name, which never ends during the
    // test: the wait is for one process, not for a name.
    auto other = platform::SpawnDetached(platform::PathText(decoy), {"hold", platform::PathText(r.root / "end-decoy")});
    ASSERT_TRUE(other) << other.error();
    r.decoyPid = *other;
    r.decoyStart = platform::ProcessStartTime(*other);

    auto handover = BuildCommandHandover(
        {.installerName = kInstaller, .executable = r.app, .installed = r.installed, .waitPid = *pid, .waitStart = start});
    ASSERT_TRUE(handover) << handover.error();
    const fs::path script = update / kCommandScriptName;
    auto file = platform::OutputFile::Open(script, platform::OpenMode::Truncate, platform::FileAccess::OwnerExecutable);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->Write(handover->script));
    ASSERT_TRUE(file->Close());
    auto started = StartUpdater({.interpreter = interpreter.program,
                                 .language = interpreter.language,
                                 .script = script,
                                 .environment = handover->environment});
    ASSERT_TRUE(started) << started.error();
    running.push_back(r);
  }

  // While the program runs, nothing is installed.
  std::this_thread::sleep_for(1500ms);
  for (const auto& r : running) {
    SCOPED_TRACE(r.c->name);
    EXPECT_TRUE(fs::exists(r.installer));
    EXPECT_FALSE(fs::exists(logOf(r.installer))) << contentOf(logOf(r.installer));
    EXPECT_FALSE(fs::exists(r.installed));
  }

  for (const auto& r : running) std::ofstream(r.root / "release") << "";
  for (const auto& r : running) {
    SCOPED_TRACE(r.c->name + ": " + platform::PathText(r.root));
    switch (r.c->outcome) {
      case Outcome::Installs:
        ASSERT_TRUE(eventually([&] { return mentions(logOf(r.installed), "started"); }, 60s))
            << "installer: " << contentOf(logOf(r.installer)) << "\nscript log: " << contentOf(r.updateLog);
        EXPECT_TRUE(mentions(logOf(r.installer), "installed " + platform::PathText(r.installed)));
        EXPECT_TRUE(eventually([&] { return !fs::exists(r.installer); }, 10s)) << "the installer stays";
        EXPECT_TRUE(mentions(r.updateLog, std::string("instalador ") + kInstaller + " concluido")) << contentOf(r.updateLog);
        EXPECT_FALSE(mentions(logOf(r.app), "started")) << "the previous program was started too";
        break;
      case Outcome::InstallerFails:
        ASSERT_TRUE(eventually([&] { return mentions(logOf(r.app), "started"); }, 60s))
            << "installer: " << contentOf(logOf(r.installer)) << "\nscript log: " << contentOf(r.updateLog);
        EXPECT_TRUE(mentions(logOf(r.installer), "install failed 3"));
        EXPECT_TRUE(mentions(r.updateLog, "terminou com o codigo 3")) << contentOf(r.updateLog);
        EXPECT_TRUE(fs::exists(r.installer)) << "a failed installer is kept for the next attempt";
        EXPECT_FALSE(fs::exists(r.installed));
        break;
      case Outcome::CannotWait:
        ASSERT_TRUE(eventually([&] { return mentions(r.updateLog, "nada foi instalado"); }, 60s))
            << contentOf(r.updateLog);
        EXPECT_FALSE(fs::exists(logOf(r.installer))) << "the installer ran without the wait";
        EXPECT_TRUE(fs::exists(r.installer));
        EXPECT_FALSE(fs::exists(r.installed));
        break;
    }
    EXPECT_EQ(platform::ProcessStartTime(r.decoyPid), r.decoyStart) << "the other program of that name ended";
  }
  for (const auto& r : running) std::ofstream(r.root / "end-decoy") << "";
  for (const auto& r : running) platform::WaitForProcessEnd(r.decoyPid, r.decoyStart, 10s);
}

}  // namespace
}  // namespace limpera::update
