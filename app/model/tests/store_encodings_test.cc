// The protected store's value encodings: the security switches in their three forms, the location
// id lists and the migration marker, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/model/location_id_list.h"
#include "app/model/location_migration_marker.h"
#include "app/model/security_settings.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

TEST(SecuritySettings, ReadsTheCurrentAndOlderFormsAndNothingElse) {
  // An empty expected value means that the text must be refused as a whole; no switch is ever
  // taken from a partly readable text.
  struct Case {
    std::string_view text;
    std::optional<SecuritySettings> expected;  // kill switch, DNS, WebRTC, automatic reconnect
  };
  // In "v2|1|0|0|1|0" the values are kill switch 1, DNS 0, a dropped 0, WebRTC 1 and reconnect 0.
  // In "v1|0|1|0|1" the third value is dropped as well, WebRTC is set to on, and the fourth is
  // reconnect. Each version has a fixed number of values, and each value must be exactly "0" or
  // "1", without spaces or leading zeros.
  const Case cases[] = {
      {"v3|1|1|1|1", SecuritySettings{true, true, true, true}},
      {"v3|1|0|0|1", SecuritySettings{true, false, false, true}},
      {"v3|0|0|0|0", SecuritySettings{false, false, false, false}},
      // v2's third value is read and dropped.
      {"v2|1|0|0|1|0", SecuritySettings{true, false, true, false}},
      {"v2|0|1|1|0|1", SecuritySettings{false, true, false, true}},
      // v1 had no WebRTC switch: on.
      {"v1|0|1|0|1", SecuritySettings{false, true, true, true}},
      {"v1|1|0|1|0", SecuritySettings{true, false, true, false}},
      {"v3|1|1|true|1", std::nullopt},
      {"v2|1|0|x|1|0", std::nullopt},  // the dropped value must be readable too
      {"v1|1|1|2|1", std::nullopt},
      {"v3|1|1|1", std::nullopt},
      {"v3|1|1|1|1|", std::nullopt},
      {"v3|1|1|1|1|1", std::nullopt},
      {"v2|1|1|1|1", std::nullopt},
      {"v1|1|1|1|1|1", std::nullopt},
      {"v4|1|1|1|1", std::nullopt},
      {"V3|1|1|1|1", std::nullopt},
      {"v3|1|1|1| 1", std::nullopt},
      {"v3|01|1|1|1", std::nullopt},
      {"v3||1|1|1", std::nullopt},
      {"", std::nullopt},
      {"v3", std::nullopt},
      {"1|1|1|1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecuritySettings::TryParse(c.text), c.expected) << c.text;
  }
}

TEST(SecuritySettings, WritesTheCurrentFormOnly) {
  // A default-constructed value has all four switches on, so that is what gets written before
  // anything is changed.
  EXPECT_EQ(SecuritySettings{}.ToStorageValue(), "v3|1|1|1|1");
  EXPECT_EQ((SecuritySettings{true, false, true, false}.ToStorageValue()), "v3|1|0|1|0");
  EXPECT_EQ((SecuritySettings{false, true, false, true}.ToStorageValue()), "v3|0|1|0|1");
  // Tells a text already in the v3 form from an older one that TryParse still reads.
  EXPECT_TRUE(IsCurrentSecuritySettingsForm("v3|1|1|1|1"));
  EXPECT_FALSE(IsCurrentSecuritySettingsForm("v2|1|0|0|1|0"));
  EXPECT_FALSE(IsCurrentSecuritySettingsForm("v1|0|1|0|1"));
  // Goes through all 16 combinations, with the kill switch as the highest bit: 10 is binary 1010
  // and gives "v3|1|0|1|0". Two switches swapped on only one side would show up here.
  for (int bits = 0; bits < 16; ++bits) {
    const SecuritySettings settings{(bits & 8) != 0, (bits & 4) != 0, (bits & 2) != 0,
                                    (bits & 1) != 0};
    EXPECT_EQ(SecuritySettings::TryParse(settings.ToStorageValue()), settings) << bits;
  }
}

TEST(LocationIdList, DropsEmptyIdsAndRepeatsBothWays) {
  using Ids = std::vector<std::string>;
  struct Written {
    Ids ids;
    std::string_view stored;
  };
  // Ids are joined by line feeds, so "x\ny" is left out: it would be read back as two ids. Nothing
  // is trimmed, which makes "de-fra", " de-fra" and "de-fra\r" three different ids. The first
  // occurrence sets the order.
  const Written written[] = {
      {{"a", "", "b", "a"}, "a\nb"},
      {{}, ""},
      {{"", ""}, ""},
      {{"x\ny", "z", "z"}, "z"},
      {{"b", "a", "c", "a", "b"}, "b\na\nc"},
      {{"de-fra", " de-fra", "de-fra\r"}, "de-fra\n de-fra\nde-fra\r"},
  };
  for (const Written& c : written) EXPECT_EQ(EncodeLocationIds(c.ids), c.stored) << c.stored;

  struct Read {
    std::optional<std::string_view> stored;
    Ids ids;
  };
  // An absent value and an empty one both give an empty list. Decoding drops empty lines and
  // repeats itself, so it does not depend on the text having come from EncodeLocationIds.
  const Read read[] = {
      {std::nullopt, {}},
      {"", {}},
      {"\n\n", {}},
      {"a\nb", {"a", "b"}},
      {"\na\n\nb\na\n", {"a", "b"}},
      {"c\nb\nc\na", {"c", "b", "a"}},
      {"one", {"one"}},
  };
  for (const Read& c : read) {
    EXPECT_EQ(DecodeLocationIds(c.stored), c.ids) << (c.stored ? *c.stored : "(absent)");
  }
}

TEST(LocationMigrationMarker, IsCompactJsonWithItsMembersInOrder) {
  // The members are, in order, id, device, target and user. The expected text has them in the same
  // order, since the comparison is on the exact bytes.
  const StoredLocationMigration migration{"mig-1", "dev-2", "fr-par", "user-3"};
  EXPECT_EQ(EncodeLocationMigrationMarker(migration),
            R"({"version":1,"migration":{"id":"mig-1","device":"dev-2","target":"fr-par",)"
            R"("user":"user-3"}})");
  EXPECT_EQ(EncodeLocationMigrationMarker(std::nullopt), R"({"version":1,"migration":null})");
  // Texts are escaped as JSON, and read back as they were.
  const StoredLocationMigration quoted{"a\"b", "c\\d", "é\n", "u/1"};
  const std::string stored = EncodeLocationMigrationMarker(quoted);
  EXPECT_EQ(stored, "{\"version\":1,\"migration\":{\"id\":\"a\\\"b\",\"device\":\"c\\\\d\","
                    "\"target\":\"é\\n\",\"user\":\"u/1\"}}");
  // The decoder takes parsed JSON, so the stored text is parsed here first.
  EXPECT_EQ(DecodeLocationMigrationMarker(Json::parse(stored)), quoted);
  EXPECT_EQ(DecodeLocationMigrationMarker(Json::parse(EncodeLocationMigrationMarker(migration))),
            migration);

  try {
    EncodeLocationMigrationMarker(StoredLocationMigration{"\xff", "d", "t", "u"});
    // Reached only when nothing was thrown; without it, a marker written from the byte 0xff, which
    // can't occur in UTF-8, would pass unnoticed.
    ADD_FAILURE() << "ill-formed UTF-8 was written";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), kInvalidMigrationMarker);
  }
}

