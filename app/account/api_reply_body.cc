/*
 * Splits reply reading into separate steps: the parse call fixes the nesting cap, and the object
 * reader adds a type check on its result; neither calls RequireUtf8Text, which stands alone.
 */
#include "app/account/api_reply_body.h"

#include "app/model/json_document.h"
#include "app/runtime/failure.h"
#include "windows/runner/common/integrity/utf8_to_wide.h"

namespace kivovpn::app {

void RequireUtf8Text(std::string_view bytes) {
  if (!integrity::IsWellFormedUtf8(bytes)) throw FormatError("Reply body is not UTF-8 text.");
}

Json ParseReplyJson(std::string_view text) { return ParseJsonDocument(text, kMaxReplyJsonNesting); }

Json ReadReplyJsonObject(std::string_view text) {
  Json value = ParseReplyJson(text);
  if (!value.is_object()) throw TypeError("Reply is not a JSON object.");
  return value;
}

}  // namespace kivovpn::app
