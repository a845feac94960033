#include "app/model/json_document.h"

#include "app/runtime/failure.h"

namespace kivovpn::app {

Json ParseJsonDocument(std::string_view text) { return ParseJsonDocument(text, kMaxJsonNesting); }

Json ParseJsonDocument(std::string_view text, int max_nesting) {
  // The parser itself keeps its own stack, but the value it builds is walked recursively by every
  // reader and by dump(): the depth is refused while parsing, before the value exists.
  const Json::parser_callback_t limit_depth = [max_nesting](int depth, Json::parse_event_t event,
                                                            Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers around the one that opens.
    if (opens && depth >= max_nesting) throw FormatError("JSON nested too deeply.");
    return true;
  };
  // A NUL is never part of JSON text, and the parser stops reading at one: what came before it
  // would pass for the whole reply.
  if (text.find('\0') != std::string_view::npos) throw FormatError("Malformed JSON.");
  try {
    return Json::parse(text, limit_depth, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    // The parser's text quotes the input; the reply may carry a secret, so only a fixed text.
    throw FormatError("Malformed JSON.");
  }
}

}  // namespace kivovpn::app
