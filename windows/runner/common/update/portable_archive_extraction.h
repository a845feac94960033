// Extraction of a downloaded portable package into an empty staging folder: the digest, then the
// whole archive structure, and only then the entries, written one by one.
#pragma once

#include <filesystem>
#include <string_view>

#include "windows/runner/common/update/update_failure.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {

// Checks the package's SHA-256 against `expected_sha256` and every rule of the archive format
// before anything is written, then writes each entry below `destination` (an existing, empty,
// real folder); names after "KivoVPN/" become paths below it. An entry whose data fails while
// being written (stream, size or CRC-32) stops the extraction with what was written so far left in
// place: the caller discards the staging folder. Files whose archive mode lets their owner run
// them are made 0700, every other file 0600, folders 0700.
bool ExtractPortableArchive(const platform::HeldFile& package, std::string_view expected_sha256,
                            const std::filesystem::path& destination, UpdateFailure* failure);

}  // namespace kivovpn::update
