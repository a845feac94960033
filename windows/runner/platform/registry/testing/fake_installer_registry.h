// Test support: the installer's records as a table, in enumeration order, with a failure to give
// at a chosen index.
#pragma once

#include <string>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/installer_registry.h"

namespace kivovpn::platform {

class FakeInstallerRegistry final : public InstallerRegistry {
 public:
  struct Product {
    std::string code;
    uint32_t context = kInstallContextMachine;
    int32_t state = kInstallStateLocal;
    std::string path;
  };

  // No component registered at all until a product is added or `registered` is set.
  std::vector<Product> products;
  bool registered = false;
  // When set, enumeration answers this code at this index.
  uint32_t failing_index = UINT32_MAX;
  uint32_t failure = kErrorSuccess;
  // How many times the records were read: detection caches nothing.
  int enumerations = 0;

  uint32_t EnumerateComponentProducts(std::string_view, uint32_t index,
                                      InstalledProduct& product) override {
    ++enumerations;
    if (index == failing_index) return failure;
    if (products.empty() && !registered) return kErrorUnknownComponent;
    if (index >= products.size()) return kErrorNoMoreItems;
    product = InstalledProduct{products[index].code, products[index].context};
    return kErrorSuccess;
  }

  int32_t GetComponentPath(std::string_view code, std::string_view, size_t capacity,
                           std::string& path) override {
    for (const Product& entry : products) {
      if (entry.code != code) continue;
      if (entry.state != kInstallStateLocal) return entry.state;
      if (entry.path.size() + 1 > capacity) return kInstallStateMoreData;
      path = entry.path;
      return kInstallStateLocal;
    }
    return kInstallStateUnknown;
  }
};

}  // namespace kivovpn::platform
