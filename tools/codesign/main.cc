// kivovpn-codesign --key K.pem --cert C.pem [--chain X.pem] <file>
// Signs a program file in place, replacing an earlier signature.
#include <iostream>
#include <string>
#include <string_view>

#include "tools/codesign/code_signer.h"

namespace {

// Scripts can tell a signing that failed (1) from a command line that was not understood (2).
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int Usage() {
  std::cerr << "usage: kivovpn-codesign --key K.pem --cert C.pem [--chain X.pem] <file>\n";
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  kivovpn::codesign::SigningMaterial material;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // An option in last place has no value. It then matches no branch, since a file name may not
    // start with "--", and ends in the usage text.
    const bool has_value = i + 1 < argc;
    if (argument == "--key" && has_value) {
      // The increment steps past the value so that the loop does not read it as the file.
      material.key = argv[++i];
    } else if (argument == "--cert" && has_value) {
      material.certificate = argv[++i];
    } else if (argument == "--chain" && has_value) {
      material.chain = argv[++i];
    } else if (!argument.starts_with("--") && file.empty()) {
      file = argument;
    } else {
      return Usage();
    }
  }
  // The chain is optional; the key, the certificate and the file are required.
  if (material.key.empty() || material.certificate.empty() || file.empty()) return Usage();
  std::string error;
  if (!kivovpn::codesign::SignFile(file, material, error)) {
    std::cerr << "kivovpn-codesign: " << error << "\n";
    return kExitFailure;
  }
  return 0;
}
