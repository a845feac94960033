#include "windows/runner/platform/core/testing/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kivovpn::platform {

ScopedDescriptorLimit::ScopedDescriptorLimit(uint32_t room) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  previous_ = limit.rlim_cur;
  // The kernel hands out the lowest free number, and refuses numbers at or above the limit.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  limit.rlim_cur = static_cast<rlim_t>(lowest_free) + room;
  ok_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  if (!ok_) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(previous_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace kivovpn::platform
