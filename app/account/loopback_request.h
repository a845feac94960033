// The sign-in's loopback server reads one request head per connection with this reader: CRLF
// lines only, no folding, no NUL, one Host, the request line and the head capped in bytes.
// Qt-free, fed as bytes arrive; the head stays in a wiping buffer (its target carries the code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app {

inline constexpr size_t kMaxLoopbackRequestLine = 4096;   // with its CRLF
inline constexpr size_t kMaxLoopbackRequestHead = 16384;  // with the empty line that ends it

enum class LoopbackReadState {
  kNeedMore,   // the head is not complete yet
  kComplete,   // request() holds the head; bytes after it are not read
  kMalformed,  // a broken line, a bare LF, a fold, a NUL, a second Host, a bad request line
  kTooLarge,   // the request line or the head passed its cap
};

// Views into the reader's buffer, valid while the reader lives and is not fed again.
struct LoopbackRequest {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  // Names as sent (compare them without regard to case), values without the white space around.
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The value of the one header of that name (ASCII case ignored), none when it is absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

class LoopbackRequestReader {
 public:
  LoopbackRequestReader();

  // Takes the bytes that arrived; once the state is no longer kNeedMore, further bytes are not
  // looked at and the state stays.
  LoopbackReadState Feed(std::span<const uint8_t> bytes);
  LoopbackReadState state() const { return state_; }
  // How many more bytes the reader can take before the head's cap.
  size_t Room() const;
  // Set once the state is kComplete.
  const LoopbackRequest& request() const { return request_; }
  // How many of the fed bytes came after the head (the reader keeps none of them).
  size_t trailing_bytes() const { return trailing_bytes_; }

 private:
  LoopbackReadState Fail(LoopbackReadState state);
  // Reads the lines complete so far; sets the state when the head ends or breaks.
  void ReadLines();
  bool ReadRequestLine(std::string_view line);
  bool ReadHeaderLine(std::string_view line);

  platform::SecretBytes head_;
  size_t line_start_ = 0;
  size_t scanned_ = 0;
  LoopbackReadState state_ = LoopbackReadState::kNeedMore;
  bool have_request_line_ = false;
  // Offsets into head_, turned into views once the head is complete (the buffer may move before).
  struct Span {
    size_t start = 0;
    size_t size = 0;
  };
  Span method_, target_, version_;
  std::vector<std::pair<Span, Span>> header_spans_;
  LoopbackRequest request_;
  size_t trailing_bytes_ = 0;
};

}  // namespace kivovpn::app
