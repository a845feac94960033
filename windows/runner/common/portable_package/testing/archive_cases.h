// Test support: the one table of archive cases that both the reader's test and the extraction's
// test run, each built with the ZIP writer's knobs and the reader's expected verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/common/portable_package/zip_archive_reader.h"

namespace kivovpn::portable::testing {

struct ArchiveCase {
  std::string label;
  std::vector<uint8_t> archive;
  ZipFault fault = ZipFault::kNone;
};

std::vector<ArchiveCase> PortableArchiveCases();

}  // namespace kivovpn::portable::testing
