/*
 * Carries the update calls over the channel and checks the answers that matter. The environment
 * answer must be a map and is read by WindowsUpdateEnvironment, the prepare answer must pass as a
 * token, and the install and discard calls send a token back and ignore what is answered.
 */
#include "app/account/windows_update_bridge.h"

#include <utility>

#include "app/account/utf16_length.h"
#include "app/account/windows_update_failure.h"
#include "app/bridges/channel_answer.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {

using codec::TypedValue;
using codec::TypedValueMap;

namespace {

// Built outside the coroutines: a braced list inside a co_await expression trips GCC 12.
TypedValue TokenArguments(std::string token) { return TypedValueMap{{"token", std::move(token)}}; }

TypedValue PrepareArguments(const WindowsUpdateRelease& release) {
  return TypedValueMap{{"download_url", release.download_url().Text()},
                       {"sha256", release.sha256()},
                       {"version", release.version().ToString()},
                       {"package", std::string(NameOf(release.package()))}};
}

}  // namespace

// The length is counted in UTF-16 units, so 600 characters of four UTF-8 bytes count 1,200 and are
// refused.
bool IsUpdateToken(const TypedValue& answer) {
  const std::string* token = answer.AsString();
  if (token == nullptr || token->empty() || Utf16Length(*token) > kMaxUpdateTokenCharacters) {
    return false;
  }
  for (const char c : *token) {
    // Where char is signed, a byte such as 0xC3 would be negative and be refused as a control
    // character; unsigned, it passes, so text beyond ASCII is accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

QCoro::Task<WindowsUpdateEnvironment> WindowsUpdateBridge::GetEnvironment() const {
  const TypedValue answer = co_await client_.Invoke(kUpdateChannel, "getEnvironment");
  const TypedValueMap* map = OptionalMapAnswer(answer, "getEnvironment");
  if (map == nullptr) throw FormatError(kMissingUpdateEnvironment);
  co_return WindowsUpdateEnvironment::FromMap(*map);
}

QCoro::Task<std::string> WindowsUpdateBridge::PrepareUpdate(WindowsUpdateRelease release) const {
  TypedValue answer =
      co_await client_.Invoke(kUpdateChannel, "prepareUpdate", PrepareArguments(release));
  if (!IsUpdateToken(answer)) throw WindowsUpdateFailure("update_not_prepared");
  // The check above has shown the answer to be a string, so the pointer is not null.
  co_return *answer.AsString();
}

QCoro::Task<> WindowsUpdateBridge::InstallUpdate(std::string token) const {
  co_await client_.Invoke(kUpdateChannel, "installUpdate", TokenArguments(std::move(token)));
}

QCoro::Task<> WindowsUpdateBridge::DiscardUpdate(std::string token) const {
  co_await client_.Invoke(kUpdateChannel, "discardUpdate", TokenArguments(std::move(token)));
}

}  // namespace kivovpn::app
