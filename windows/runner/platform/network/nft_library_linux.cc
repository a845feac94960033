#include "windows/runner/platform/network/nft_library_linux.h"

#include <dlfcn.h>

namespace kivovpn::platform {
namespace {

// The library the declarations come from: its first ABI.
constexpr const char* kNftLibraryName = "libnftables.so.1";

template <typename Function>
bool Resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  return function != nullptr;
}

struct Loaded {
  NftLibrary library;
  bool complete = false;
};

Loaded Load() {
  Loaded loaded;
  // Never closed: contexts made from it live as long as the process may.
  void* handle = ::dlopen(kNftLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return loaded;
  NftLibrary& l = loaded.library;
  loaded.complete = Resolve(handle, "nft_ctx_new", l.ctx_new) &&
                    Resolve(handle, "nft_ctx_free", l.ctx_free) &&
                    Resolve(handle, "nft_ctx_buffer_output", l.ctx_buffer_output) &&
                    Resolve(handle, "nft_ctx_buffer_error", l.ctx_buffer_error) &&
                    Resolve(handle, "nft_ctx_output_set_flags", l.ctx_output_set_flags) &&
                    Resolve(handle, "nft_run_cmd_from_buffer", l.run_cmd_from_buffer) &&
                    Resolve(handle, "nft_ctx_get_output_buffer", l.ctx_get_output_buffer) &&
                    Resolve(handle, "nft_ctx_get_error_buffer", l.ctx_get_error_buffer);
  return loaded;
}

}  // namespace

const NftLibrary* LoadNftLibrary() {
  // Loaded once, whichever thread asks first; the entry points never change afterwards.
  static const Loaded loaded = Load();
  return loaded.complete ? &loaded.library : nullptr;
}

}  // namespace kivovpn::platform
