// Every body the validator accepts must decode, without a fault, to a call of the operation it
// names whose arguments hold exactly the keys the body carries, each of its schema's kind and
// with the same bytes: the handlers may then rely on the schema without checking again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/broker/broker_operation.h"
#include "windows/runner/service/broker/broker_request_schema.h"
#include "windows/runner/service/broker/validate_broker_request.h"

namespace {

using kivovpn::broker::ArgumentKind;
using kivovpn::broker::RequestCursor;
using kivovpn::broker::SchemaEntry;

// Aborts instead of returning an error, so that the fuzzer records the input as a crash. Unlike
// assert, it still checks when NDEBUG is defined.
void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "accepted request decoded wrongly: %s\n", what);
    std::abort();
  }
}

// The body was accepted, so every read below stays inside it; a failure is a validator fault.
uint32_t ReadCount(RequestCursor& cursor) {
  const std::span<const uint8_t> body = cursor.body;
  Require(cursor.position < body.size(), "count past the end");
  const uint8_t first = body[cursor.position++];
  if (first < 254) return first;
  const size_t width = first == 255 ? 4 : 2;
  // The position was below the size before it moved by one, so this subtraction cannot wrap.
  Require(body.size() - cursor.position >= width, "count cut short");
  uint32_t value = 0;
  // The bytes are little-endian: fe 00 01 gives 0 + (1 << 8) = 256.
  for (size_t i = 0; i < width; ++i) value |= uint32_t{body[cursor.position + i]} << (8 * i);
  cursor.position += width;
  return value;
}

uint8_t ReadTag(RequestCursor& cursor) {
  Require(cursor.position < cursor.body.size(), "tag past the end");
  return cursor.body[cursor.position++];
}

// SIZE_MAX switches off the length limit, while the check against the end of the body stays in
// force. The returned view points into the body, so it must not outlive it.
std::string_view ReadString(RequestCursor& cursor) {
  std::string_view bytes;
  Require(kivovpn::broker::ReadSchemaString(cursor, SIZE_MAX, &bytes), "string");
  return bytes;
}

const SchemaEntry& EntryOf(std::span<const SchemaEntry> table, std::string_view key) {
  for (const SchemaEntry& entry : table) {
    if (entry.key == key) return entry;
  }
  Require(false, "key outside the schema");
  // Not reached, because Require aborts on false. Require is not marked noreturn, so without this
  // line the function would appear to end without returning a reference.
  std::abort();
}

// Walks the accepted argument map of the body and checks each entry against the decoded map.
void CheckArguments(RequestCursor& cursor, std::span<const SchemaEntry> table,
                    const kivovpn::codec::TypedValueMap& decoded) {
  Require(ReadTag(cursor) == 13, "map tag");
  const uint32_t count = ReadCount(cursor);
  // Equal counts, together with the lookup of each body key below, leave no room for an extra
  // decoded key. This relies on the body holding no key twice, which the validator refuses.
  Require(decoded.size() == count, "number of keys");
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view key = ReadString(cursor);
    const kivovpn::codec::TypedValue* value = kivovpn::codec::Find(decoded, key);
    Require(value != nullptr, "key missing after decoding");
    // The schema's kind, not the tag in the body, decides how the value is walked, so a value of
    // another kind ends in a mismatch.
    switch (EntryOf(table, key).kind) {
      case ArgumentKind::kBoolean: {
        const uint8_t tag = ReadTag(cursor);
        // A boolean is its tag alone, so no further byte is read. Comparing with a filled optional
        // makes an empty result fail for true and false alike.
        Require(value->AsBool() == std::optional<bool>(tag == 1), "boolean");
        break;
      }
      case ArgumentKind::kString: {
        const std::string_view bytes = ReadString(cursor);
        Require(value->AsString() != nullptr && *value->AsString() == bytes, "string");
        break;
      }
      case ArgumentKind::kStringList: {
        Require(ReadTag(cursor) == 12, "list tag");
        const uint32_t items = ReadCount(cursor);
        const kivovpn::codec::TypedValueList* list = value->AsList();
        // The sizes must agree before the loop, which takes one string from the body per decoded
        // element; otherwise the cursor would miss the next key.
        Require(list != nullptr && list->size() == items, "list size");
        for (const kivovpn::codec::TypedValue& element : *list) {
          const std::string_view bytes = ReadString(cursor);
          Require(element.AsString() != nullptr && *element.AsString() == bytes, "list element");
        }
        break;
      }
    }
  }
}

}  // namespace

// A refused body ends the run at once, as there is nothing to compare. An accepted one is read
// twice, by the codec and by a separate walk over the raw bytes, and the two results must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  if (!kivovpn::broker::ValidateBrokerRequest(body)) return 0;

  kivovpn::codec::ReadDiagnostics diagnostics;
  const std::optional<kivovpn::codec::MethodCall> call =
      kivovpn::codec::MethodCallCodec().DecodeMethodCall(body, &diagnostics);
  Require(call.has_value(), "no call");
  Require(diagnostics.faults() == 0, "decoding faults");

  const std::optional<kivovpn::broker::BrokerOperation> operation =
      kivovpn::broker::BrokerOperationFromName(call->method);
  Require(operation.has_value(), "method is not an operation");

  // The walk starts again at the first byte; reading the name leaves the cursor on the argument
  // value, where CheckArguments expects it.
  RequestCursor cursor{body};
  Require(ReadString(cursor) == call->method, "method bytes");
  if (!kivovpn::broker::TakesArguments(*operation)) {
    Require(call->arguments.IsNull(), "arguments of a no-argument operation");
    return 0;
  }
  const kivovpn::codec::TypedValueMap* arguments = call->arguments.AsMap();
  Require(arguments != nullptr, "arguments are not a map");
  CheckArguments(cursor, kivovpn::broker::BrokerRequestSchema(*operation), *arguments);
  // Bytes left over here would have been accepted without being compared with anything.
  Require(cursor.position == body.size(), "walk ended before the body");
  return 0;
}
