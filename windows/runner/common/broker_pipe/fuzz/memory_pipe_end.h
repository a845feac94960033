// A pipe end over memory for the broker pipe's fuzz targets: reads consume the input (running
// out is a closed pipe, as on a socket whose peer has gone), writes collect the output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/ipc/pipe.h"

namespace kivovpn::broker_pipe {

class MemoryPipeEnd final : public platform::PipeEnd {
 public:
  explicit MemoryPipeEnd(std::span<const uint8_t> input) : input_(input) {}

  uint32_t Read(std::span<uint8_t> buffer, platform::WaitHandle, uint64_t) override {
    const size_t count = std::min(buffer.size(), input_.size());
    if (count > 0) std::memcpy(buffer.data(), input_.data(), count);
    input_ = input_.subspan(count);
    consumed_ += count;
    return count == buffer.size() ? platform::kErrorSuccess : platform::kErrorBrokenPipe;
  }
  uint32_t Write(std::span<const uint8_t> buffer, platform::WaitHandle, uint64_t) override {
    output_.insert(output_.end(), buffer.begin(), buffer.end());
    return platform::kErrorSuccess;
  }

  size_t consumed() const { return consumed_; }
  std::span<const uint8_t> remaining() const { return input_; }
  const std::vector<uint8_t>& output() const { return output_; }

 private:
  std::span<const uint8_t> input_;
  size_t consumed_ = 0;
  std::vector<uint8_t> output_;
};

}  // namespace kivovpn::broker_pipe
