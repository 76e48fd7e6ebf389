// The Windows side of the platform layer, where it differs from POSIX:
// DPAPI sealing, wide paths, renames that must not replace, the process
// facts, detached processes, and the socket calls. Built only for Windows
// (run under wine by scripts/test-windows).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/data_dir.h"
#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/open_url.h"
#include "platform/protect.h"
#include "platform/protect_key.h"
#include "platform/self_process.h"
#include "platform/set_aside.h"
#include "platform/shared_module.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/win/dpapi_failure.h"
#include "../temp_dir.h"

namespace limpera::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened gives an empty string.
std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A folder and a file name, mixing accented Latin and Japanese letters. Some tests use only one of
// the two parts.
const fs::path kWideName = fs::path(u8"relatórios ação") / u8"日本 ñ.json";

// Sealed data is the tag "LMPR", one version byte and then the DPAPI blob from offset 5. The test
// checks the round trip, then damage to the blob, then faults in the header.
TEST(ProtectorDpapi, SealsAndOpensAndRefusesEveryChange) {
  TempDir dir;
  const Protector p(ProtectKeySourceIn(dir.path()));
  for (const std::string& plain : {std::string(), std::string("x"), std::string("senha çã 日本"), std::string(100000, 'z')}) {
    SCOPED_TRACE(plain.size());
    auto sealed = p.Protect(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    // Even an empty text yields a blob behind the 5 header bytes.
    ASSERT_GT(sealed->size(), 5u);
    EXPECT_EQ(sealed->substr(0, 4), "LMPR");
    // Short texts are left out: an empty one is found in any string, and a single "x" may occur in
    // the blob by chance.
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = p.Unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
  auto sealed = p.Protect("segredo");
  ASSERT_TRUE(sealed);
  // A changed byte in the blob's head or its signature fails for good.
  // (Wine's DPAPI lets a change in the middle of the blob through, where
  // Windows refuses it too, so only these places are checked.)
  for (std::size_t at : {std::size_t{5}, sealed->size() - 17, sealed->size() - 1}) {
    std::string bad = *sealed;
    // Flipping one bit guarantees that the byte differs from what was there.
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    auto r = p.Unprotect(bad);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(r.error().permanent);
    EXPECT_EQ(r.error().message,
              "desproteção de dados falhou: dados danificados ou protegidos por outro usuário ou máquina");
  }
  struct Case {
    std::string sealed;
    std::string cause;
  };
  // Each row stops at a different check: no data, wrong tag, wrong version, nothing after the
  // header. The version row keeps the real blob, so only its version byte can be the cause.
  const Case cases[] = {
      {"", "dados vazios"},
      {"ABCD\x02xyz", "formato desconhecido"},
      {std::string("LMPR\x01") + sealed->substr(5), "versão 1 não suportada"},
      {"LMPR\x02", "dados truncados"},
  };
  for (const auto& c : cases) {
    auto r = p.Unprotect(c.sealed);
    ASSERT_FALSE(r) << c.cause;
    EXPECT_EQ(r.error().message, "desproteção de dados falhou: " + c.cause);
    EXPECT_TRUE(r.error().permanent);
  }
}

TEST(DpapiFailure, OnlyFailuresOfTheBytesAreForGood) {
  struct Case {
    std::uint32_t code;
    bool permanent;
  } cases[] = {
      {ERROR_INVALID_DATA, true},
      {ERROR_INVALID_PARAMETER, true},
      {static_cast<std::uint32_t>(NTE_BAD_DATA), true},
      {static_cast<std::uint32_t>(NTE_BAD_KEY_STATE), true},
      {static_cast<std::uint32_t>(NTE_BAD_SIGNATURE), true},
      {ERROR_NOT_ENOUGH_MEMORY, false},
      {ERROR_OUTOFMEMORY, false},
      {RPC_S_SERVER_UNAVAILABLE, false},
      {ERROR_ACCESS_DENIED, false},
      {ERROR_FILE_NOT_FOUND, false},
      {ERROR_TIMEOUT, false},
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(win::IsPermanentUnprotectFailure(c.code), c.permanent) << std::hex << c.code;
}

TEST(WidePaths, FilesUnderNamesOutsideTheCodePage) {
  TempDir dir;
  const auto file = dir.path() / kWideName;
  ASSERT_TRUE(EnsurePrivateFolder(file.parent_path()));
  // The first call creates the file and the second replaces it, so both paths meet the wide name.
  ASSERT_TRUE(ReplaceFileAtomically(file, "um", FileAccess::OwnerOnly));
  ASSERT_TRUE(ReplaceFileAtomically(file, "dois", FileAccess::OwnerOnly));
  auto read = ReadWholeFile(file);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "dois");
  // No temporary is left behind by either replacement.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  std::FILE* f = OpenForReading(file);
  ASSERT_NE(f, nullptr);
  // Zero-filled and longer than the content: after 4 bytes are read, the rest still ends the
  // string built from it below.
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "dois");

  auto out = OutputFile::Open(file, OpenMode::Append, FileAccess::OwnerOnly);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->Write(" três"));
  ASSERT_TRUE(out->Close());
  EXPECT_EQ(contentOf(file), "dois três");

  // The error names the path in UTF-8.
  auto missing = ReadWholeFile(dir.path() / kWideName.parent_path() / u8"não.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ReadFailure::Missing);
  // Looks for the folder's name as UTF-8 bytes, which text converted through the code page would
  // not contain.
  EXPECT_NE(missing.error().message.find("relat\xC3\xB3rios a\xC3\xA7\xC3\xA3o"), std::string::npos)
      << missing.error().message;
  // A folder under the name is not readable as a file.
  auto folder = ReadWholeFile(file.parent_path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, ReadFailure::Unreadable);
}

// Each round puts a new file under the same name and sets it aside. The first copy becomes ".bad"
// and the third ".bad.3", with the first still intact.
TEST(SetAside, NeverReplacesAnEarlierCopy) {
  TempDir dir;
  const auto file = dir.path() / kWideName.filename();
  for (const char* content : {"first", "second", "third"}) {
    std::ofstream(file, std::ios::binary) << content;
    auto aside = SetAside(file);
    ASSERT_TRUE(aside) << aside.error();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(contentOf(*aside), content);
  }
  auto bad = file;
  // += appends to the name itself, where / would start a new path component.
  bad += ".bad";
  auto bad3 = file;
  bad3 += ".bad.3";
  EXPECT_EQ(contentOf(bad), "first");
  EXPECT_EQ(contentOf(bad3), "third");
  // The last round moved the file away, so there is nothing left to set aside: an error naming the
  // file.
  auto gone = SetAside(file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind(PathText(file) + ": ", 0), 0u) << gone.error();
}

// The second argument allows creating a key. Without it a missing or damaged key is only reported;
// with it a good key is still returned unchanged.
TEST(LoadProtectKey, CreatesOnceAndReplacesADamagedKey) {
  TempDir dir;
  const auto keyFile = dir.path() / ".limpera-key";
  auto none = LoadProtectKey(keyFile, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KeyFailure::Missing);
  auto made = LoadProtectKey(keyFile, true);
  ASSERT_TRUE(made) << made.error().message;
  auto again = LoadProtectKey(keyFile, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(fs::file_size(keyFile), kProtectKeySize);

  // Five bytes are not a whole key, so the file counts as damaged.
  std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << "short";
  auto damaged = LoadProtectKey(keyFile, false);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, KeyFailure::Damaged);
  auto fresh = LoadProtectKey(keyFile, true);
  ASSERT_TRUE(fresh) << fresh.error().message;
  // The replacement is a new key, so data sealed under the old one cannot be opened with it.
  EXPECT_NE(*fresh, *made);
  auto kept = keyFile;
  kept += ".bad";
  EXPECT_EQ(contentOf(kept), "short");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the variable is overwritten. Only the pointer to the name is
  // kept, so the name must outlive the object; the callers pass literals.
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* old = ::_wgetenv(name)) old_ = old;
    ::_wputenv_s(name, value.c_str());
  }
  // A variable that was unset has an empty old_, and setting an empty value removes it again.
  ~ScopedEnv() { ::_wputenv_s(name_, old_.c_str()); }

 private:
  const wchar_t* name_;
  std::wstring old_;
};

