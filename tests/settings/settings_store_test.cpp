/*
 * Runs SettingsStore against a real folder, from the first save through damaged files, failed
 * writes and threads saving at once. Each store() call builds a new store and Protector, so a save
 * and a later load meet only through the files. Stored bytes are JSON sealed by the Protector, and
 * the tests reach below the store to replace those bytes or the key file. The rule behind most
 * cases is that a file that can no longer open is renamed and logged, never overwritten.
 * LogCapture has to be alive before the call whose log lines are checked.
 */
#include "settings/settings_store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_folder.h"
#include "support/log_capture.h"

namespace limpera::settings {
namespace {

using testsupport::LogCapture;
using TempFolder = testsupport::DataFolder;

std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Looks for the ".tmp." mark in file names; a save that ended, well or badly, should leave none.
std::vector<std::string> temporariesIn(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// The password includes non-ASCII letters, so a round trip also covers UTF-8 text.
SavedSettings sample() {
  return SavedSettings{"pg.example", 5432, "maint", "Sup3r-S3cret!ção", "app", 2.5, 500, false, true, 4};
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The identity file lies in root, not in the data folder, so that folder does not exist until
  // something is saved.
  SettingsStoreTest() {
    std::ofstream(root.Path() / "machine-id") << "aaaabbbbccccdddd\n";
  }
  // The key name is relative to root: "data/.limpera-key" lies beside the settings, while a plain
  // name such as "someone-else" gives a separate key on the same machine.
  platform::Protector protectorWithKey(const std::string& keyName) const {
    return platform::Protector({root.Path() / keyName, {root.Path() / "machine-id"}});
  }
  SettingsStore store(const std::string& keyName = "data/.limpera-key") const {
    return SettingsStore(data(), protectorWithKey(keyName));
  }
  std::filesystem::path data() const { return root.Path() / "data"; }
  std::filesystem::path conf() const { return data() / ".limpera-conf"; }
  std::filesystem::path prefs() const { return data() / ".limpera-prefs"; }
  TempFolder root;
};

TEST_F(SettingsStoreTest, SaveCreatesTheFolderAndLoadGivesTheRecordBack) {
  ASSERT_FALSE(std::filesystem::exists(data()));
  // The key lives inside the data folder and Protect creates no folders, so Save must create the
  // folder before it seals.
  ASSERT_TRUE(store().Save(sample()));
  struct stat st {};
  ASSERT_EQ(::stat(conf().c_str(), &st), 0);
  // Owner-only access, the same as for the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample());
  EXPECT_TRUE(temporariesIn(data()).empty());
}

TEST_F(SettingsStoreTest, NeitherThePasswordNorTheJsonAppearsInTheFile) {
  ASSERT_TRUE(store().Save(sample()));
  const std::string bytes = readBytes(conf());
  // One needle is a JSON key and the others are field values, so both structure and content must
  // be hidden.
  for (const std::string needle : {"Sup3r-S3cret", "password", "pg.example", "maint"}) {
    EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
  }
}

TEST_F(SettingsStoreTest, AnEmptyPasswordIsKept) {
  SavedSettings s = sample();
  s.password = "";
  ASSERT_TRUE(store().Save(s));
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->password, "");
}

TEST_F(SettingsStoreTest, NothingSavedLoadsAsNothingWithoutALogLine) {
  LogCapture log;
  EXPECT_FALSE(store().Load());
  // LoadPrefs has no "nothing" result; an absent file gives an empty record, and so does a damaged
  // one.
  EXPECT_EQ(store().LoadPrefs(), Prefs{});
  EXPECT_TRUE(log.Lines().empty());
}

// Each bad file gives nothing, one line saying why and one saying where it
// was kept: it is moved aside as ".bad" with its bytes intact, so the next
// load finds nothing (silently) and the next save cannot overwrite it.
TEST_F(SettingsStoreTest, FilesThatDoNotOpenOrDecodeLoadAsNothingAndAreKeptAside) {
  // This first save also makes the folder and the key that the cases below write to and seal with.
  ASSERT_TRUE(store().Save(sample()));
  const std::string good = readBytes(conf());
  std::string flipped = good;
  // The middle of the file lies well past the five header bytes, so the change is reported as
  // damage rather than as an unknown format or version.
  flipped[flipped.size() / 2] ^= 0x20;
  auto sealedUnder = [&](const std::string& key, const std::string& plain) {
    auto r = protectorWithKey(key).Protect(plain);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failure is recorded
    // and an empty string is returned.
    EXPECT_TRUE(r);
    return r.value_or("");
  };
  struct Case {
    const char* name;
    std::string bytes;
    // Both expected lines are only prefixes, because the rest may be the JSON parser's own
    // wording.
    std::string settingsLine;
    std::string prefsLine;
  };
  const std::string damaged = "desproteção de dados falhou: dados danificados ou protegidos por outro usuário ou máquina";
  // The same bytes serve both files. The last case has a wrong kind for one key of each record,
  // and each decoder ignores the other's key. Prefs mark a decoding failure with "(formato)" and
  // an opening failure without it.
  const std::vector<Case> cases = {
      {"empty file", "", "Falha ao carregar configurações salvas: desproteção de dados falhou: dados vazios",
       "Falha ao carregar prefs: desproteção de dados falhou: dados vazios"},
      {"byte flipped", flipped, "Falha ao carregar configurações salvas: " + damaged,
       "Falha ao carregar prefs: " + damaged},
      {"another user's key", sealedUnder("someone-else", "{}"), "Falha ao carregar configurações salvas: " + damaged,
       "Falha ao carregar prefs: " + damaged},
      {"clear json", R"({"host":"x"})",
       "Falha ao carregar configurações salvas: desproteção de dados falhou: formato desconhecido",
       "Falha ao carregar prefs: desproteção de dados falhou: formato desconhecido"},
      {"sealed non-json", sealedUnder("data/.limpera-key", "not json"), "Falha ao carregar configurações salvas: ",
       "Falha ao carregar prefs (formato): "},
      {"sealed wrong kind", sealedUnder("data/.limpera-key", R"({"port":"x","update_available":"x"})"),
       "Falha ao carregar configurações salvas: campo \"port\"",
       "Falha ao carregar prefs (formato): campo \"update_available\""},
  };
  for (const auto& c : cases) {
    writeBytes(conf(), c.bytes);
    writeBytes(prefs(), c.bytes);
    LogCapture log;
    EXPECT_FALSE(store().Load()) << c.name;
    EXPECT_EQ(store().LoadPrefs(), Prefs{}) << c.name;
    auto lines = log.Lines();
    // Two lines for each file: the reason, then the new name. Load runs first, so its lines are 0
    // and 1, and those of LoadPrefs are 2 and 3.
    ASSERT_EQ(lines.size(), 4u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.settingsLine)) << c.name << ": " << lines[0];
    EXPECT_EQ(lines[1], "Arquivo danificado guardado como " + conf().string() + ".bad") << c.name;
    EXPECT_TRUE(lines[2].starts_with(c.prefsLine)) << c.name << ": " << lines[2];
    EXPECT_EQ(lines[3], "Arquivo danificado guardado como " + prefs().string() + ".bad") << c.name;

    for (const auto& file : {conf(), prefs()}) {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
      auto bad = file;
      // Appends to the file name itself; the / operator would add a folder level instead.
      bad += ".bad";
      EXPECT_EQ(readBytes(bad), c.bytes) << c.name;
      // Frees the name for the next case, whose copy would otherwise get a numbered name.
      std::filesystem::remove(bad);
    }
    // While this inner capture lives, lines go to it and not to the outer one. It ends first,
    // which hands logging back in the right order.
    LogCapture again;
    EXPECT_FALSE(store().Load()) << c.name;
    EXPECT_TRUE(again.Lines().empty()) << c.name;
  }
}

// The 5-byte key file of a real report: saving used to fail for good. Now
// the damaged key is kept aside and replaced, the settings sealed under the
// old key (which can no longer open) are kept aside too instead of being
// overwritten, and the new save loads back.
TEST_F(SettingsStoreTest, ADamagedKeyIsReplacedAndTheOldSettingsKeptAside) {
  struct Case {
    const char* name;
    bool loadFirst;  // the state poll loads before the user saves again
  } cases[] = {{"save right away", false}, {"load, then save", true}};
  for (const auto& c : cases) {
    // Both rounds start from nothing, so neither sees the other's key or ".bad" files.
    std::filesystem::remove_all(data());
    ASSERT_TRUE(store().Save(sample()));
    ASSERT_TRUE(store().SavePrefs({"t", true, "v", ""}));
    // Taken before the key is damaged, to compare later with the copies kept aside.
    const std::string oldConf = readBytes(conf());
    const std::string oldPrefs = readBytes(prefs());
    const auto key = data() / ".limpera-key";
    writeBytes(key, "12345");

    LogCapture log;
    // Here the load itself moves the old settings aside; in the other round Save has to do it.
    // Both ways must end with the same files.
    if (c.loadFirst) {
      EXPECT_FALSE(store().Load()) << c.name;
    }
    SavedSettings next = sample();
    next.host = "novo";
    ASSERT_TRUE(store().Save(next)) << c.name;
    // By now Save has already made a new key, so the old prefs are sound bytes under a lost key.
    // They must be kept aside all the same.
    ASSERT_TRUE(store().SavePrefs({"u", false, "w", ""})) << c.name;

    EXPECT_EQ(readBytes(data() / ".limpera-key.bad"), "12345") << c.name;
    EXPECT_EQ(std::filesystem::file_size(key), 32u) << c.name;
    EXPECT_EQ(readBytes(data() / ".limpera-conf.bad"), oldConf) << c.name;
    EXPECT_EQ(readBytes(data() / ".limpera-prefs.bad"), oldPrefs) << c.name;
    auto loaded = store().Load();
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(*loaded, next) << c.name;
    EXPECT_EQ(store().LoadPrefs().updateVersion, "w") << c.name;

    bool keyLogged = false;
    // Searches instead of using a fixed position, because the other lines depend on whether a load
    // came first.
    for (const auto& l : log.Lines())
      if (l.starts_with("Chave de proteção danificada (chave de proteção inválida em " + key.string() + " (5 bytes))"))
        keyLogged = true;
    EXPECT_TRUE(keyLogged) << c.name;
  }
}

// An earlier ".bad" is never replaced by a later damaged file.
TEST_F(SettingsStoreTest, RepeatedDamageKeepsEveryCopy) {
  std::filesystem::create_directories(data());
  // Each load moves its file away, so the next write starts with a free name. The copies are
  // numbered from 2: ".bad", ".bad.2", ".bad.3".
  for (const std::string bytes : {"first", "second", "third"}) {
    writeBytes(conf(), bytes);
    EXPECT_FALSE(store().Load());
  }
  EXPECT_EQ(readBytes(data() / ".limpera-conf.bad"), "first");
  EXPECT_EQ(readBytes(data() / ".limpera-conf.bad.2"), "second");
  EXPECT_EQ(readBytes(data() / ".limpera-conf.bad.3"), "third");
}

// A save never destroys a file that does not open: it is kept aside first.
TEST_F(SettingsStoreTest, SavingOverADamagedFileKeepsItAside) {
  std::filesystem::create_directories(data());
  // Right letters and version but only 14 bytes, short of the 33-byte minimum, so it passes the
  // header checks and fails on length.
  writeBytes(conf(), "LMPR\x01truncated");
  ASSERT_TRUE(store().Save(sample()));
  EXPECT_EQ(readBytes(data() / ".limpera-conf.bad"), "LMPR\x01truncated");
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample());
  // A good file is simply replaced: nothing set aside.
  SavedSettings next = sample();
  next.port = 6543;
  ASSERT_TRUE(store().Save(next));
  // ".bad" is already taken by the first copy, so a second one would show up under this name.
  EXPECT_FALSE(std::filesystem::exists(data() / ".limpera-conf.bad.2"));
  EXPECT_EQ(store().Load()->port, 6543);
}

