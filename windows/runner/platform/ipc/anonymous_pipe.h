// An anonymous pipe between this process and a child it starts: both ends close-on-exec (the one
// to hand on is given to the child explicitly), and a read end that can be asked how much waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "windows/runner/platform/core/unique_handle.h"

namespace kivovpn::platform {

// 0 or the system's code.
uint32_t CreateAnonymousPipe(UniqueHandle& read_end, UniqueHandle& write_end);

// How many bytes wait in the pipe, without reading them.
uint32_t PeekPipe(const UniqueHandle& read_end, size_t& waiting);

// One read of up to out.size() bytes; `got` is how much came (0 at the end of the pipe).
uint32_t ReadPipe(const UniqueHandle& read_end, std::span<uint8_t> out, size_t& got);

}  // namespace kivovpn::platform
