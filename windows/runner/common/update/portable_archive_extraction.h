// Extraction of a downloaded portable package into an empty staging folder: the whole archive
// structure first, then one read of the package in order that hashes it and writes the entries.
#pragma once

#include <filesystem>
#include <string_view>

#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {

// Checks every rule of the archive format before anything is written, then writes each entry below
// `destination` (an existing, empty, real folder) while hashing the package; names after
// "KivoVPN/" become paths below it. True only when every entry was written whole and the package's
// SHA-256 is `expected_sha256`. A package with another digest is reported as that whatever else
// is wrong with it. A failure (the digest, or an entry's stream, size or CRC-32) leaves what was
// written so far in place: the caller discards the staging folder. Files whose archive mode lets
// their owner run them are made 0700, every other file 0600, folders 0700.
bool ExtractPortableArchive(const platform::HeldFile& package, std::string_view expected_sha256,
                            const std::filesystem::path& destination, UpdateFailure* failure);

}  // namespace kivovpn::update
