// The settings store on a scripted end, where the test decides when each read is answered: the
// older entries are read side by side, and an answer of another type is a type error.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/bridges/secure_store.h"
#include "app/bridges/tests/bridge_outcome.h"
#include "app/runtime/testing/scripted_channel_end.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using testing::ScriptedAnswer;

class SecureStoreScriptedTest : public ::testing::Test {
 protected:
  SecureStoreScriptedTest() {
    testing::RequireCoreApplication();
    end_.Script("read", ScriptedAnswer::Late());
    end_.Script("write", ScriptedAnswer::Value(nullptr));
  }

  // Waits until `count` reads are held at once, then answers the oldest ones in turn with the
  // values of `answers` by key (null for a key not listed).
  void AnswerReadsTogether(size_t count, const TypedValueMap& answers) {
    ASSERT_TRUE(testing::TurnLoopUntil([&] { return end_.HeldCount() == count; }))
        << end_.HeldCount() << " reads held";
    const size_t first = end_.calls().size() - count;
    for (size_t i = 0; i < count; ++i) {
      const TypedValue* key = codec::Find(*end_.calls()[first + i].arguments.AsMap(), "key");
      const TypedValue* value = codec::Find(answers, *key->AsString());
      end_.TakeHeld("read")->Success(value ? *value : TypedValue());
    }
  }

  engine::MessengerPair pair_;
  ChannelClient client_{pair_.app()};
  testing::ScriptedChannelEnd end_{pair_, kSecureStoreChannel};
  SecureStore store_{client_};
};

TEST_F(SecureStoreScriptedTest, OlderSwitchesAreReadSideBySide) {
  QCoro::Task<SecuritySettings> settings = store_.SecuritySettings();
  AnswerReadsTogether(1, {});  // security_settings: nothing stored
  AnswerReadsTogether(3, {{"dns_protection", "false"}});
  EXPECT_EQ(testing::RunTask(std::move(settings)), (SecuritySettings{true, false, true, true}));
  const std::vector<TypedValue> written = {
      TypedValueMap{{"key", "security_settings"}, {"value", "v3|1|0|1|1"}}};
  EXPECT_EQ(end_.ArgumentsOf("write"), written);
}

TEST_F(SecureStoreScriptedTest, OlderMigrationFieldsAreReadSideBySide) {
  QCoro::Task<std::optional<StoredLocationMigration>> migration = store_.LocationMigration();
  AnswerReadsTogether(1, {});
  AnswerReadsTogether(4, {{"location_migration_id", "m"},
                          {"location_migration_device_id", "d"},
                          {"location_migration_target_location_id", "t"},
                          {"location_migration_user_id", "u"}});
  EXPECT_EQ(testing::RunTask(std::move(migration)), (StoredLocationMigration{"m", "d", "t", "u"}));
}

TEST_F(SecureStoreScriptedTest, AnAnswerOfAnotherTypeIsATypeError) {
  end_.Script("read", ScriptedAnswer::Value(int32_t{1}));
  EXPECT_THROW(testing::RunTask(store_.SelectedLocation()), TypeError);
  EXPECT_THROW(testing::RunTask(store_.Token()), TypeError);
  end_.Script("read", ScriptedAnswer::Value(TypedValueMap{}));
  EXPECT_THROW(testing::RunTask(store_.ThemeMode()), TypeError);
}

}  // namespace
}  // namespace kivovpn::app
