// Applying an update: every way it can fail, what the reply says, what the
// log says, what stays in the update folder, and that the running
// executable is never touched.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/log_capture.h"
#include "update/apply.h"
#include "update/sha256_file.h"
#include "update_env.h"

namespace limpera::testing {
namespace {

using testsupport::LogCapture;

namespace fs = std::filesystem;
using testsupport::CannedReply;

// serve answers at this path and the tests count requests for it, so the manifests' addresses are
// built from the same constant.
constexpr const char* kInstallerPath = "/releases/limpera-1.6.0";
// Compared with the file after each update attempt to show that the program was left as it was.
const std::string kOldProgram = "#!/bin/sh\necho old program\n";

// 200 KiB that differ from the old program, with a known hash.
std::string newProgram() {
  std::string s = "#!/bin/sh\necho new program\n";
  // The loop watches the total size, first lines included, so the result is exactly 204800 bytes.
  for (std::uint64_t i = 0; s.size() < 200 * 1024; ++i) s += static_cast<char>(testsupport::GeneratedByte(i));
  return s;
}

class ApplyTest : public UpdateServerSuite {
 protected:
  void SetUp() override {
    UpdateServerSuite::SetUp();
    installer_ = newProgram();
    sha_ = Sha256Hex(installer_);
    fs::create_directories(home_ / "app");
    WriteFile(exe(), kOldProgram);
  }

  fs::path exe() const { return home_ / "app" / "limpera"; }
  fs::path updateDir() const { return home_ / "data" / "update"; }

  update::ApplyContext context() const {
    update::ApplyContext ctx{.endpoint = endpoint(), .store = *store_, .runningVersion = "1.5.2"};
    ctx.executable = exe();
    ctx.updateDir = updateDir();
    ctx.waitPid = 1;  // never ends during a test; the script is not run here
    // The updater's own behaviour is tested where it really runs; here the
    // interpreter only has to start.
    ctx.shell = "/bin/true";
    return ctx;
  }

  // Scripts the server for one case: the manifest, the installer by attempt number counted from 1,
  // a redirect, and 404 for anything else.
  void serve(const std::string& manifest, std::function<CannedReply(int attempt)> installer) {
    // Shared by pointer because the server copies the reply function for each request; a counter
    // held by value would start again in every copy.
    auto attempts = std::make_shared<int>(0);
    server_->SetReplies([=, this](const std::string& path) {
      if (path == kManifestPath) return CannedReply{.body = manifest};
      if (path == kInstallerPath) return installer(++*attempts);
      // Sends the client from HTTPS to plain http. The target has the installer's path, but a
      // client that refuses the protocol never asks for it, so the installer count stays at 0.
      if (path == "/to-http")
        return CannedReply{.status = 302,
                           .headers = {{"Location", "http://127.0.0.1:" + std::to_string(server_->Port()) + kInstallerPath}}};
      return CannedReply{.status = 404};
    });
  }

