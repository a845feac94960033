// Fuzzes the reply body's text check and JSON reading: only FormatError or TypeError may come out,
// no ill-formed UTF-8 is ever read as JSON, and what is read nests no deeper than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/account/api_reply_body.h"
#include "app/runtime/failure.h"

namespace {

using namespace kivovpn::app;

void Require(bool condition) {
  if (!condition) std::abort();
}

int Depth(const Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const Json& item : value) {
      const int depth = Depth(item);
      if (depth > deepest) deepest = depth;
    }
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool utf8 = true;
  try {
    RequireUtf8Text(text);
  } catch (const FormatError&) {
    utf8 = false;
  }
  try {
    const Json value = ParseReplyJson(text);
    Require(utf8);
    Require(Depth(value) <= kMaxReplyJsonNesting);
    // Whatever was read can be written again (every text in it is well-formed).
    Require(!value.dump().empty());
  } catch (const FormatError&) {
  }
  try {
    Require(ReadReplyJsonObject(text).is_object());
  } catch (const FormatError&) {
  } catch (const TypeError&) {
  }
  return 0;
}
