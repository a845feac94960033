/*
 * Checks which texts the JSON reader accepts, with its nesting limit and its two error messages,
 * and that numbers and member order survive reading and writing.
 */
#include "app/model/json_document.h"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/model_test_support.h"

namespace kivovpn::app {
namespace {

// Builds balanced empty arrays: a depth of 2 gives "[[]]".
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJsonDocument, RefusesMalformedTextWithAFormatError) {
  // Arrays and objects share one limit: 64 arrays around one object make 65 levels and are
  // refused. The NUL rows pass an explicit length, 10 and 5, because a string built from the bare
  // literal would stop at the NUL and never test it.
  const struct {
    std::string_view name;
    std::string text;
    std::string_view outcome;
  } cases[] = {
      {"object", R"({"a": [1, {"b": null}]})", "ok"},
      {"64 levels", Nested(64), "ok"},
      {"65 levels", Nested(65), "JSON nested too deeply."},
      {"65 levels of objects", std::string(64, '[') + R"({"a": 1})" + std::string(64, ']'),
       "JSON nested too deeply."},
      {"far too deep", Nested(100000), "JSON nested too deeply."},
      {"empty", "", "Malformed JSON."},
      {"trailing text", R"({"a": 1} x)", "Malformed JSON."},
      {"two values", "1 2", "Malformed JSON."},
      {"comment", "{} // c", "Malformed JSON."},
      {"ill-formed UTF-8", "\"\xC3\x28\"", "Malformed JSON."},
      {"lone surrogate escape", R"("\ud800")", "Malformed JSON."},
      {"truncated", R"({"a": )", "Malformed JSON."},
      // The parser would end the text at a NUL and take what came before it.
      {"NUL after a value", std::string("{\"a\": 1}\0x", 10), "Malformed JSON."},
      {"NUL in a text", std::string("\"a\0b\"", 5), "Malformed JSON."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutcomeOf([&] { ParseJsonDocument(c.text); }), c.outcome) << c.name;
}

TEST(ParseJsonDocument, KeepsNumbersAndMemberOrderExact) {
  const Json json = ParseJsonDocument(R"({"z": 2, "a": 2.0, "big": 9007199254740993, "m": -1})");
  EXPECT_TRUE(json["z"].is_number_integer());
  EXPECT_TRUE(json["a"].is_number_float());
  // This is 2^53 + 1, which a double cannot hold; reading it through one would give
  // 9007199254740992.
  EXPECT_EQ(json["big"].get<uint64_t>(), 9007199254740993u);
  EXPECT_EQ(json.dump(), R"({"z":2,"a":2.0,"big":9007199254740993,"m":-1})");
}

}  // namespace
}  // namespace kivovpn::app