  std::string installer_;
  std::string sha_;
};

TEST_F(ApplyTest, EachFailureAnswersItsMessageAndLeavesTheProgramAlone) {
  const std::string url = server_->URL(kInstallerPath);
  const std::string other = installer_ + "tampered";
  const std::string otherSha = Sha256Hex(other);
  auto always = [](CannedReply r) { return [r](int) { return r; }; };
  const std::string half = std::to_string(installer_.size() / 2) + " de " + std::to_string(installer_.size());

  struct Case {
    std::string name;
    std::string manifest;  // empty: the manifest answers 404
    std::function<CannedReply(int)> installer;
    std::function<void(update::ApplyContext&)> adjust;
    std::string error;     // empty: success; otherwise the reply's error (prefix when ending in "…")
    std::string logLine;
    int installerRequests;
    std::set<std::string> leftInFolder;
  } cases[] = {
      {"manifest 404", "", always({}), nullptr, "o servidor de atualização respondeu HTTP 404",
       "[update] falha ao consultar o manifest: o servidor de atualização respondeu HTTP 404", 0, {}},
      // Only a newer release is installed, whatever asks for it.
      {"the same version", ManifestJson("1.5.2", url, sha_), always({.body = installer_}), nullptr,
       "A versão 1.5.2 não é mais nova que a versão em uso (1.5.2); a atualização foi recusada.",
       "[update] versão 1.5.2 não é mais nova que a versão em uso 1.5.2; recusada", 0, {}},
      {"the same version, written longer", ManifestJson("1.5.2.0", url, sha_), always({.body = installer_}), nullptr,
       "A versão 1.5.2.0 não é mais nova que a versão em uso (1.5.2); a atualização foi recusada.", "", 0, {}},
      {"an older version", ManifestJson("1.4.10", url, sha_), always({.body = installer_}), nullptr,
       "A versão 1.4.10 não é mais nova que a versão em uso (1.5.2); a atualização foi recusada.", "", 0, {}},
      {"an older version with a suffix", ManifestJson("1.5.1-hotfix9", url, sha_), always({.body = installer_}),
       nullptr, "A versão 1.5.1-hotfix9 não é mais nova que a versão em uso (1.5.2); a atualização foi recusada.", "",
       0, {}},
      {"newer than a later running version", ManifestJson("1.6.0", url, sha_), always({.body = installer_}),
       [](update::ApplyContext& c) { c.runningVersion = "1.10.0"; },
       "A versão 1.6.0 não é mais nova que a versão em uso (1.10.0); a atualização foi recusada.", "", 0, {}},
      {"installer address is http:", ManifestJson("1.6.0", "http://127.0.0.1/x", sha_), always({}), nullptr,
       "O endereço do instalador não usa HTTPS; a atualização foi recusada.",
       "[update] endereço do instalador recusado (não é HTTPS): http://127.0.0.1/x", 0, {}},
      {"installer redirects to http:", ManifestJson("1.6.0", server_->URL("/to-http"), sha_), always({}), nullptr,
       "Protocol \"http\" not supported…", "[update] tentativa 3/3 falhou no download: Protocol \"http\"", 0, {}},
      {"installer 404", ManifestJson("1.6.0", url, sha_), always({.status = 404}), nullptr,
       "o servidor respondeu HTTP 404", "[update] falha ao preparar o instalador: o servidor respondeu HTTP 404", 6,
       {}},
      {"body cut after half its length", ManifestJson("1.6.0", url, sha_),
       always({.body = installer_, .cutAfter = installer_.size() / 2}), nullptr,
       "a descarga ficou incompleta (" + half + " bytes) — tente novamente.",
       "[update] tentativa 1/3 falhou no download: a descarga ficou incompleta", 6, {}},
      {"wrong hash three times", ManifestJson("1.6.0", url, sha_), always({.body = other}), nullptr,
       "A descarga não coincide com a firma (SHA-256): esperado " + sha_.substr(0, 16) + "…, recibido " +
           otherSha.substr(0, 16) + "…. Cancele e tente de novo; se persiste, pode ser proxy/firewall o antivírus.",
       "[update] falha definitiva: sha256 do instalador não confere com o manifest", 3, {}},
      {"upper-case sha256 never matches", ManifestJson("1.6.0", url, [&] {
         std::string up = sha_;
         for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }()),
       always({.body = installer_}), nullptr, "A descarga não coincide com a firma (SHA-256): esperado …",
       "[update] tentativa 3/3: sha256 não confere (esperado", 3, {}},
      {"over the size cap, announced", ManifestJson("1.6.0", url, sha_), always({.body = installer_}),
       [](update::ApplyContext& c) { c.maxDownloadBytes = 64 * 1024; }, "a descarga excede o limite de 65536 bytes.",
       "[update] falha ao preparar o instalador: a descarga excede o limite de 65536 bytes.", 6, {}},
      {"over the size cap, no length", ManifestJson("1.6.0", url, sha_),
       always({.body = installer_, .declareLength = false}),
       [](update::ApplyContext& c) { c.maxDownloadBytes = 64 * 1024; }, "a descarga excede o limite de 65536 bytes.",
       "[update] tentativa 1/3 falhou no download: a descarga excede o limite", 6, {}},
      {"update folder cannot be made", ManifestJson("1.6.0", url, sha_), always({.body = installer_}),
       [&](update::ApplyContext& c) {
         WriteFile(home_ / "blocker", "a file where a folder should be");
         c.updateDir = home_ / "blocker" / "update";
       },
       "Não foi possível criar a pasta de atualização: …", "[update] falha ao criar a pasta de atualização: ", 0, {}},
      {"executable not found", ManifestJson("1.6.0", url, sha_), always({.body = installer_}),
       [](update::ApplyContext& c) { c.executable.clear(); }, "Não foi possível localizar o executável.", "", 0, {}},
      {"the updater cannot start", ManifestJson("1.6.0", url, sha_), always({.body = installer_}),
       [&](update::ApplyContext& c) { c.shell = home_ / "no-such-shell"; },
       "Não foi possível iniciar o atualizador: No such file or directory",
       "[update] falha ao iniciar o atualizador: No such file or directory", 1, {".limpera-setup-1.6.0"}},
      {"success", ManifestJson("1.6.0", url, sha_), always({.body = installer_}), nullptr, "",
       "[update] atualização 1.6.0 preparada — o instalador rodará ao reiniciar o app", 1,
       {".limpera-setup-1.6.0", "limpera-update.sh"}},
      {"no Content-Length", ManifestJson("1.6.0", url, sha_), always({.body = installer_, .declareLength = false}),
       nullptr, "", "[update] download iniciado: " + url + " (Content-Length=-1, status=200)", 1,
       {".limpera-setup-1.6.0", "limpera-update.sh"}},
      {"hash matches at the second try", ManifestJson("1.6.0", url, sha_),
       [&](int attempt) { return CannedReply{.body = attempt == 1 ? other : installer_}; }, nullptr, "",
       "[update] tentativa 1/3: sha256 não confere (esperado " + sha_ + ", baixado " + otherSha + ")", 2,
       {".limpera-setup-1.6.0", "limpera-update.sh"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updateDir());
    ASSERT_TRUE(store_->SavePrefs({}));
    serve(c.manifest, c.installer);
    if (c.manifest.empty()) server_->SetReplies([](const std::string&) { return CannedReply{.status = 404}; });
    auto ctx = context();
    if (c.adjust) c.adjust(ctx);
    const int before = server_->Requests(kInstallerPath);

    LogCapture log;
    const auto reply = update::Apply(ctx);
    const auto lines = log.Lines();

    if (c.error.empty()) {
      EXPECT_EQ(reply, (nlohmann::json{{"ok", true}, {"restarting", true}, {"version", "1.6.0"}}));
      EXPECT_EQ(ReadFile(updateDir() / ".limpera-setup-1.6.0"), installer_);
      EXPECT_EQ(store_->LoadPrefs().pendingUpdatePath, (updateDir() / ".limpera-setup-1.6.0").string());
      const auto perms = fs::status(updateDir() / "limpera-update.sh").permissions();
      EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
    } else {
      EXPECT_EQ(reply.at("ok"), false) << reply.dump();
      const std::string got = reply.value("error", "");
      if (c.error.ends_with("…")) {
        EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - std::string("…").size()))) << got;
      } else {
        EXPECT_EQ(got, c.error);
      }
      EXPECT_EQ(reply.size(), 2u) << reply.dump();
    }
    EXPECT_TRUE(HasLine(lines, "[update] aplicação de atualização iniciada"));
    if (!c.logLine.empty()) {
      EXPECT_TRUE(HasLine(lines, c.logLine)) << JoinLines(lines);
    }
    EXPECT_EQ(server_->Requests(kInstallerPath) - before, c.installerRequests);
    EXPECT_EQ(ListFolder(updateDir()), c.leftInFolder);
    EXPECT_EQ(ReadFile(exe()), kOldProgram) << "the running program was touched";
    EXPECT_EQ(ListFolder(home_ / "app"), std::set<std::string>{"limpera"});
  }
}

