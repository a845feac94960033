/*
 * Counts each thread's live scopes, so an inner scope's end leaves the outer one in force.
 */
#include "windows/runner/service/protection/keep_protection_scope.h"

namespace kivovpn::protection {
namespace {

thread_local int keep_depth = 0;

}  // namespace

KeepProtectionScope::KeepProtectionScope() { ++keep_depth; }
// Must run on the constructing thread, or both threads' counts go wrong.
KeepProtectionScope::~KeepProtectionScope() { --keep_depth; }
int KeepProtectionScope::Depth() { return keep_depth; }

}  // namespace kivovpn::protection
