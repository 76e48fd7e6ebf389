/*
 * Pins the JSON text of the two stored records and what their decoders accept. Encoding is
 * compared as exact text, so key order and left-out fields are part of the format. Decoding is
 * looser about missing and unknown keys but strict about value kinds. The two records differ on
 * empty values: settings write them, prefs leave them out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/prefs.h"
#include "settings/saved_settings.h"

namespace limpera::settings {
namespace {

TEST(SavedSettingsCodec, WritesEveryKeyInRecordOrder) {
  // The initializer follows the field order of the struct, and the JSON keys come in that same
  // order. The empty password is still written.
  SavedSettings s{"db.local", 5432, "admin", "", "postgres", 12.5, 1000, true, false, 3};
  auto j = EncodeSavedSettings(s);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j,
            R"({"host":"db.local","port":5432,"user":"admin","password":"","dbname":"postgres","threshold":12.5,)"
            R"("min_dead":1000,"no_full":true,"reindex":false,"max_cycles":3})");
  auto back = DecodeSavedSettings(*j);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SavedSettingsCodec, ANonFiniteThresholdCannotBeEncoded) {
  SavedSettings s;
  // JSON has no notation for infinity or NaN, so encoding must fail rather than write text that
  // could not be read back.
  s.threshold = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(EncodeSavedSettings(s));
  s.threshold = std::nan("");
  EXPECT_FALSE(EncodeSavedSettings(s));
}

TEST(SavedSettingsCodec, DecodesLeniencyAndStrictnessAsStoredFilesNeed) {
  struct Case {
    std::string json;
    bool ok;
    SavedSettings want;
  };
  // The expected records start from default values, so a key that is missing or null must leave
  // its field at the default.
  SavedSettings hostOnly;
  hostOnly.host = "h";
  SavedSettings withInt;
  withInt.port = 5433;
  withInt.threshold = 5;
  // Larger than a 32-bit integer can hold, so min_dead needs a wider type, while a port of
  // 99999999999 is refused as out of range.
  withInt.minDead = 9000000000;
  // A fraction is refused for port, but a whole number is accepted for threshold. The last two
  // inputs are given explicit lengths so that their NUL bytes reach the decoder; the final one is
  // 14 bytes long with the NUL inside the host value.
  const Case cases[] = {
      {R"({"host":"h"})", true, hostOnly},                                       // max_cycles missing → 0
      {R"({"host":"h","extra":{"x":1},"HOST2":"y"})", true, hostOnly},           // unknown keys ignored
      {R"({"host":"h","port":null})", true, hostOnly},                           // null leaves zero
      {R"({"port":5433,"threshold":5,"min_dead":9000000000})", true, withInt},   // integer threshold is a number
      {R"({"port":"5432"})", false, {}},
      {R"({"port":5432.5})", false, {}},
      {R"({"port":99999999999})", false, {}},
      {R"({"no_full":"true"})", false, {}},
      {R"({"host":1})", false, {}},
      {R"({"threshold":"1.0"})", false, {}},
      {R"([1,2])", false, {}},
      {R"("text")", false, {}},
      {R"({"host":)", false, {}},
      {"", false, {}},
      {std::string("\0", 1), false, {}},
      {std::string("{\"host\":\"a\0b\"}", 14), false, {}},
  };
  for (const auto& c : cases) {
    auto r = DecodeSavedSettings(c.json);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    // The wanted record has meaning only for accepted input; refused cases leave it at defaults.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.json;
    }
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(PrefsCodec, LeavesOutEmptyAndFalseFields) {
  EXPECT_EQ(EncodePrefs({}), "{}");
  // The false flag and the empty path vanish from the text, leaving two of the four keys.
  Prefs p{"2026-03-07T14:05:09-03:00", false, "1.6.0", ""};
  EXPECT_EQ(EncodePrefs(p), R"({"update_checked_at":"2026-03-07T14:05:09-03:00","update_version":"1.6.0"})");
  Prefs all{"t", true, "v", "/tmp/x.exe"};
  EXPECT_EQ(EncodePrefs(all),
            R"({"update_checked_at":"t","update_available":true,"update_version":"v","pending_update_path":"/tmp/x.exe"})");
  // EncodePrefs returns the text directly, with no failure to check, unlike the settings encoder.
  auto back = DecodePrefs(EncodePrefs(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(PrefsCodec, IgnoresUnknownKeysAndRefusesWrongKinds) {
  auto ok = DecodePrefs(R"({"update_version":"2.0","future_key":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->updateVersion, "2.0");
  EXPECT_FALSE(DecodePrefs(R"({"update_available":1})"));
  // A null document is refused, although a null field inside settings is accepted.
  EXPECT_FALSE(DecodePrefs("null"));
}

}  // namespace
}  // namespace limpera::settings
