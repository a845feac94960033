/*
 * Judges an absolute path from its text alone, one component at a time from the left, and refuses
 * it at the first that breaks the rule.
 */
#include "windows/runner/common/runtime/safe_path.h"

namespace kivovpn::runtime {
namespace {

constexpr char kSeparator = '/';
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool IsSafeComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  for (const char c : component) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 could be negative and
    // be refused as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstPrintable || byte == kDelete) return false;
  }
  return true;
}

}  // namespace

bool IsSafeAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.size() > kMaxSafePathLength) return false;
  if (path.front() != kSeparator) return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t end = rest.find(kSeparator);
    if (!IsSafeComponent(rest.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace kivovpn::runtime