TEST_F(ApplyTest, AVerifiedDownloadIsReusedWithoutAnyRequest) {
  serve(ManifestJson("1.6.0", server_->URL(kInstallerPath), sha_), [&](int) { return CannedReply{.body = installer_}; });
  // The first attempt downloads, then cannot start its updater; the second
  // finds the installer verified in the folder.
  auto broken = context();
  // A missing shell makes the attempt fail only after the installer has been downloaded and
  // verified, which leaves it in the folder for the next attempt.
  broken.shell = home_ / "no-such-shell";
  ASSERT_EQ(update::Apply(broken).at("ok"), false);
  ASSERT_EQ(server_->Requests(kInstallerPath), 1);

  LogCapture log;
  const auto reply = update::Apply(context());
  EXPECT_EQ(reply.at("ok"), true) << reply.dump();
  // Still the one request of the failed attempt. Only the installer's path is counted, so this
  // says nothing about the manifest.
  EXPECT_EQ(server_->Requests(kInstallerPath), 1);
  EXPECT_TRUE(HasLine(log.Lines(), "[update] instalador já presente e verificado: " +
                                       (updateDir() / ".limpera-setup-1.6.0").string()))
      << JoinLines(log.Lines());

  // A file of the right name but other content is not trusted.
  WriteFile(updateDir() / ".limpera-setup-1.6.0", "stale");
  // The stale file fails the hash check, so the installer is requested a second time and replaces
  // it.
  EXPECT_EQ(update::Apply(context()).at("ok"), true);
  EXPECT_EQ(server_->Requests(kInstallerPath), 2);
  EXPECT_EQ(ReadFile(updateDir() / ".limpera-setup-1.6.0"), installer_);
}

