#include "windows/runner/platform/core/testing/freed_memory_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace kivovpn::platform {
namespace {

// Each block starts with a header that keeps its size, so a free of any form can be searched;
// the header keeps the block aligned for any fundamental type.
constexpr size_t kHeader = alignof(std::max_align_t);

std::atomic<const std::span<const uint8_t>*> g_pattern{nullptr};
std::atomic<size_t> g_found{0};

void* Allocate(size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = size;
  return block + kHeader;
}

void Free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  if (const std::span<const uint8_t>* pattern = g_pattern.load()) {
    const size_t size = *reinterpret_cast<size_t*>(block);
    const unsigned char* begin = block + kHeader;
    if (std::search(begin, begin + size, pattern->begin(), pattern->end()) != begin + size) {
      ++g_found;
    }
  }
  std::free(block);
}

}  // namespace

FreedMemoryProbe::FreedMemoryProbe(std::span<const uint8_t> pattern) : pattern_(pattern) {
  g_found = 0;
  g_pattern = &pattern_;
}

FreedMemoryProbe::~FreedMemoryProbe() { g_pattern = nullptr; }

size_t FreedMemoryProbe::blocks_with_pattern() const { return g_found.load(); }

}  // namespace kivovpn::platform

void* operator new(std::size_t size) { return kivovpn::platform::Allocate(size); }
void operator delete(void* pointer) noexcept { kivovpn::platform::Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { kivovpn::platform::Free(pointer); }
