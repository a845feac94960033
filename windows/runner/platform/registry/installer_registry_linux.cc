/*
 * Reads and writes the records of installed components in the machine's registry hive. Both
 * lookups go through OpenTrusted, which walks from the hive root to the component or product key
 * and checks each key it steps into before going deeper; the values are then tested for type
 * before use. No key stays open between calls, so each lookup sees the records as they are at that
 * moment. The writing side creates the same key path and stores the three values the lookups
 * expect.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/installer_registry.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::platform {
namespace {

constexpr std::string_view kContextValue = "Context";
constexpr std::string_view kStateValue = "State";
constexpr std::string_view kPathValue = "Path";

// For "A\B" the first cut is 1 and two characters go, leaving "B"; there find gives npos, min
// turns it into the length 1, and the path ends empty. The views point into the caller's text.
std::vector<std::string_view> KeyNames(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const size_t cut = std::min(path.find('\\'), path.size());
    names.push_back(path.substr(0, cut));
    path.remove_prefix(std::min(cut + 1, path.size()));
  }
  return names;
}

// Opens the key of a component (and of one product, when given) one level at a time, each level
// trusted, so that no record below a key someone else may change is ever read.
uint32_t OpenTrusted(const RegistryHive& hive, std::string_view component, std::string_view product,
                     RegistryKey& key) {
  std::vector<std::string_view> names = KeyNames(kInstalledComponentsKeyPath);
  names.push_back(component);
  if (!product.empty()) names.push_back(product);
  uint32_t error = hive.OpenRoot(key);
  if (error != kErrorSuccess) return error;
  for (size_t level = 0; level < names.size(); ++level) {
    const std::string_view name = names[level];
    // A backslash in a component or product name would make OpenSubkey pass several levels at
    // once, with only the last one checked for trust. An empty name would open the same key again.
    if (name.empty() || name.find('\\') != std::string_view::npos) return kErrorInvalidParameter;
    RegistryKey next;
    error = key.OpenSubkey(name, next);
    if (error != kErrorSuccess) return error;
    // Only SOFTWARE itself may also belong to TrustedInstaller.
    if (!IsTrustedRegistryKey(next, level == 0, false, &error)) return error;
    key = std::move(next);
  }
  return kErrorSuccess;
}

// REG_DWORD bytes are in the machine's own (little-endian) order.
uint32_t LoadDword(const std::vector<uint8_t>& data) {
  uint32_t value = 0;
  std::memcpy(&value, data.data(), sizeof value);
  return value;
}

uint32_t QueryDword(const RegistryKey& key, std::string_view name, uint32_t& value) {
  RegistryValue stored;
  const uint32_t error = key.QueryValue(name, stored);
  if (error != kErrorSuccess) return error;
  // LoadDword copies four bytes without looking at the size, so this test must come first.
  if (stored.type != kRegDword || stored.data.size() != sizeof value) return kErrorInvalidData;
  value = LoadDword(stored.data);
  return kErrorSuccess;
}

class MachineRecords final : public InstallerRegistry {
 public:
  explicit MachineRecords(const SystemPaths& paths) : hive_(RegistryHive::LocalMachine(paths)) {}

  uint32_t EnumerateComponentProducts(std::string_view component, uint32_t index,
                                      InstalledProduct& product) override {
    RegistryKey key;
    uint32_t error = OpenTrusted(hive_, component, {}, key);
    // A missing key anywhere on the way means that no product registered the component. The same
    // codes from the second OpenTrusted pass unchanged, since there the product's key went missing
    // after it was listed.
    if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorUnknownComponent;
    if (error != kErrorSuccess) return error;
    std::vector<std::string> names;
    error = key.EnumerateSubkeys(names);
    if (error != kErrorSuccess) return error;
    // Sorting ties each index to a name: with products "B" and "A", index 0 is "A", 1 is "B" and 2
    // ends the enumeration. Products added or removed between calls shift the positions.
    std::sort(names.begin(), names.end());
    if (index >= names.size()) return kErrorNoMoreItems;
    RegistryKey product_key;
    error = OpenTrusted(hive_, component, names[index], product_key);
    if (error != kErrorSuccess) return error;
    uint32_t context = 0;
    error = QueryDword(product_key, kContextValue, context);
    if (error != kErrorSuccess) return error;
    product = InstalledProduct{names[index], context};
    return kErrorSuccess;
  }

  int32_t GetComponentPath(std::string_view product, std::string_view component, size_t capacity,
                           std::string& path) override {
    path.clear();
    RegistryKey key;
    // OpenTrusted takes an empty product to mean the component's own key, so it must be refused
    // here.
    if (product.empty() || OpenTrusted(hive_, component, product, key) != kErrorSuccess) {
      return kInstallStateUnknown;
    }
    uint32_t state = 0;
    if (QueryDword(key, kStateValue, state) != kErrorSuccess) return kInstallStateUnknown;
    // The state is stored unsigned; the cast brings back negative ones, 0xFFFFFFFF becoming -1.
    // The path stays empty for each state but kInstallStateLocal.
    if (static_cast<int32_t>(state) != kInstallStateLocal) return static_cast<int32_t>(state);
    RegistryValue stored;
    if (key.QueryValue(kPathValue, stored) != kErrorSuccess || stored.type != kRegSz) {
      return kInstallStateUnknown;
    }
    std::string text(stored.data.begin(), stored.data.end());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    // The terminator counts: a path of 10 characters needs a capacity of 11.
    if (text.size() + 1 > capacity) return kInstallStateMoreData;
    path = std::move(text);
    return kInstallStateLocal;
  }

 private:
  RegistryHive hive_;
};

std::vector<uint8_t> DwordBytes(uint32_t value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

std::unique_ptr<InstallerRegistry> MachineInstallerRegistry(const SystemPaths& paths) {
  return std::make_unique<MachineRecords>(paths);
}

uint32_t RecordInstalledComponent(const SystemPaths& paths, std::string_view component,
                                  std::string_view product, std::string_view path, int32_t state,
                                  uint32_t context) {
  if (component.empty() || product.empty() || component.find('\\') != std::string_view::npos ||
      product.find('\\') != std::string_view::npos) {
    return kErrorInvalidParameter;
  }
  const RegistryHive hive = RegistryHive::LocalMachine(paths);
  RegistryKey key;
  const std::string key_path = std::string(kInstalledComponentsKeyPath) + "\\" +
                               std::string(component) + "\\" + std::string(product);
  uint32_t error = hive.CreateKey(key_path, RegistryKeyOption::kNonVolatile, key);
  if (error != kErrorSuccess) return error;
  std::vector<uint8_t> text(path.begin(), path.end());
  text.push_back(0);
  // The values are written one by one, and a failure leaves the earlier ones in place. In a new
  // record Path comes before State, so a reader that finds the local state also finds the path;
  // until Context is there, enumeration reports an error for this product.
  if ((error = key.SetValue(kPathValue, kRegSz, text)) != kErrorSuccess) return error;
  if ((error = key.SetValue(kStateValue, kRegDword, DwordBytes(static_cast<uint32_t>(state)))) !=
      kErrorSuccess) {
    return error;
  }
  return key.SetValue(kContextValue, kRegDword, DwordBytes(context));
}

}  // namespace kivovpn::platform
