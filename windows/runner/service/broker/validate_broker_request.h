// The check of a broker request's raw bytes against the request schema, made before anything
// decodes the body, so each handler gets only the keys, kinds and sizes its schema allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "windows/runner/service/broker/broker_request_schema.h"

namespace kivovpn::broker {

inline constexpr size_t kMaxRequestBodyBytes = 1'048'576;
inline constexpr size_t kMaxMethodNameBytes = 80;

// The validator's reading position in one body. Reads never pass the end of `body`; after a
// failed read the position is unspecified.
struct RequestCursor {
  std::span<const uint8_t> body;
  size_t position = 0;
};

// Whether the body is one call of a known operation, with a null for an operation without
// arguments or an argument map that its schema accepts, and nothing after it. Reads the bytes
// once, allocates nothing.
bool ValidateBrokerRequest(std::span<const uint8_t> body);

// Reads one argument map at the cursor and advances past it: only keys of `table`, each at most
// once and of its entry's kind and limits, and every required key present.
bool ValidateArgumentMap(RequestCursor& cursor, std::span<const SchemaEntry> table);

// Reads one string value (tag 7, any size form) of at most `max_bytes` bytes at the cursor and
// advances past it; `bytes`, when given, receives a view of the string's bytes inside the body.
bool ReadSchemaString(RequestCursor& cursor, size_t max_bytes, std::string_view* bytes = nullptr);

}  // namespace kivovpn::broker