TEST(DataDir, FollowsLocalAppDataAndFallsBackToTheKnownFolder) {
  TempDir dir;
  const auto local = dir.path() / kWideName.parent_path();
  {
    // Lives only in this block, so the original value is back before the next ScopedEnv saves it.
    ScopedEnv env(L"LOCALAPPDATA", local.wstring());
    EXPECT_EQ(DataDir(), local / "limpera");
    EXPECT_EQ(PrivatePageDir(), local / "limpera" / "run");
  }
  // An empty value removes the variable, which forces the fallback to the known folder.
  ScopedEnv empty(L"LOCALAPPDATA", L"");
  const auto known = DataDir();
  EXPECT_EQ(known.filename(), "limpera");
  EXPECT_TRUE(known.is_absolute()) << PathText(known);
}

TEST(SelfProcess, NamesThisProcessAndItsStart) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->filename(), "test_platform.exe");
  EXPECT_EQ(ExecutableDir(), exe->parent_path());

  const std::string start = ProcessStartTime(CurrentPid());
  EXPECT_FALSE(start.empty());
  // A process keeps its start time, so asking twice must give the same text; a process number not
  // in use gives an empty one.
  EXPECT_EQ(ProcessStartTime(CurrentPid()), start);
  EXPECT_EQ(ProcessStartTime(0x7ffffff0), "");

  TempDir dir;
  EXPECT_EQ(FolderWriteProblem(dir.path()), "");
  // The check for write access must leave nothing behind in the folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  const auto problem = FolderWriteProblem(dir.path() / "missing");
  EXPECT_EQ(problem.rfind(PathText(dir.path() / "missing") + ": ", 0), 0u) << problem;

  const auto shell = SystemCommandInterpreter();
  EXPECT_EQ(shell.language, ScriptLanguage::WindowsCommand);
  EXPECT_FALSE(shell.program.empty());
}

