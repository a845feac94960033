/*
 * Scans C++ source as text, without parsing it, for calls that would hand the event loop a raw
 * callback. FindLoopEntryViolations first blanks comments and literals without changing the
 * length, so offsets and line numbers still match the source. It then finds two names as whole
 * words and judges the text around each of them. The helpers return views into that blanked copy,
 * so it must outlive them. Violations come grouped by rule, timers before connections, not sorted
 * by line. LoopEntryRuleCovers stands apart and decides from the path alone.
 */
#include "app/tests/loop_entry_rules.h"

#include <cctype>
#include <string_view>

namespace kivovpn::app::testing {
namespace {

// The cast is needed because isalnum is undefined for negative values, which bytes above 127 have
// where char is signed.
bool IsIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

// Lines count from 1: an offset just after the first line break gives 2.
int LineOf(std::string_view code, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < code.size(); ++i) {
    if (code[i] == '\n') ++line;
  }
  return line;
}

// The top-level arguments of the call whose '(' is at `open`; empty when it is not closed.
std::vector<std::string_view> CallArguments(std::string_view code, size_t open) {
  std::vector<std::string_view> arguments;
  // Depth counts the three bracket kinds together, and a comma splits at depth 1 alone: (a, f(b,
  // c), [x, y] {}) gives a, then f(b, c), then [x, y] {}.
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = open; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) {
        // The bracket that brings the depth back to 0 closes the call. A call written () yields
        // one empty argument, not an empty list.
        arguments.push_back(Trim(code.substr(start, i - start)));
        return arguments;
      }
    } else if (c == ',' && depth == 1) {
      arguments.push_back(Trim(code.substr(start, i - start)));
      start = i + 1;
    }
  }
  return {};
}

// A slot the loop may call as it is: a member function (which catches what it must) or a
// string-based name.
bool IsPlainSlot(std::string_view argument) {
  // Blanking wipes a literal's text but leaves its quotes, so a leading quote still marks a string
  // name here.
  return argument.starts_with("&") || argument.starts_with("SLOT(") ||
         argument.starts_with("SIGNAL(") || argument.starts_with("\"");
}

bool IsConnectionType(std::string_view argument) {
  return argument.starts_with("Qt::") && argument.ends_with("Connection");
}

// The offsets where identifier `name` stands as a whole word.
std::vector<size_t> WordOffsets(std::string_view code, std::string_view name) {
  std::vector<size_t> offsets;
  for (size_t at = code.find(name); at != std::string_view::npos;
       at = code.find(name, at + name.size())) {
    // Checking both neighbours rejects a name inside a longer one: disconnect has an s before
    // connect, and BIO_do_connect an underscore.
    const bool starts = at == 0 || !IsIdentifierChar(code[at - 1]);
    const size_t end = at + name.size();
    const bool ends = end >= code.size() || !IsIdentifierChar(code[end]);
    if (starts && ends) offsets.push_back(at);
  }
  return offsets;
}

}  // namespace

