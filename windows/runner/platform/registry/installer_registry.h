// The installer's record of which installed products placed a component, and where: asked to
// tell an installed copy of the programs from one the user copied elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/platform/core/system_paths.h"

namespace kivovpn::platform {

// The installed context of a product installed for the whole machine.
inline constexpr uint32_t kInstallContextMachine = 4;
// Install states of a component for one product.
inline constexpr int32_t kInstallStateLocal = 3;
inline constexpr int32_t kInstallStateMoreData = -3;  // the path does not fit the buffer
inline constexpr int32_t kInstallStateUnknown = -1;

// Where the machine's records live (below HKLM).
inline constexpr std::string_view kInstalledComponentsKeyPath =
    "SOFTWARE\\KivoVPN\\Installer\\Components";

struct InstalledProduct {
  std::string product_code;
  uint32_t context = 0;
};

class InstallerRegistry {
 public:
  virtual ~InstallerRegistry() = default;

  // The product at `index` (0, 1, ...) among the machine's products that installed `component`:
  // 0 with the product, kErrorNoMoreItems past the last, kErrorUnknownComponent when no product
  // registered the component at all, another code when the records cannot be read.
  virtual uint32_t EnumerateComponentProducts(std::string_view component, uint32_t index,
                                              InstalledProduct& product) = 0;

  // The component's path for one product and its install state: kInstallStateLocal with the path
  // when it fits `capacity` characters with its terminator, kInstallStateMoreData when it does
  // not, another state (absent, advertised, unknown) otherwise.
  virtual int32_t GetComponentPath(std::string_view product, std::string_view component,
                                   size_t capacity, std::string& path) = 0;
};

// The machine's records in the registry store: under kInstalledComponentsKeyPath one key per
// component, in it one key per product (enumerated in name order) with the values "Context"
// (REG_DWORD), "State" (REG_DWORD, a signed state) and "Path" (REG_SZ). Every key on the way must
// pass the trusted-key rule, else kErrorAccessDenied.
std::unique_ptr<InstallerRegistry> MachineInstallerRegistry(const SystemPaths& paths);

// The installer's side: records that `product` installed `component` at `path` for the machine,
// in state `state` (the calling process must be root).
uint32_t RecordInstalledComponent(const SystemPaths& paths, std::string_view component,
                                  std::string_view product, std::string_view path,
                                  int32_t state = kInstallStateLocal,
                                  uint32_t context = kInstallContextMachine);

}  // namespace kivovpn::platform
