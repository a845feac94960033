/*
 * Pins the byte layout of a protected blob from both sides. ValidBlob builds one by hand; the
 * parser has to split it, and the layout function has to give the same bytes once its slots are
 * filled. The refusal tests cut, patch or lengthen that same blob, so a change of format starts in
 * ValidBlob.
 */
#include "windows/runner/platform/security/protected_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivovpn::platform {
namespace {

// A blob of description u"Kv" (4 bytes) and ciphertext "abc", laid out by hand.
std::vector<uint8_t> ValidBlob() {
  std::vector<uint8_t> blob = {'K', 'V', 'D', 'P', 1, 0, 0, 0, 4, 0, 0, 0, 'K', 0, 'v', 0};
  blob.insert(blob.end(), kProtectedBlobNonceSize, 0xaa);
  blob.insert(blob.end(), {'a', 'b', 'c'});
  blob.insert(blob.end(), kProtectedBlobTagSize, 0xbb);
  return blob;
}

TEST(ParseProtectedBlob, SplitsAValidBlobIntoItsParts) {
  const std::vector<uint8_t> blob = ValidBlob();
  const std::optional<ProtectedBlobView> view = ParseProtectedBlob(blob);
  ASSERT_TRUE(view);
  // Addresses are compared, not contents: the view points into blob, which must outlive it.
  EXPECT_EQ(view->header.data(), blob.data());
  EXPECT_EQ(view->header.size(), 16u);
  EXPECT_EQ(std::string(view->description.begin(), view->description.end()),
            std::string("K\0v\0", 4));
  EXPECT_EQ(view->nonce.data(), blob.data() + 16);
  EXPECT_EQ(view->nonce.size(), kProtectedBlobNonceSize);
  EXPECT_EQ(std::string(view->ciphertext.begin(), view->ciphertext.end()), "abc");
  EXPECT_EQ(view->tag.data(), blob.data() + blob.size() - kProtectedBlobTagSize);
  EXPECT_EQ(view->tag.size(), kProtectedBlobTagSize);
}

TEST(ParseProtectedBlob, RefusesEveryTruncation) {
  const std::vector<uint8_t> blob = ValidBlob();
  // Cutting the ciphertext short still leaves a well-formed (shorter) blob; the tag is what
  // notices, so only cuts that reach into the fixed parts are refused here.
  const size_t smallest = blob.size() - 3;
  // The last three sizes drop 3, 2 and 1 bytes and still parse; one byte below smallest there is
  // no longer room for both nonce and tag.
  for (size_t size = 0; size < blob.size(); ++size) {
    EXPECT_EQ(ParseProtectedBlob(std::span(blob).first(size)).has_value(), size >= smallest)
        << size;
  }
}

TEST(ParseProtectedBlob, RefusesDamagedHeaders) {
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Each patch breaks one rule. A description of 8 bytes ends at 12 + 8 = 20, leaving nonce and
  // tag one byte short. The length 0xfffffffe is even, and 12 plus it wraps to 10 in 32 bits, so a
  // careless bounds check would pass it. Length 3 would fit, so only its oddness refuses it.
  const Case kCases[] = {
      {"wrong magic", 0, {'K', 'V', 'D', 'Q'}},
      {"version 0", 4, {0, 0, 0, 0}},
      {"version 2", 4, {2, 0, 0, 0}},
      {"version in the high byte", 4, {1, 0, 0, 1}},
      {"description past the end", 8, {8, 0, 0, 0}},
      {"description length near 2^32", 8, {0xfe, 0xff, 0xff, 0xff}},
      {"odd description length", 8, {3, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> blob = ValidBlob();
    std::copy(c.bytes.begin(), c.bytes.end(), blob.begin() + static_cast<ptrdiff_t>(c.offset));
    EXPECT_FALSE(ParseProtectedBlob(blob)) << c.what;
  }
}

TEST(ParseProtectedBlob, DescriptionLimitIsEnforced) {
  for (const size_t units :
       {kMaxProtectedBlobDescriptionBytes / 2, kMaxProtectedBlobDescriptionBytes / 2 + 1}) {
    const std::u16string description(units, u'x');
    std::vector<uint8_t> blob;
    const bool fits = units * 2 <= kMaxProtectedBlobDescriptionBytes;
    EXPECT_EQ(LayOutProtectedBlob(description, 0, blob).has_value(), fits) << units;
    // A forged blob of the same description length is refused the same way.
    std::vector<uint8_t> forged = ValidBlob();
    const uint32_t bytes = static_cast<uint32_t>(units * 2);
    for (int i = 0; i < 4; ++i) forged[8 + i] = static_cast<uint8_t>(bytes >> (8 * i));
    // ValidBlob already holds 4 description bytes; adding the rest before the nonce keeps the
    // length field true, so only the limit can refuse the blob.
    forged.insert(forged.begin() + 16, units * 2 - 4, 'x');
    EXPECT_EQ(ParseProtectedBlob(forged).has_value(), fits) << units;
  }
}

TEST(LayOutProtectedBlob, LaysOutWhatTheParserReads) {
  std::vector<uint8_t> blob;
  const std::optional<ProtectedBlobSlots> slots = LayOutProtectedBlob(u"Kv", 3, blob);
  ASSERT_TRUE(slots);
  // The slots point into blob, so filling them completes it in place.
  std::fill(slots->nonce.begin(), slots->nonce.end(), 0xaa);
  std::copy_n("abc", 3, slots->ciphertext.begin());
  std::fill(slots->tag.begin(), slots->tag.end(), 0xbb);
  EXPECT_EQ(blob, ValidBlob());
}

}  // namespace
}  // namespace kivovpn::platform