// Runs one state machine over a copy and overwrites characters in place, never inserting or
// removing any. A comment or literal left open is blanked to the end of the source.
std::string BlankCommentsAndLiterals(std::string_view source) {
  std::string code(source);
  enum class State { kCode, kLineComment, kBlockComment, kString, kChar, kRawString };
  State state = State::kCode;
  std::string raw_end;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // The NUL past the end matches none of the two-character marks, so code[i + 1] is written for
    // them only where it exists.
    const char next = i + 1 < code.size() ? code[i + 1] : '\0';
    switch (state) {
      case State::kCode:
        if (c == '/' && next == '/') {
          state = State::kLineComment;
          code[i] = ' ';
        } else if (c == '/' && next == '*') {
          state = State::kBlockComment;
          code[i] = code[i + 1] = ' ';
          ++i;
        } else if (c == 'R' && next == '"' && (i == 0 || !IsIdentifierChar(code[i - 1]))) {
          const size_t paren = code.find('(', i + 2);
          if (paren == std::string::npos) break;
          // The delimiter is the text between the quote and the parenthesis: R"x( gives the end
          // mark )x". Scanning resumes after the parenthesis.
          raw_end = ")" + code.substr(i + 2, paren - i - 2) + "\"";
          state = State::kRawString;
          i = paren;
        } else if (c == '"') {
          state = State::kString;
        } else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1])) &&
                                  std::isxdigit(static_cast<unsigned char>(next)))) {
          // Not a digit separator (1'000): a character literal.
          state = State::kChar;
        }
        break;
      case State::kLineComment:
        if (c == '\n') {
          state = State::kCode;
        } else {
          code[i] = ' ';
        }
        break;
      case State::kBlockComment:
        if (c == '*' && next == '/') {
          code[i] = code[i + 1] = ' ';
          ++i;
          state = State::kCode;
        } else if (c != '\n') {
          code[i] = ' ';
        }
        break;
      case State::kString:
      case State::kChar:
        // An escape takes the next character with it, so \" does not end the string. A line break
        // after the backslash is left for the next round, which keeps it.
        if (c == '\\') {
          code[i] = ' ';
          if (next != '\n' && i + 1 < code.size()) code[++i] = ' ';
        } else if ((state == State::kString && c == '"') || (state == State::kChar && c == '\'')) {
          state = State::kCode;
        } else if (c != '\n') {
          code[i] = ' ';
        }
        break;
      case State::kRawString:
        if (code.compare(i, raw_end.size(), raw_end) == 0) {
          // The end mark stays in the text, as the opening did, so the parentheses of a raw string
          // still balance when CallArguments counts them. The loop's own step moves past the last
          // character.
          i += raw_end.size() - 1;
          state = State::kCode;
        } else if (c != '\n') {
          code[i] = ' ';
        }
        break;
    }
  }
  return code;
}

std::vector<LoopEntryViolation> FindLoopEntryViolations(std::string_view source) {
  const std::string code = BlankCommentsAndLiterals(source);
  std::vector<LoopEntryViolation> found;
  for (size_t at : WordOffsets(code, "singleShot")) {
    // Only QTimer's static one: a timer object's setSingleShot is another word.
    std::string_view before = Trim(std::string_view(code).substr(0, at));
    // Trimming on both sides of the colons accepts QTimer :: singleShot as well.
    if (before.ends_with("::") && Trim(before.substr(0, before.size() - 2)).ends_with("QTimer")) {
      found.push_back({LineOf(code, at), "QTimer::singleShot"});
    }
  }
  for (size_t at : WordOffsets(code, "connect")) {
    // Steps over the 7 letters of connect and any whitespace; a mention not followed by a
    // parenthesis is no call and is skipped.
    size_t open = at + 7;
    while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open])) != 0) ++open;
    if (open >= code.size() || code[open] != '(') continue;
    std::vector<std::string_view> arguments = CallArguments(code, open);
    // The optional connection type follows the slot, so it is dropped to leave the slot last: with
    // [] {}, Qt::QueuedConnection at the end, [] {} is what gets judged.
    if (!arguments.empty() && IsConnectionType(arguments.back())) arguments.pop_back();
    // A signal connection names at least a sender, a signal and a slot.
    if (arguments.size() < 3) continue;
    if (!IsPlainSlot(arguments.back())) {
      // The line is that of the word connect, not of the slot, which may stand several lines
      // below.
      found.push_back({LineOf(code, at), "connect to a functor"});
    }
  }
  return found;
}

bool LoopEntryRuleCovers(const std::filesystem::path& relative) {
  // The two files that hand the loop its callbacks, each behind its own catch: the timer service
  // and the guarded signal handler. The rest of the runtime and the entry keep the rule.
  const std::filesystem::path generic = relative.lexically_normal();
  if (generic == "runtime/qt_timer_service.cc" || generic == "runtime/guarded_connect.h") {
    return false;
  }
  // Compares whole folder names at any depth and leaves out the file name, so a file called
  // tests.cc would still be covered.
  for (const auto& folder : relative.parent_path()) {
    if (folder == "tests" || folder == "testing" || folder == "bench" || folder == "fuzz") {
      return false;
    }
  }
  return true;
}

}  // namespace kivovpn::app::testing
