// Signing of program files: the content signed with a PEM key and certificate as a detached
// SHA-256 CMS, appended as the trailer that platform/code_signature.h describes.
#pragma once

#include <filesystem>
#include <string>

namespace kivovpn::codesign {

struct SigningMaterial {
  std::filesystem::path key;          // PEM private key
  std::filesystem::path certificate;  // PEM signing certificate, matching the key
  std::filesystem::path chain;        // PEM intermediate certificates to include; empty for none
};

// Signs `file` in place: its content (the file without an earlier trailer, which is replaced) is
// signed and the new trailer appended; the file is replaced whole through a temporary file in the
// same folder, keeping its permissions. Refuses a file that is a symbolic link, a damaged trailer,
// a key that does not match the certificate. False and a message in `error` on failure.
bool SignFile(const std::filesystem::path& file, const SigningMaterial& material,
              std::string& error);

}  // namespace kivovpn::codesign
