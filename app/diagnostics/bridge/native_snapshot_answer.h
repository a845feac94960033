// The broker snapshot as the channel delivers it, checked value by value before any of it becomes
// JSON: small, shallow, plain values only, and only the fragments a snapshot may carry. Qt-free.
#pragma once

#include "app/model/models.h"
#include "windows/runner/common/codec/typed_value.h"

namespace kivovpn::app {

// One collectSnapshot answer as an object with any of runtime, snapshot, checks, windows and
// environment. Throws FormatError: "Native diagnostic snapshot unavailable." for null, "Invalid
// diagnostic depth." below five levels of nesting, "Invalid diagnostic key." for a key that is
// not a text, "Invalid diagnostic value." for a float, a typed array, a list of more than 64
// items, an object of more than 32 members or an answer that is not an object, and "Invalid
// diagnostic fragment." for another top-level key.
Json ReadNativeSnapshotAnswer(const codec::TypedValue& answer);

}  // namespace kivovpn::app
