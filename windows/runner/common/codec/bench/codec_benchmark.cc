// Encode and decode throughput of a typical broker request, the `wireguard.connect` call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::codec {
namespace {

// Used by both benchmarks, so they measure the same call.
constexpr char kMethod[] = "wireguard.connect";

TypedValue ConnectArguments() {
  return TypedValueMap{
      {"deviceId", "3f2a9c1e-5b7d-4e8f-a1c2-9d0b6e4f7a21"},
      {"address", "10.64.12.7/32"},
      {"addresses", TypedValueList{"10.64.12.7/32", "fd00:64::c07/128"}},
      {"serverPublicKey", "hW3Hn5X1yQk0pT7mZC8aR2vLbN4sE6uG9jD0fKqYwA8="},
      {"endpoint", "198.18.0.1:51820"},
      {"dns", TypedValueList{"10.64.0.1", "fd00:64::1"}},
      {"allowedIps", TypedValueList{"0.0.0.0/0", "::/0"}},
      {"killSwitch", true},
      {"dnsProtection", true},
      {"webRtcProtection", false},
  };
}

void EncodeConnectRequest(benchmark::State& state) {
  const MethodCallCodec codec;
  // Built before the loop, so the timing covers the encoding and the release of the vector but not
  // the making of the map.
  const TypedValue arguments = ConnectArguments();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> body = codec.EncodeMethodCall(kMethod, arguments);
    bytes += body.size();
    // Keeps the compiler from dropping an encoding whose bytes nobody reads.
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeConnectRequest);

void DecodeConnectRequest(benchmark::State& state) {
  const MethodCallCodec codec;
  // Encoded once outside the timed loop; each iteration decodes the same bytes.
  const std::vector<uint8_t> body = codec.EncodeMethodCall(kMethod, ConnectArguments());
  for (auto _ : state) {
    auto call = codec.DecodeMethodCall(body);
    benchmark::DoNotOptimize(call);
  }
  // The body never changes size, so the total is a product: 1,000 iterations over 400 bytes would
  // report 400,000. EncodeConnectRequest adds up the sizes instead, as each iteration makes a new
  // body.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeConnectRequest);

}  // namespace
}  // namespace kivovpn::codec
