/*
 * Checks that update operation, installation mode and status names turn into the codes the trace
 * log uses, and that those codes form one closed set. The first test runs single names through the
 * mapping functions; the second takes the whole list from Values() and holds it against
 * Contains(), the enumerations and a few failure codes. A code added to the list needs the count
 * here raised with it.
 */
#include "app/account/windows_update_trace_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/account/windows_update_models.h"

namespace kivovpn::app {
namespace {

TEST(WindowsUpdateTraceCodes, NamesTable) {
  // Matching is exact: "Check" and the empty name give "unknown", and so does "no_update", which
  // is a code and not a status name.
  const struct {
    std::string_view (*map)(std::string_view);
    const char* name;
    const char* code;
  } kCases[] = {
      {&WindowsUpdateTraceCodes::Operation, "check", "check"},
      {&WindowsUpdateTraceCodes::Operation, "discard", "discard"},
      {&WindowsUpdateTraceCodes::Operation, "Check", "unknown"},
      {&WindowsUpdateTraceCodes::Operation, "", "unknown"},
      {&WindowsUpdateTraceCodes::InstallationMode, "portable", "portable"},
      {&WindowsUpdateTraceCodes::InstallationMode, "unavailable", "unavailable"},
      {&WindowsUpdateTraceCodes::InstallationMode, "store", "unknown"},
      {&WindowsUpdateTraceCodes::Status, "noUpdate", "no_update"},
      {&WindowsUpdateTraceCodes::Status, "disabledForTesting", "disabled_for_testing"},
      {&WindowsUpdateTraceCodes::Status, "no_update", "unknown"},
      {&WindowsUpdateTraceCodes::Status, "launched", "launched"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.map(c.name), c.code) << c.name;
}

TEST(WindowsUpdateTraceCodes, ValuesHoldEveryCodeOnce) {
  const auto values = WindowsUpdateTraceCodes::Values();
  const std::set<std::string_view> distinct(values.begin(), values.end());
  EXPECT_EQ(values.size(), 67u);
  // A set drops repeats, so equal sizes mean no code is listed twice.
  EXPECT_EQ(distinct.size(), values.size());
  for (const std::string_view code : values) {
    EXPECT_FALSE(code.empty());
    EXPECT_TRUE(WindowsUpdateTraceCodes::Contains(code)) << code;
  }
  // Every name the enumerations give maps into the set.
  for (int i = 0; i <= static_cast<int>(WindowsUpdateStatus::kDisabledForTesting); ++i) {
    // The loop covers the enumeration only while its values run from 0 without gaps and
    // kDisabledForTesting stays last.
    const auto status = static_cast<WindowsUpdateStatus>(i);
    EXPECT_TRUE(WindowsUpdateTraceCodes::Contains(WindowsUpdateTraceCodes::Status(NameOf(status))))
        << NameOf(status);
  }
  for (const auto operation : {UpdateOperation::kCheck, UpdateOperation::kPrepare,
                               UpdateOperation::kInstall, UpdateOperation::kDiscard}) {
    EXPECT_EQ(WindowsUpdateTraceCodes::Operation(NameOf(operation)), NameOf(operation));
  }
  for (const char* code : {"update_busy", "noupdate", "no_callback", "update_version_mismatch"}) {
    EXPECT_TRUE(WindowsUpdateTraceCodes::Contains(code)) << code;
  }
  EXPECT_FALSE(WindowsUpdateTraceCodes::Contains("update_request_failed"));
}

}  // namespace
}  // namespace kivovpn::app
