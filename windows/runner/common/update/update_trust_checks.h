// The checks an update rests on: the running program's own signer becomes the reference signer,
// and an installer package is accepted only when it is an x64 program with the expected digest,
// signed by that same signer, at the expected version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/common/integrity/opened_file.h"
#include "windows/runner/common/integrity/runtime_version.h"
#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::update {

// A program file held open together with its verified signer (the DER subject name).
struct SignedProgram {
  integrity::OpenedFile file;
  std::vector<uint8_t> signer;
};

// Opens the program at `path` (folders not locked), requires an x64 image and a valid signature,
// and takes its signer. Stages "application_open", "application_architecture" and
// "application_signature" ("update_unsigned_application" for a file without signature).
bool IdentifyProgram(const std::filesystem::path& path, SignedProgram& program,
                     UpdateFailure& failure,
                     const platform::SystemPaths& paths = platform::SystemPaths::FromEnvironment());

// IdentifyProgram of the running executable.
bool IdentifyRunningProgram(
    SignedProgram& program, UpdateFailure& failure,
    const platform::SystemPaths& paths = platform::SystemPaths::FromEnvironment());

// Checks the held installer package in this order, stopping at the first failure: x64 image,
// SHA-256 of the whole file, signature, signer equal to `reference_signer`, product version equal
// to `expected`. `failure` is cleared first.
bool VerifyUpdatePackage(
    const integrity::OpenedFile& package, std::string_view expected_sha256,
    const integrity::RuntimeVersion& expected, std::span<const uint8_t> reference_signer,
    UpdateFailure* failure,
    const platform::SystemPaths& paths = platform::SystemPaths::FromEnvironment());

}  // namespace kivovpn::update
