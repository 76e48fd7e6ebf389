#include "platform/detached_process.h"

#include <cwchar>
#include <vector>

#include "platform/win/wide_text.h"

namespace limpera::platform {
namespace {

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal except before a quote, where they double.
// (The command interpreter reads "/c" lines by rules of its own: what is
// handed to it should hold no path, see the updater's launch.)
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment block with `extra` set over it (names compare
// without regard to case, as Windows reads them).
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [n, v] : extra) wide.emplace_back(win::Widen(n), win::Widen(v));
  std::wstring block;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // "=C:=C:\..." entries (a drive's current folder) start with "=".
      const auto eq = entry.find(L'=', 1);
      const std::wstring_view name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& [n, v] : wide) replaced = replaced || sameName(n, name);
      if (replaced) continue;
      block += entry;
      block += L'\0';
    }
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [n, v] : wide) {
    block += n + L"=" + v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

std::expected<int, std::string> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                              const DetachedOptions& options) {
  const std::wstring wprogram = win::Widen(program);
  std::wstring line;
  appendQuoted(line, wprogram);
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, win::Widen(a));
  }
  std::wstring env;
  if (!options.environment.empty()) env = environmentWith(options.environment);
  const std::wstring dir = options.workingDir.wstring();
  // A program named with a folder is run as named; a bare name is searched
  // for the way the system searches commands (its folders, then PATH).
  const bool named = program.find_first_of("/\\") != std::string::npos;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited (the listening socket must not stay open in it).
  // CREATE_NO_WINDOW: "The process is a console application that is being
  // run without a console window" (CreateProcess's process creation flags),
  // so it has a console, without a window, which the console programs it
  // starts in turn share: none of them flashes one. DETACHED_PROCESS would
  // leave it no console at all, and each console program it starts would
  // open a window of its own. A window program ignores the flag. (Wine draws
  // no console windows, so only Windows shows the difference.) A new process
  // group keeps this console's Ctrl+C from reaching it.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  // A job that ends its processes with this one (a terminal's, an IDE's)
  // would end the child too: it leaves the job when the job allows that.
  BOOL inJob = FALSE;
  if (::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) && inJob) flags |= CREATE_BREAKAWAY_FROM_JOB;
  auto create = [&](DWORD f) {
    return ::CreateProcessW(named ? wprogram.c_str() : nullptr, line.data(), nullptr, nullptr, FALSE, f,
                            env.empty() ? nullptr : env.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  };
  BOOL created = create(flags);
  if (!created && (flags & CREATE_BREAKAWAY_FROM_JOB) && ::GetLastError() == ERROR_ACCESS_DENIED)
    created = create(flags & ~CREATE_BREAKAWAY_FROM_JOB);
  if (!created) return std::unexpected(program + ": " + win::LastErrorText());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace limpera::platform
