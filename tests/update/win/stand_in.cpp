// Stands in for the programs the Windows hand-over deals with, noting what
// it was asked to do in "<its own path>.log" (one UTF-8 line per start):
//   --update-wait PID START   the program's own wait (the same code)
//   hold FILE                 a running program: stays until FILE exists
//                             (two minutes at most)
//   /S                        the installer: copies itself to the path in
//                             LIMPERA_UPDATE_INSTALLED, or ends with the
//                             status written in "<its own path>.fail"
//   anything else             a program started by the updater
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/files.h"
#include "platform/self_process.h"
#include "update/command_script.h"
#include "update/update_wait.h"

namespace fs = std::filesystem;
using namespace limpera;

namespace {

fs::path self() {
  auto exe = platform::ExecutablePath();
  return exe ? *exe : fs::path();
}

void note(const std::string& line) {
  fs::path log = self();
  log += ".log";
  std::ofstream(log, std::ios::app | std::ios::binary) << line << "\n";
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  if (auto waited = update::RunUpdateWait(args)) return *waited;

  if (args.size() == 2 && args[0] == "hold") {
    note("hold");
    const fs::path release = fs::path(std::u8string(args[1].begin(), args[1].end()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(release) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }

  if (args.size() == 1 && args[0] == "/S") {
    fs::path fail = self();
    fail += ".fail";
    if (auto status = platform::ReadWholeFile(fail)) {
      note("install failed " + *status);
      return std::stoi(*status);
    }
    const wchar_t* target = ::_wgetenv(L"LIMPERA_UPDATE_INSTALLED");
    if (!target || !*target) {
      note("install: no target");
      return 4;
    }
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    // (libstdc++'s copy_file cannot replace a file on Windows.)
    if (!::CopyFileW(self().c_str(), target, FALSE)) {
      note("install error " + std::to_string(::GetLastError()));
      return 5;
    }
    note("installed " + platform::PathText(target));
    return 0;
  }

  note("started " + joined(args));
  return 0;
}