TEST(LocationMigrationMarker, RefusesAnotherVersionOrAnIncompleteRecord) {
  struct Case {
    std::string_view stored;
    const char* failure;  // null: read
    std::optional<StoredLocationMigration> expected;
  };
  const StoredLocationMigration full{"m", "d", "t", "u"};
  // A wrong version or a migration that is neither null nor an object gives the invalid-marker
  // message. An object in which one of the four texts is missing, empty or of another type gives
  // the incomplete one, so {} is incomplete while [] is invalid.
  const Case cases[] = {
      {R"({"version":1,"migration":null})", nullptr, std::nullopt},
      {R"({"version":1,"migration":{"id":"m","device":"d","target":"t","user":"u"}})", nullptr,
       full},
      // Members in any order, extra members ignored, 1.0 is version 1.
      {R"({"migration":{"user":"u","target":"t","device":"d","id":"m","x":2},"version":1.0})",
       nullptr, full},
      {R"({"version":2,"migration":null})", kInvalidMigrationMarker, {}},
      {R"({"version":"1","migration":null})", kInvalidMigrationMarker, {}},
      {R"({"version":true,"migration":null})", kInvalidMigrationMarker, {}},
      {R"({"migration":null})", kInvalidMigrationMarker, {}},
      {R"({"version":1})", kInvalidMigrationMarker, {}},
      {R"({"version":1,"migration":[]})", kInvalidMigrationMarker, {}},
      {R"({"version":1,"migration":"m"})", kInvalidMigrationMarker, {}},
      {R"([1])", kInvalidMigrationMarker, {}},
      {R"(null)", kInvalidMigrationMarker, {}},
      {R"({"version":1,"migration":{"id":"m","device":"d","target":"t"}})",
       kIncompleteMigrationMarker, {}},
      {R"({"version":1,"migration":{"id":"m","device":"d","target":"t","user":""}})",
       kIncompleteMigrationMarker, {}},
      {R"({"version":1,"migration":{"id":"m","device":7,"target":"t","user":"u"}})",
       kIncompleteMigrationMarker, {}},
      {R"({"version":1,"migration":{"id":null,"device":"d","target":"t","user":"u"}})",
       kIncompleteMigrationMarker, {}},
      {R"({"version":1,"migration":{}})", kIncompleteMigrationMarker, {}},
  };
  for (const Case& c : cases) {
    // Adds the stored text to any failure reported in this round, from the try block or from the
    // handler.
    SCOPED_TRACE(c.stored);
    try {
      const std::optional<StoredLocationMigration> got =
          DecodeLocationMigrationMarker(Json::parse(c.stored));
      // Getting here means the marker was read, so a row that expects a message fails at this
      // point.
      EXPECT_EQ(c.failure, nullptr);
      EXPECT_EQ(got, c.expected);
    } catch (const FormatError& error) {
      // A row that should have been read ends the test here and shows the message it got instead.
      ASSERT_NE(c.failure, nullptr) << error.what();
      EXPECT_STREQ(error.what(), c.failure);
    }
  }
}

}  // namespace
}  // namespace kivovpn::app
