#include "platform/self_process.h"

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/win/wide_text.h"

#include <shellapi.h>

namespace limpera::platform {

std::expected<std::filesystem::path, std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(win::LastErrorText());
    // A cut path returns the buffer's full size, so only a smaller count is a complete length.
    // Otherwise the buffer doubles (260, 520, 1040) and the call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLineArgs() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (!argv) return out;
  // Starts at 1 to leave out the program's own name.
  for (int i = 1; i < count; ++i) out.push_back(win::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

// The narrow arguments are ignored: reading the UTF-16 command line keeps characters that the ANSI
// code page lacks.
std::vector<std::string> ProgramArguments(int, char**) { return CommandLineArgs(); }

namespace {

// The console's code page before this program changed it; 0: unchanged.
UINT consoleCodePageBefore = 0;

}  // namespace

// The code page belongs to the console, not to this process: the shell the
// user typed in keeps it after the program ends, so it is given back then.
// (Wine keeps a code page per process, so only Windows shows this.)
void UseUtf8Console() {
  const UINT before = ::GetConsoleOutputCP();
  if (before == 0 || before == CP_UTF8 || consoleCodePageBefore != 0) return;  // no console, or nothing to change
  if (!::SetConsoleOutputCP(CP_UTF8)) return;
  consoleCodePageBefore = before;
  std::atexit([] { ::SetConsoleOutputCP(consoleCodePageBefore); });
}

int CurrentPid() { return static_cast<int>(::GetCurrentProcessId()); }

namespace {

// The creation time (100 ns units since 1601) of a process that has not
// ended; empty otherwise. With the pid it names one process even after the
// pid is given to another.
std::string creationTimeOf(HANDLE process) {
  if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return {};
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
  const unsigned long long t = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(t);
}

}  // namespace

std::string ProcessStartTime(int pid) {
  win::UniqueHandle h(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.Ok()) return {};
  return creationTimeOf(h.Get());
}

bool WaitForProcessEnd(int pid, const std::string& start, std::chrono::milliseconds limit) {
  // No handle: no such process, or one this user may not open (another
  // user's, which is not the one waited for).
  win::UniqueHandle h(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.Ok()) return true;
  const std::string created = creationTimeOf(h.Get());
  if (created.empty() || (!start.empty() && created != start)) return true;
  const auto ms = limit.count() <= 0 ? 0 : limit.count() >= INFINITE ? INFINITE - 1 : limit.count();
  return ::WaitForSingleObject(h.Get(), static_cast<DWORD>(ms)) != WAIT_TIMEOUT;
}

// An interactive Windows session always has a desktop to draw on.
bool HasDisplay() { return true; }

std::string FolderWriteProblem(const std::filesystem::path& folder) {
  const auto probe = folder / (".limpera-write-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(::GetTickCount64()));
  // Creating a file tests the real permissions. CREATE_NEW fails rather than open an existing
  // file, and closing the handle on return deletes the probe.
  win::UniqueHandle h(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h.Ok()) return PathText(folder) + ": " + win::LastErrorText();
  return {};
}

CommandInterpreter SystemCommandInterpreter() {
  if (const wchar_t* comspec = ::_wgetenv(L"COMSPEC"); comspec && *comspec)
    return {ScriptLanguage::WindowsCommand, std::filesystem::path(comspec)};
  return {ScriptLanguage::WindowsCommand, std::filesystem::path(L"C:\\Windows\\System32\\cmd.exe")};
}

}  // namespace limpera::platform