TEST_F(SettingsStoreTest, PrefsRoundTripAndAnEmptyRecord) {
  Prefs p{"2026-03-07T14:05:09-03:00", true, "1.6.0", "/home/u/.local/share/limpera/update/x"};
  ASSERT_TRUE(store().SavePrefs(p));
  EXPECT_EQ(store().LoadPrefs(), p);
  ASSERT_TRUE(store().SavePrefs({}));
  EXPECT_EQ(store().LoadPrefs(), Prefs{});
  // Opens the file without the store to see the stored text: an empty record is written as "{}",
  // not expressed by removing the file.
  auto plain = protectorWithKey("data/.limpera-key").Unprotect(readBytes(prefs()));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{}");
}

TEST_F(SettingsStoreTest, AFolderThatCannotBeCreatedFailsSilently) {
  // A plain file in the path stops folder creation even for root, which permission bits would not.
  writeBytes(root.Path() / "blocker", "a file where a folder should be");
  SettingsStore s(root.Path() / "blocker" / "limpera", protectorWithKey("blocker/limpera/.limpera-key"));
  LogCapture log;
  EXPECT_FALSE(s.Save(sample()));
  EXPECT_FALSE(s.SavePrefs({"t", true, "v", ""}));
  // The false result is the only sign of this failure, unlike sealing and writing failures, which
  // are logged.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(SettingsStoreTest, AProtectionFailureIsLoggedAndLeavesTheFileUntouched) {
  ASSERT_TRUE(store().Save(sample()));
  const std::string before = readBytes(conf());
  // A key that cannot be made (its folder does not exist) makes protection fail.
  SettingsStore broken(data(), protectorWithKey("missing-folder/key"));
  LogCapture log;
  SavedSettings other = sample();
  other.host = "elsewhere";
  EXPECT_FALSE(broken.Save(other));
  EXPECT_FALSE(broken.SavePrefs({"t", false, "", ""}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Falha ao salvar configurações: proteção de dados falhou: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Falha ao salvar prefs: proteção de dados falhou: ")) << lines[1];
  // A failed seal must end the save before the old file is moved or written.
  EXPECT_EQ(readBytes(conf()), before);
}

// A write that fails half-way (here: the file size limit) must not cost the
// settings saved earlier. Works for root too, unlike a read-only folder.
TEST_F(SettingsStoreTest, AFailedWriteIsLoggedAndKeepsTheEarlierFile) {
  // The key is made here, under the normal limit, so the later failure comes from writing the
  // records.
  ASSERT_TRUE(store().Save(sample()));
  ASSERT_TRUE(store().SavePrefs({"t", true, "v", ""}));
  const std::string before = readBytes(conf());
  SavedSettings bigger = sample();
  // 4096 characters cannot fit in the 1024 bytes allowed below, while the records saved above do.
  bigger.host = std::string(4096, 'h');
  Prefs biggerPrefs{std::string(4096, 't'), true, "v", ""};

  LogCapture log;
  // By default this signal ends the process when a write passes the limit; ignored, the write
  // returns an error that the store can handle.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are held in variables and checked after the limit and handler are restored, so a
  // failing check cannot leave the limit in force for later tests.
  const bool saved = store().Save(bigger);
  const bool savedPrefs = store().SavePrefs(biggerPrefs);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_FALSE(savedPrefs);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The message names the final file, not the temporary one.
  EXPECT_TRUE(lines[0].starts_with("Falha ao salvar configurações: " + conf().string() + ": ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Falha ao salvar prefs: " + prefs().string() + ": ")) << lines[1];
  EXPECT_EQ(readBytes(conf()), before);
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample());
  EXPECT_EQ(store().LoadPrefs().updateVersion, "v");
  EXPECT_TRUE(temporariesIn(data()).empty());
}

TEST_F(SettingsStoreTest, ConcurrentSavesLeaveOneWholeRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          SavedSettings s = sample();
          // Port and host both encode the thread and round, so a mixed record would show. With t =
          // 3 and r = 7 the port is 3007 and the host is 307 times "d".
          s.port = t * 1000 + r;
          s.host = std::string(static_cast<std::size_t>(100 * t + r), 'a' + static_cast<char>(t));
          // Counted in an atomic and checked once the threads have joined.
          if (!store().Save(s)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  // Which save comes last is not fixed, so the writer is worked out from the port: 3007 / 1000 is
  // 3 and 3007 % 1000 is 7. The host must then match that same pair.
  const int t = loaded->port / 1000;
  const int r = loaded->port % 1000;
  ASSERT_LT(t, kThreads);
  EXPECT_EQ(loaded->host, std::string(static_cast<std::size_t>(100 * t + r), 'a' + static_cast<char>(t)));
  EXPECT_TRUE(temporariesIn(data()).empty());
}

}  // namespace
}  // namespace limpera::settings