// Runs `work` in a child process; when this process is the superuser, the
// child first becomes the unprivileged user 65534, for whom folders of
// root's with mode 0755 are really read-only. Returns what `work` returned.
std::string asUnprivilegedUser(const std::function<std::string()>& work) {
  // The child works on its own copy of the memory, so its result has to come back through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Only the calling thread exists in the child. The test server's thread stays in the parent and
  // answers the child's requests from there.
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it does not go on with the remaining tests or run the
  // fixture's clean-up a second time.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Groups go first and the user last: after setuid the process no longer has the right to
    // change its groups.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      out = "cannot drop privileges";
    else
      out = work();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Reading before waiting also matters: a child with more output than the pipe holds would block,
  // and waitpid would never return.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Collected only so that the child does not stay a zombie; a child that died shows as missing
  // output instead.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(ApplyTest, FoldersThisUserCannotWriteStopTheUpdateBeforeAnyDownload) {
  // The unprivileged child must read the authority and reach the server.
  const fs::path ca = home_ / "ca.pem";
  fs::copy_file(certs_->caFile, ca);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The child runs as another user and needs read and search rights on this folder to reach
  // anything inside it.
  fs::permissions(home_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  serve(ManifestJson("1.6.0", server_->URL(kInstallerPath), sha_), [&](int) { return CannedReply{.body = installer_}; });

  struct Case {
    std::string name;
    fs::path exeDir;     // made by this (root) process, 0755
    fs::path updateDir;
    // In each case only one of the two folders belongs to the child, so the error shows which
    // check stopped the update.
    bool exeDirOwnedByChild;
    bool updateDirOwnedByChild;
    std::string error;
    std::string logLine;
  } cases[] = {
      {"executable folder of the system", home_ / "usr-bin", home_ / "upd1", false, true,
       "Esta instalação é gerida pelo sistema; atualize pelo gerenciador de pacotes.",
       "[update] pasta do executável sem permissão de escrita: "},
      {"update folder not writable", home_ / "own-bin", home_ / "upd2", true, false,
       "Não foi possível criar a pasta de atualização: …", "[update] falha ao criar a pasta de atualização: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [dir, childOwns] : {std::pair{c.exeDir, c.exeDirOwnedByChild}, {c.updateDir, c.updateDirOwnedByChild}}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
      // As root, the folder is handed to the user the child will become; folders not handed over
      // stay root's with mode 0755.
      if (childOwns && ::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
      }
      if (!childOwns && ::geteuid() != 0) fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const fs::path program = c.exeDir / "limpera";
    WriteFile(program, kOldProgram);
    // Taken for all paths together, so a request for the installer or any other address would show
    // in the difference.
    const int before = server_->TotalRequests();

    auto ctx = context();
    // Points to the readable copy made above, since the child opens the file with its own rights.
    ctx.endpoint.caFile = ca.string();
    ctx.executable = program;
    ctx.updateDir = c.updateDir;
    const std::string out = asUnprivilegedUser([&] {
      // Captured inside the child, because its log lines never reach the parent's memory; they
      // travel behind the reply in the same string.
      LogCapture log;
      const auto reply = update::Apply(ctx);
      return reply.dump() + "\n" + JoinLines(log.Lines());
    });
    // dump() without indentation writes one line and escapes newlines inside strings, so the first
    // newline is the end of the reply.
    const auto nl = out.find('\n');
    // A child that could not drop its privileges, or died before writing, returns text without a
    // newline and stops here with that text shown.
    ASSERT_NE(nl, std::string::npos) << out;
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, and the
    // next check reports it.
    const auto reply = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
    ASSERT_TRUE(reply.is_object()) << out;
    // The default is true, so a reply without "ok" fails this check instead of passing as a
    // refusal.
    EXPECT_EQ(reply.value("ok", true), false);
    const std::string err = reply.value("error", "");
    if (c.error.ends_with("…")) {
      // Three is the length of "…" in UTF-8 bytes.
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
    EXPECT_EQ(server_->TotalRequests() - before, 1) << "only the manifest is asked for";
    EXPECT_EQ(ReadFile(program), kOldProgram);
    EXPECT_EQ(ListFolder(c.exeDir), std::set<std::string>{"limpera"});
    // The refusal must come before anything is written, so not even an empty partial file is
    // allowed.
    EXPECT_EQ(ListFolder(c.updateDir), std::set<std::string>{});
  }
}

// Compares the file's hash with that of the same bytes in memory, at sizes around the 64 KiB
// border: nothing, less than a block, exactly one, one byte more, and 307217 bytes, which are four
// full blocks and 45073 bytes.
TEST(Sha256File, HashesInBlocksLikeTheWholeBuffer) {
  const fs::path dir = testsupport::MakeTempDir("limpera-sha");
  struct Case {
    std::string name;
    std::size_t size;
  } cases[] = {{"empty", 0}, {"one byte", 1}, {"one block", 64 * 1024}, {"block and a bit", 64 * 1024 + 1},
               {"several blocks", 300 * 1024 + 17}};
  for (const auto& c : cases) {
    std::string bytes;
    // Blocks differ from one another, so a repeated or swapped block changes the hash: the byte at
    // offset 0 is 0, while the one at 65536 is 8, from 65536 >> 13.
    for (std::size_t i = 0; i < c.size; ++i) bytes += static_cast<char>(testsupport::GeneratedByte(i));
    WriteFile(dir / "f", bytes);
    auto got = update::Sha256File(dir / "f");
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, Sha256Hex(bytes)) << c.name;
    EXPECT_EQ(update::FileSize(dir / "f"), c.size) << c.name;
  }
  WriteFile(dir / "f", "abc");
  // The published SHA-256 of "abc" ties the result to a fixed value; the loop above only shows
  // that two functions agree.
  EXPECT_EQ(*update::Sha256File(dir / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = update::Sha256File(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // A missing file has size 0, the same as an empty one, so only Sha256File's error tells them
  // apart.
  EXPECT_EQ(update::FileSize(dir / "missing"), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace limpera::testing
