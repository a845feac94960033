/*
 * Turns the name and arguments of a channel call into an update job, or refuses them. The channel
 * looks the name up first and answers "not implemented" when there is no match; then it has the
 * arguments read, before it looks at its busy flag. Install and discard need only a token, while
 * prepare needs an address, a hash and a version.
 */
#include "windows/runner/client/update/update_call_arguments.h"

#include <string>

#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/common/integrity/runtime_version.h"

namespace kivovpn::client {
namespace {

// Null covers a missing key and a value of another type alike, so a "package" sent as a number is
// treated as absent and ends up as "installer".
const std::string* StringArgument(const codec::TypedValue& arguments, std::string_view key) {
  const codec::TypedValueMap* map = arguments.AsMap();
  if (map == nullptr) return nullptr;
  const codec::TypedValue* value = codec::Find(*map, key);
  return value != nullptr ? value->AsString() : nullptr;
}

}  // namespace

std::optional<UpdateMethod> UpdateMethodNamed(std::string_view name) {
  if (name == "prepareUpdate") return UpdateMethod::kPrepare;
  if (name == "installUpdate") return UpdateMethod::kInstall;
  if (name == "discardUpdate") return UpdateMethod::kDiscard;
  return std::nullopt;
}

bool ReadUpdateJobArguments(UpdateMethod method, const codec::TypedValue& arguments,
                            UpdateJob& job) {
  // On a false return only the method has been set, since the texts are written after the last
  // check.
  job.method = method;
  if (method != UpdateMethod::kPrepare) {
    const std::string* token = StringArgument(arguments, "token");
    if (token == nullptr || !integrity::IsLowerHex32(*token)) return false;
    // The same field carries the URL of a prepare job, so its meaning depends on the method.
    job.first_argument = *token;
    return true;
  }
  const std::string* url = StringArgument(arguments, "download_url");
  const std::string* sha256 = StringArgument(arguments, "sha256");
  const std::string* version = StringArgument(arguments, "version");
  const std::string* package = StringArgument(arguments, "package");
  // Needed only to see whether the version parses; the job keeps the text as it was sent.
  integrity::RuntimeVersion parsed;
  if (url == nullptr || sha256 == nullptr || !integrity::IsHex64(*sha256) || version == nullptr ||
      !integrity::ParseDottedVersion(*version, parsed)) {
    return false;
  }
  if (package != nullptr && *package != "installer" && *package != "portable") return false;
  // The URL is only checked by the download itself, so an empty one fails there, not here.
  job.first_argument = *url;
  job.sha256 = *sha256;
  job.version = *version;
  job.package = package != nullptr ? *package : "installer";
  return true;
}

}  // namespace kivovpn::client
