#include "platform/detached_process.h"

#include <vector>

#include "platform/win/wide_text.h"

namespace limpera::platform {
namespace {

// One argument quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal except before a quote, where they double.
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

}  // namespace

std::expected<int, std::string> SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::wstring wprogram = win::Widen(program);
  std::wstring line;
  appendQuoted(line, wprogram);
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, win::Widen(a));
  }
  // A program named with a folder is run as named; a bare name is searched
  // for the way the system searches commands (its folders, then PATH).
  const bool named = program.find_first_of("/\\") != std::string::npos;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited (the listening socket must not stay open in it);
  // without a console of its own the child has no standard handles, and a
  // new process group keeps this console's Ctrl+C from reaching it.
  if (!::CreateProcessW(named ? wprogram.c_str() : nullptr, line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                        &si, &pi))
    return std::unexpected(program + ": " + win::LastErrorText());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(pi.dwProcessId);
}

}  // namespace limpera::platform
