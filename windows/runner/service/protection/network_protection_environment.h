// What network protection needs from the rest of the program, injected so that tests choose the
// process mode, the program paths and the filter engine's namespace without process-wide setters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/identity/process_mode.h"

namespace kivovpn::protection {

struct NetworkProtectionEnvironment {
  std::function<service::ProcessMode()> process_mode;
  // Opens this process's filter engine in the caller's network namespace; creates no table.
  std::function<std::unique_ptr<platform::FilterEngine>(uint32_t& error)> open_engine;
  // The name of the interface whose LUID (interface index) is given; kErrorNotFound when none.
  std::function<uint32_t(uint64_t luid, std::string& name)> interface_name;
  // The running program's own path; empty when it cannot be read.
  std::function<std::optional<std::string>()> program_path;
  // The code-signature status of a program file, 0 when valid (the service mode's client check).
  std::function<uint32_t(const std::string& path)> verify_signature;
  // The machine state folder that keeps the boot protection file of the set in force; empty: no
  // boot protection is kept or read.
  std::filesystem::path boot_protection_folder;
};

// The real engine, interfaces and own path; the mode and the signature check come from the program.
NetworkProtectionEnvironment MakeNetworkProtectionEnvironment(
    std::function<service::ProcessMode()> process_mode,
    std::function<uint32_t(const std::string& path)> verify_signature);

}  // namespace kivovpn::protection