TEST(SpawnDetached, RunsTheProgramWithItsArgumentsWhole) {
  TempDir dir;
  const auto made = dir.path() / kWideName.filename();
  const auto shell = SystemCommandInterpreter().program;
  // The command interpreter copies the null device to a name with blanks
  // and letters outside the code page: it arrives only if the argument
  // crossed whole and wide.
  auto pid = SpawnDetached(PathText(shell), {"/c", "type", "NUL", ">", PathText(made)});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0);
  // The process runs on its own and nothing here waits for its end, so the file is polled for, up
  // to 10 seconds (200 times 50 ms).
  for (int i = 0; i < 200 && !fs::exists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(made));

  // A program that cannot be started is reported by the call itself, with its name in the error.
  auto missing = SpawnDetached(PathText(dir.path() / "no-such-program.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-program.exe"), std::string::npos) << missing.error();
}

TEST(SignalWatch, WakeFromAnotherThreadEndsTheWait) {
  SignalWatch watch;
  ASSERT_TRUE(watch.ok());
  std::thread waker([&] {
    // The pause makes it likely that the main thread is already inside Wait when Wake comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch.Wake();
  });
  EXPECT_EQ(watch.Wait(), 0);
  waker.join();
}

// A connected pair of loopback sockets and the listener they came from.
class LoopbackPair : public ::testing::Test {
 protected:
  // The order matters: Winsock is started before any socket call, and the port is read back after
  // bind because port 0 lets the system choose. One thread can connect and then accept, since the
  // system completes the connection from the backlog.
  void SetUp() override {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener_, INVALID_SOCKET);
    PrepareExclusiveListener(listener_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    RaiseListenBacklog(listener_);
    auto local = LocalAddress(listener_);
    ASSERT_TRUE(local);
    port_ = local->port;
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    addr.sin_port = htons(static_cast<u_short>(port_));
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server_ = ::accept(listener_, nullptr, nullptr);
    ASSERT_NE(server_, INVALID_SOCKET);
  }
  // Runs even when SetUp stopped halfway; sockets never opened still hold INVALID_SOCKET and are
  // skipped.
  void TearDown() override {
    for (SOCKET s : {client_, server_, listener_})
      if (s != INVALID_SOCKET) ::closesocket(s);
    ::WSACleanup();
  }
  SOCKET listener_ = INVALID_SOCKET, client_ = INVALID_SOCKET, server_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST_F(LoopbackPair, AddressesBytesAndTheEndOfTheStream) {
  auto peer = PeerAddress(server_);
  auto local = LocalAddress(client_);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(local);
  EXPECT_EQ(peer->ip, "127.0.0.1");
  // Both ends must agree: what the server sees as its peer is the client's own address.
  EXPECT_EQ(peer->port, local->port);
  EXPECT_EQ(PeerAddress(client_)->port, port_);

  char buf[16];
  // Nothing to read: a non-waiting receive says so at once.
  EXPECT_FALSE(WaitReadable(server_, std::chrono::milliseconds(20)));
  // A negative result alone does not tell "nothing yet" from a broken connection; the error code
  // read next does.
  EXPECT_LT(ReceiveSome(server_, buf, sizeof buf, Blocking::DontWait), 0);
  EXPECT_EQ(::WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_FALSE(PeerLeft(server_));

  EXPECT_TRUE(WaitWritable(client_, std::chrono::milliseconds(100)));
  ASSERT_EQ(SendSome(client_, "ping", 4), 4);
  ASSERT_TRUE(WaitReadable(server_, std::chrono::milliseconds(2000)));
  // Bytes waiting are not a departure, and the check takes none of them.
  EXPECT_FALSE(PeerLeft(server_));
  ASSERT_EQ(ReceiveSome(server_, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // Closes only the client's sending direction. The server then becomes readable with no bytes,
  // which PeerLeft reports as a departure and a receive returns as 0.
  ShutdownSending(client_);
  ASSERT_TRUE(WaitReadable(server_, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(PeerLeft(server_));
  EXPECT_EQ(ReceiveSome(server_, buf, sizeof buf), 0);
  ShutdownAndClose(client_);
  // The socket is already closed; this keeps TearDown from closing the same handle again.
  client_ = INVALID_SOCKET;
}

TEST_F(LoopbackPair, ASecondListenerOnTheSamePortIsRefused) {
  const std::string reason = ListenFailureReason("127.0.0.1", port_);
  EXPECT_EQ(reason.rfind("bind: ", 0), 0u) << reason;
  // A name longer than any name can be fails before any query is sent, so
  // nothing leaves this machine.
  const std::string tooLong = std::string(300, 'x') + ".invalid";
  const std::string lookup = ListenFailureReason(tooLong, port_);
  EXPECT_EQ(lookup.rfind("lookup " + tooLong + ": ", 0), 0u) << lookup;
}

}  // namespace
}  // namespace limpera::platform
