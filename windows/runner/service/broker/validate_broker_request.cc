/*
 * Checks a request body byte by byte against its operation's schema before it is decoded. The
 * method name is read first and selects the operation, which decides whether a null or an argument
 * map must follow. All readers share one cursor that moves forward over the body, and each tests
 * the bytes left before using them. After a failed read the cursor may stand in the middle of a
 * value, so callers give up at the first false.
 */
#include "windows/runner/service/broker/validate_broker_request.h"

#include <array>
#include <optional>

#include "windows/runner/service/broker/broker_operation.h"

namespace kivovpn::broker {
namespace {

constexpr uint8_t kTagNull = 0;
constexpr uint8_t kTagTrue = 1;
constexpr uint8_t kTagFalse = 2;
constexpr uint8_t kTagString = 7;
constexpr uint8_t kTagList = 12;
constexpr uint8_t kTagMap = 13;

// First bytes of the two long size forms; anything below is the size itself.
constexpr uint8_t kSize16Marker = 254;
constexpr uint8_t kSize32Marker = 255;

size_t Remaining(const RequestCursor& cursor) {
  // The comparison keeps the unsigned subtraction from wrapping to a huge number if a caller's
  // position lies past the end.
  return cursor.position < cursor.body.size() ? cursor.body.size() - cursor.position : 0;
}

bool ReadByte(RequestCursor& cursor, uint8_t& value) {
  if (Remaining(cursor) < 1) return false;
  value = cursor.body[cursor.position++];
  return true;
}

bool ExpectTag(RequestCursor& cursor, uint8_t tag) {
  uint8_t value = 0;
  return ReadByte(cursor, value) && value == tag;
}

// Any of the three forms is accepted for any value, also a long form for a small size.
bool ReadSize(RequestCursor& cursor, uint32_t& size) {
  uint8_t first = 0;
  if (!ReadByte(cursor, first)) return false;
  if (first < kSize16Marker) {
    size = first;
    return true;
  }
  const size_t width = first == kSize32Marker ? 4 : 2;
  if (Remaining(cursor) < width) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    // Little-endian, so fe 01 01 gives 1 + 256 = 257. Widening first keeps the shift by 24
    // unsigned.
    value |= uint32_t{cursor.body[cursor.position + i]} << (8 * i);
  }
  cursor.position += width;
  size = value;
  return true;
}

bool ReadSchemaBoolean(RequestCursor& cursor) {
  uint8_t tag = 0;
  return ReadByte(cursor, tag) && (tag == kTagTrue || tag == kTagFalse);
}

bool ReadSchemaStringList(RequestCursor& cursor, const SchemaEntry& entry) {
  uint32_t count = 0;
  if (!ExpectTag(cursor, kTagList) || !ReadSize(cursor, count)) return false;
  // Checked before the loop, so a declared count of billions costs no work.
  if (count > entry.max_list_items) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadSchemaString(cursor, entry.max_string_bytes)) return false;
  }
  return true;
}

std::optional<size_t> FindKey(std::span<const SchemaEntry> table, std::string_view key) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].key == key) return i;
  }
  return std::nullopt;
}

}  // namespace

bool ReadSchemaString(RequestCursor& cursor, size_t max_bytes, std::string_view* bytes) {
  uint32_t size = 0;
  if (!ExpectTag(cursor, kTagString) || !ReadSize(cursor, size)) return false;
  // Both checks come before the position moves: the first applies the schema's limit, the second
  // keeps the view and the cursor inside the body.
  if (size > max_bytes || size > Remaining(cursor)) return false;
  if (bytes != nullptr) {
    *bytes = std::string_view(reinterpret_cast<const char*>(cursor.body.data() + cursor.position), size);
  }
  cursor.position += size;
  return true;
}

bool ValidateArgumentMap(RequestCursor& cursor, std::span<const SchemaEntry> table) {
  // The seen array has kMaxSchemaEntries flags, so a larger table would index past it.
  if (table.size() > kMaxSchemaEntries) return false;
  uint32_t count = 0;
  if (!ExpectTag(cursor, kTagMap) || !ReadSize(cursor, count)) return false;
  // A key may appear once at most, so more entries than the table has must include an unknown or
  // repeated one.
  if (count > table.size()) return false;

  std::array<bool, kMaxSchemaEntries> seen{};
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key;
    if (!ReadSchemaString(cursor, kMaxArgumentKeyBytes, &key)) return false;
    const std::optional<size_t> index = FindKey(table, key);
    if (!index || seen[*index]) return false;
    seen[*index] = true;

    const SchemaEntry& entry = table[*index];
    // Stays false for a kind that no case handles, so such an entry is refused.
    bool value_ok = false;
    switch (entry.kind) {
      case ArgumentKind::kBoolean:
        value_ok = ReadSchemaBoolean(cursor);
        break;
      case ArgumentKind::kString:
        value_ok = ReadSchemaString(cursor, entry.max_string_bytes);
        break;
      case ArgumentKind::kStringList:
        value_ok = ReadSchemaStringList(cursor, entry);
        break;
    }
    if (!value_ok) return false;
  }

  // Presence can be judged only now, because keys may come in any order.
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].required && !seen[i]) return false;
  }
  return true;
}

bool ValidateBrokerRequest(std::span<const uint8_t> body) {
  if (body.empty() || body.size() > kMaxRequestBodyBytes) return false;

  RequestCursor cursor{body};
  std::string_view name;
  if (!ReadSchemaString(cursor, kMaxMethodNameBytes, &name)) return false;
  const std::optional<BrokerOperation> operation = BrokerOperationFromName(name);
  if (!operation) return false;

  if (TakesArguments(*operation)) {
    // A null is refused here even where the table requires no key.
    if (!ValidateArgumentMap(cursor, BrokerRequestSchema(*operation))) return false;
  } else if (!ExpectTag(cursor, kTagNull)) {
    return false;
  }
  // Trailing bytes after a complete request make it invalid.
  return cursor.position == body.size();
}

}  // namespace kivovpn::broker
