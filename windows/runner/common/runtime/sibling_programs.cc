/*
 * Answers two questions about programs found by file name through SiblingPath: whether a process
 * runs from that very path, and whether the client and the service both carry no signature.
 */
#include "windows/runner/common/runtime/sibling_programs.h"

#include <filesystem>
#include <optional>

#include "windows/runner/common/runtime/file_signature.h"
#include "windows/runner/common/runtime/install_directory_check.h"
#include "windows/runner/platform/core/module_path.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::runtime {
namespace {

namespace fs = std::filesystem;

bool IsUnsignedProgram(std::string_view file_name, const platform::SystemPaths& paths) {
  const std::optional<fs::path> path = platform::SiblingPath(file_name);
  std::error_code error;
  // A missing program or a failed lookup gives false, not "unsigned". So does any other signature
  // result, such as a signature that is present but does not verify.
  return path && fs::exists(*path, error) &&
         VerifyFileSignature(*path, paths) == platform::kTrustENoSignature;
}

}  // namespace

bool IsSiblingProgram(const platform::ProcessRef& process, std::string_view file_name) {
  const std::optional<fs::path> image = process.ImagePath();
  const std::optional<fs::path> expected = platform::SiblingPath(file_name);
  // An unknown path on either side gives false. Paths are compared as text, without resolving
  // links.
  return image && expected && *image == *expected;
}

bool BothProgramsUnsigned(const platform::SystemPaths& paths) {
  return IsUnsignedProgram(kClientProgramName, paths) &&
         IsUnsignedProgram(kServiceProgramName, paths);
}

}  // namespace kivovpn::runtime
