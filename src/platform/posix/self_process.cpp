#include "platform/self_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace limpera::platform {

std::expected<std::filesystem::path, std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return p;
}

std::vector<std::string> CommandLineArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < all.size()) {
    // Arguments are separated by NUL bytes, and empty ones are kept: "prog\0\0x\0" gives "prog",
    // "" and "x", of which the first is then dropped.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    parts.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!parts.empty()) parts.erase(parts.begin());
  return parts;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // With argc at 0 both ends are argv, giving an empty list instead of a range that starts past
  // its end.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void UseUtf8Console() {}

int CurrentPid() { return static_cast<int>(::getpid()); }

namespace {

struct ProcStat {
  std::string state;  // "R", "S", … "Z" for one that ended and waits to be reaped
  std::string start;  // clock ticks since boot
};

std::optional<ProcStat> readStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks and ")"; the fields
  // that follow the last ")" are plain: state is the first, start time the 20th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  ProcStat out;
  std::string field;
  for (int i = 1; i <= 20; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 1) out.state = field;
  }
  out.start = field;
  return out;
}

}  // namespace

std::string ProcessStartTime(int pid) {
  auto stat = readStat(pid);
  return stat ? stat->start : std::string();
}

bool WaitForProcessEnd(int pid, const std::string& start, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto stat = readStat(pid);
    if (!stat || stat->state == "Z" || (!start.empty() && stat->start != start)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

std::string FolderWriteProblem(const std::filesystem::path& folder) {
  std::string probe = (folder / ".limpera-write-test-XXXXXX").string();
  // mkstemp() replaces the X characters inside probe, so probe then holds the real name that is
  // unlinked below.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return folder.string() + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

CommandInterpreter SystemCommandInterpreter() { return {ScriptLanguage::PosixShell, "/bin/sh"}; }

}  // namespace limpera::platform
