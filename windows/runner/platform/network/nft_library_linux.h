// libnftables, loaded on first use. Of the programs that link the packet filter only the service
// and the brokers filter: the tunnel service and every service supervisor start without loading
// it and the five libraries under it, which a start pays for in page faults.
#pragma once

#include <nftables/libnftables.h>

namespace kivovpn::platform {

struct NftLibrary {
  decltype(&nft_ctx_new) ctx_new = nullptr;
  decltype(&nft_ctx_free) ctx_free = nullptr;
  decltype(&nft_ctx_buffer_output) ctx_buffer_output = nullptr;
  decltype(&nft_ctx_buffer_error) ctx_buffer_error = nullptr;
  decltype(&nft_ctx_output_set_flags) ctx_output_set_flags = nullptr;
  decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
  decltype(&nft_ctx_get_output_buffer) ctx_get_output_buffer = nullptr;
  decltype(&nft_ctx_get_error_buffer) ctx_get_error_buffer = nullptr;
};

// The library's entry points, loaded once for the process's life; null when the library or one
// of them is missing.
const NftLibrary* LoadNftLibrary();

}  // namespace kivovpn::platform
