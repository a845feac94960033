/*
 * Turns a typed channel value into JSON in one recursive copy that refuses by throwing, then
 * checks the shape and the names at the top of the result. The JSON is built in locals, so a
 * refusal leaves the caller nothing half-made. Names are checked last: a bad value inside a
 * fragment of unknown name is reported as the bad value.
 */
#include "app/diagnostics/bridge/native_snapshot_answer.h"

#include <string>
#include <string_view>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

using codec::TypedValue;
using codec::TypedValueKind;

constexpr int kMaxDepth = 5;
constexpr size_t kMaxItems = 64;
constexpr size_t kMaxMembers = 32;

[[noreturn]] void Fail(const char* message) { throw FormatError(message); }

// Checked before it is copied, so nothing the rules refuse is ever walked further.
Json Normalize(const TypedValue& value, int depth) {
  // The answer itself is depth 0, so a value inside five nested containers still passes, and the
  // sixth level throws before its kind is looked at.
  if (depth > kMaxDepth) Fail("Invalid diagnostic depth.");
  switch (value.kind()) {
    case TypedValueKind::kNull:
      return Json();
    case TypedValueKind::kBool:
      return Json(*value.AsBool());
    case TypedValueKind::kInt32:
    case TypedValueKind::kInt64:
      return Json(*value.AsInt64());
    case TypedValueKind::kString:
      return Json(*value.AsString());
    case TypedValueKind::kList: {
      const codec::TypedValueList& items = *value.AsList();
      if (items.size() > kMaxItems) break;
      Json list = Json::array();
      for (const TypedValue& item : items) list.push_back(Normalize(item, depth + 1));
      return list;
    }
    case TypedValueKind::kMap: {
      const codec::TypedValueMap& members = *value.AsMap();
      if (members.size() > kMaxMembers) break;
      // Keys get their own pass, so a bad key is reported ahead of a bad member, and the copy
      // below can dereference AsString.
      for (const auto& [key, member] : members) {
        if (!key.IsString()) Fail("Invalid diagnostic key.");
      }
      Json object = Json::object();
      for (const auto& [key, member] : members) {
        object[*key.AsString()] = Normalize(member, depth + 1);
      }
      return object;
    }
    default:
      break;
  }
  Fail("Invalid diagnostic value.");
}

}  // namespace

Json ReadNativeSnapshotAnswer(const TypedValue& answer) {
  if (answer.IsNull()) Fail("Native diagnostic snapshot unavailable.");
  Json snapshot = Normalize(answer, 0);
  // A snapshot is an object of fragments; any other shape is a value it cannot be.
  if (!snapshot.is_object()) Fail("Invalid diagnostic value.");
  for (const auto& [key, value] : snapshot.items()) {
    if (key != "runtime" && key != "snapshot" && key != "checks" && key != "windows" &&
        key != "environment") {
      Fail("Invalid diagnostic fragment.");
    }
  }
  return snapshot;
}

}  // namespace kivovpn::app
