// How files and folders are shared on Windows, where the system's rules
// differ from POSIX: a log two instances append to, a file being read that
// can still be removed, the access list that keeps a folder to its user,
// and a child's working folder and environment.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/self_process.h"
#include "platform/win/private_acl.h"
#include "../temp_dir.h"

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OutputFileSharing, TwoWritersAppendToOneLog) {
  TempDir dir;
  const auto log = dir.path() / u8"limpera ção.log";
  auto first = OutputFile::Open(log, OpenMode::Append, FileAccess::OwnerOnly);
  ASSERT_TRUE(first) << first.error();
  // A second instance of the program opens the same log while the first
  // still holds it.
  auto second = OutputFile::Open(log, OpenMode::Append, FileAccess::OwnerOnly);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first->Write("um\n"));
  ASSERT_TRUE(second->Write("dois\n"));
  ASSERT_TRUE(first->Write("três\n"));
  ASSERT_TRUE(first->Close());
  ASSERT_TRUE(second->Close());
  EXPECT_EQ(contentOf(log), "um\ndois\ntrês\n");

  // A script being written has one writer.
  const auto script = dir.path() / "script.cmd";
  auto writer = OutputFile::Open(script, OpenMode::Truncate, FileAccess::OwnerExecutable);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_FALSE(OutputFile::Open(script, OpenMode::Truncate, FileAccess::OwnerExecutable));
}

TEST(OpenForReading, TheFileCanBeRemovedMeanwhile) {
  TempDir dir;
  const auto file = dir.path() / u8"instalador ção.exe";
  std::ofstream(file, std::ios::binary) << "conteúdo";

  std::FILE* f = OpenForReading(file);
  ASSERT_NE(f, nullptr);
  // Removed while it is read (a failed download cleared away while the
  // hash of the last try is still being taken), and still read whole.
  EXPECT_TRUE(RemoveFileName(file));
  char buf[32] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), std::string("conteúdo").size());
  EXPECT_EQ(std::string(buf), "conteúdo");
  std::fclose(f);
  EXPECT_FALSE(fs::exists(file));

  errno = 0;
  EXPECT_EQ(OpenForReading(dir.path() / "missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  unsigned char buf[256];
  DWORD size = 0;
  std::wstring out;
  if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
      out = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return out;
}

std::expected<win::FolderAccess, std::string> accessOfSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected("bad SDDL");
  auto access = win::AccessOfDescriptor(sd);
  ::LocalFree(sd);
  return access;
}

TEST(PrivateFolderAccess, OnlyAProtectedListForTheUserAndTheSystemIsPrivate) {
  const std::wstring me = currentUserSid();
  ASSERT_FALSE(me.empty());
  struct Case {
    std::string name;
    std::wstring sddl;
    win::FolderAccess want;
  };
  const Case cases[] = {
      {"the user and the system, protected", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;SY)",
       win::FolderAccess::Private},
      {"the user alone, protected", L"D:P(A;OICI;FA;;;" + me + L")", win::FolderAccess::Private},
      {"a denial of others changes nothing", L"D:P(D;OICI;FA;;;WD)(A;OICI;FA;;;" + me + L")",
       win::FolderAccess::Private},
      {"not protected: the parent's entries apply", L"D:(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;SY)",
       win::FolderAccess::Wider},
      {"everyone may read", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;0x1200a9;;;WD)", win::FolderAccess::Wider},
      {"the administrators", L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;BA)", win::FolderAccess::Wider},
      {"another user", L"D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)", win::FolderAccess::Wider},
      {"no list at all", L"D:NO_ACCESS_CONTROL", win::FolderAccess::Wider},
  };
  for (const auto& c : cases) {
    auto got = accessOfSddl(c.sddl);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // What EnsurePrivateFolder writes: the user and the system, full control,
  // inherited by folders and files inside, the parent's list cut off.
  auto made = win::PrivateDescriptor();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(win::AccessOfDescriptor(made->data()), win::FolderAccess::Private);
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(made->data(), SDDL_REVISION_1,
                                                                    DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(std::wstring(text), L"D:P(A;OICI;FA;;;" + me + L")(A;OICI;FA;;;SY)");
  ::LocalFree(text);
}

TEST(EnsurePrivateFolder, MakesMissingParentsAndStaysUsable) {
  TempDir dir;
  // (Wine keeps no access lists, so the list itself is checked above.)
  for (const auto& folder : {dir.path() / u8"dados ção" / "limpera" / "reports", dir.path() / "existente"}) {
    SCOPED_TRACE(PathText(folder));
    fs::create_directories(dir.path() / "existente");
    ASSERT_TRUE(EnsurePrivateFolder(folder));
    ASSERT_TRUE(EnsurePrivateFolder(folder));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(ReplaceFileAtomically(folder / "r.json", "{}", FileAccess::OwnerOnly));
    EXPECT_EQ(contentOf(folder / "r.json"), "{}");
  }
  std::ofstream(dir.path() / "arquivo") << "x";
  EXPECT_FALSE(EnsurePrivateFolder(dir.path() / "arquivo"));
  EXPECT_FALSE(EnsurePrivateFolder(dir.path() / "arquivo" / "sub"));
}

TEST(SpawnDetached, StartsInTheFolderWithTheVariablesGiven) {
  TempDir dir;
  const auto folder = dir.path() / u8"pasta ção & (x)";
  fs::create_directories(folder);
  const auto shell = SystemCommandInterpreter().program;
  // Relative names land in the working folder; the variable reaches the
  // child whatever this process's environment holds.
  auto pid = SpawnDetached(PathText(shell), {"/d", "/c", "echo", "%LIMPERA_TEST_VALUE%", ">", "out.txt"},
                           {.workingDir = folder, .environment = {{"LIMPERA_TEST_VALUE", "valor-42"}}});
  ASSERT_TRUE(pid) << pid.error();
  const auto out = folder / "out.txt";
  for (int i = 0; i < 200 && contentOf(out).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(contentOf(out).substr(0, 8), "valor-42") << contentOf(out);
  EXPECT_EQ(::GetEnvironmentVariableW(L"LIMPERA_TEST_VALUE", nullptr, 0), 0u) << "set here too";

  auto nowhere = SpawnDetached(PathText(shell), {"/c", "exit"}, {.workingDir = dir.path() / "no-such-folder"});
  EXPECT_FALSE(nowhere);
}

}  // namespace
}  // namespace limpera::platform
