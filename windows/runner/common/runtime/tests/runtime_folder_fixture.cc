/*
 * Builds the signed runtime that the tests check, from program bytes to files on disk. The free
 * functions edit ELF images in memory, write files with fixed modes and compose the manifest text;
 * they report failure by throwing, so a broken setup cannot pass for a refusal by the code under
 * test. RuntimeFolderFixture joins them in Stage: it signs the service, lists the final bytes in a
 * manifest, writes the folder which that manifest names, and signs a launcher carrying the same
 * text. Changes to the files or to the signing must therefore come before Stage.
 */
#include "windows/runner/common/runtime/tests/runtime_folder_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/runtime/portable_runtime_folder.h"
#include "windows/runner/common/runtime/runtime_manifest_resource.h"
#include "windows/runner/platform/core/byte_source.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"
#include "windows/runner/platform/files/posix_acl_linux.h"
#include "windows/runner/platform/security/executable_image.h"

namespace kivovpn::runtime::test_fixture {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFileMode = 0644;
constexpr uint32_t kFolderMode = 0755;

// ELF64 header fields and section header layout.
constexpr size_t kElfHeaderSize = 64;
// Positions in the file header of the section table's offset (8 bytes), the number of sections and
// the index of the section that holds their names (2 bytes each).
constexpr size_t kSectionTableOffsetAt = 0x28;
constexpr size_t kSectionCountAt = 0x3C;
constexpr size_t kSectionNamesIndexAt = 0x3E;
constexpr size_t kSectionHeaderSize = 64;
constexpr uint32_t kSectionTypeProgramBits = 1;

// Reads up to 8 bytes as a little-endian number: the bytes 34 12 give 0x1234. The position is
// compared first, so the subtraction in the second test cannot wrap.
uint64_t Get(std::span<const uint8_t> bytes, size_t at, size_t size) {
  if (at > bytes.size() || size > bytes.size() - at) throw std::runtime_error("ELF read out of range");
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

// Writes the low `size` bytes of the value, lowest first, and drops the rest. There is no range
// check, so callers must pass a position that lies inside the buffer.
void Put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Pads with zeros up to a multiple of 8: 13 bytes become 16, and 16 stay 16.
void Align(std::vector<uint8_t>& bytes) { bytes.resize((bytes.size() + 7) / 8 * 8); }

std::vector<uint8_t> AsBytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::vector<uint8_t> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // Must come before the buffer is made, because file_size gives the largest value of its type
  // when it fails.
  if (!in || error) throw std::runtime_error("cannot read " + path.string());
  // One read of the known size: the programs are tens of megabytes under the sanitizers.
  std::vector<uint8_t> bytes(size);
  // A read that ends before `size` bytes counts as failed, so a file that shrank in between throws
  // and is not returned with zeros at its end.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return bytes;
}

// Takes the first three of the block's four numbers and drops the last. Bytes that are no program
// image throw the same error as a program without a block.
integrity::RuntimeVersion VersionOf(std::span<const uint8_t> program) {
  const platform::SpanByteSource source(program);
  const std::optional<platform::ExecutableImage> image = platform::ExecutableImage::Read(source);
  const auto block = image ? image->ReadVersionBlock() : std::nullopt;
  if (!block) throw std::runtime_error("the program has no version block");
  return {block->file_version[0], block->file_version[1], block->file_version[2]};
}

// Signing changes the file in place, so the bytes have to be read back. The signed file also stays
// at `staging`, which is how the launcher and the client get to their places.
std::vector<uint8_t> SignedCopy(const fs::path& staging, std::span<const uint8_t> content,
                                const integrity::test_signing::TestSigner& signer) {
  WriteTestFile(staging, content);
  if (const std::string error = signer.Sign(staging); !error.empty()) {
    throw std::runtime_error("signing failed: " + error);
  }
  return ReadWholeFile(staging);
}

void WriteTestFile(const fs::path& path, std::span<const uint8_t> content) {
  MakeTestFolder(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffered bytes, so a failed write shows in the stream's state before it is
  // tested.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  // Set explicitly because the mode of a newly created file depends on the umask of the process.
  fs::permissions(path, fs::perms(kFileMode), fs::perm_options::replace);
}

void WriteTestFile(const fs::path& path, std::string_view content) {
  WriteTestFile(path, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

// Climbs to the nearest existing folder and creates the missing ones on the way back. Folders that
// already exist keep their mode. Some folder above must exist or the recursion does not end; for
// an absolute path "/" is that folder.
void MakeTestFolder(const fs::path& path) {
  if (fs::is_directory(path)) return;
  MakeTestFolder(path.parent_path());
  fs::create_directory(path);
  fs::permissions(path, fs::perms(kFolderMode), fs::perm_options::replace);
}

// A missing path is taken for a regular file, cannot be opened and so throws.
void SetOwnerAndMode(const fs::path& path, uint32_t uid, uint32_t mode) {
  const platform::HeldKind kind =
      fs::is_directory(path) ? platform::HeldKind::kDirectory : platform::HeldKind::kRegularFile;
  const platform::HeldFile held = platform::HeldFile::Open(path, kind);
  if (!held.IsOpen() ||
      platform::SetProtectedSecurity(held.Handle(), uid, 0, mode) != platform::kErrorSuccess) {
    throw std::runtime_error("cannot set the owner of " + path.string());
  }
}

// Leaves the old bytes where they are, so existing offsets stay valid, and appends new parts that
// the header is then pointed to. With an image of 1000 bytes, 10 sections, 50 bytes of names, the
// name "x" and 5 bytes of content, the content goes to 1000, the 52 bytes of names to 1005 and the
// table of 11 headers to 1064, which makes 1768 bytes.
std::vector<uint8_t> WithAddedSection(std::span<const uint8_t> image, std::string_view name,
                                      std::span<const uint8_t> content) {
  const uint64_t table = Get(image, kSectionTableOffsetAt, 8);
  const uint64_t count = Get(image, kSectionCountAt, 2);
  const uint64_t names_index = Get(image, kSectionNamesIndexAt, 2);
  if (table < kElfHeaderSize || names_index >= count) throw std::runtime_error("not an ELF image");
  const size_t names_header = table + names_index * kSectionHeaderSize;
  const uint64_t names_offset = Get(image, names_header + 24, 8);
  const uint64_t names_size = Get(image, names_header + 32, 8);
  // Without this bound on names_offset the subtraction below could wrap. An empty name table may
  // start right at the end of the image.
  Get(image, names_offset, names_size == 0 ? 0 : 1);  // range checks of the two copied parts
  if (names_size > image.size() - names_offset ||
      count * kSectionHeaderSize > image.size() - table) {
    throw std::runtime_error("ELF tables out of range");
  }
  std::vector<uint8_t> names(image.begin() + static_cast<ptrdiff_t>(names_offset),
                             image.begin() + static_cast<ptrdiff_t>(names_offset + names_size));
  // A section header refers to its name by the offset in the name table, and the new name starts
  // where the old table ended.
  const uint64_t name_index = names.size();
  names.insert(names.end(), name.begin(), name.end());
  names.push_back(0);

  // The new content, the grown name table and the grown section table go after the old bytes.
  std::vector<uint8_t> out(image.begin(), image.end());
  Align(out);
  const uint64_t content_offset = out.size();
  out.insert(out.end(), content.begin(), content.end());
  const uint64_t new_names_offset = out.size();
  out.insert(out.end(), names.begin(), names.end());
  Align(out);
  const uint64_t new_table = out.size();
  out.insert(out.end(), image.begin() + static_cast<ptrdiff_t>(table),
             image.begin() + static_cast<ptrdiff_t>(table + count * kSectionHeaderSize));
  // The new header starts as zeros, so the fields not set below, such as flags and address, stay
  // 0.
  out.resize(out.size() + kSectionHeaderSize);
  const size_t added = new_table + count * kSectionHeaderSize;
  Put(out, added, name_index, 4);
  Put(out, added + 4, kSectionTypeProgramBits, 4);
  Put(out, added + 24, content_offset, 8);
  Put(out, added + 32, content.size(), 8);
  Put(out, added + 48, 1, 8);  // alignment
  // The name section keeps its index, but its copied header must now lead to the grown table, or
  // the new section's name would lie beyond its end.
  const size_t moved_names = new_table + names_index * kSectionHeaderSize;
  Put(out, moved_names + 24, new_names_offset, 8);
  Put(out, moved_names + 32, names.size(), 8);
  Put(out, kSectionTableOffsetAt, new_table, 8);
  Put(out, kSectionCountAt, count + 1, 2);
  return out;
}

// Encodes the block that the program carries, finds those bytes and writes the new encoding over
// them. Nothing after them moves, so this relies on both encodings having the same length. The
// result differs from the bytes that were signed, so it belongs before signing.
std::vector<uint8_t> WithVersion(std::span<const uint8_t> image,
                                 const integrity::RuntimeVersion& version) {
  const platform::SpanByteSource source(image);
  const std::optional<platform::ExecutableImage> elf = platform::ExecutableImage::Read(source);
  const auto block = elf ? elf->ReadVersionBlock() : std::nullopt;
  if (!block) throw std::runtime_error("the program has no version block");
  const auto old_block =
      platform::EncodeVersionBlock(block->product_name, block->file_version, block->file_type);
  const auto new_block = platform::EncodeVersionBlock(
      block->product_name,
      {static_cast<uint16_t>(version.major), static_cast<uint16_t>(version.minor),
       static_cast<uint16_t>(version.patch), 0},
      block->file_type);
  std::vector<uint8_t> out(image.begin(), image.end());
  const auto at = std::search(out.begin(), out.end(), old_block.begin(), old_block.end());
  if (at == out.end()) throw std::runtime_error("version block not found");
  std::copy(new_block.begin(), new_block.end(), at);
  return out;
}

// The reference stays valid for later callers because the bytes live in a static. If reading
// throws, the next call tries again.
const std::vector<uint8_t>& BuiltProgram() {
  static const std::vector<uint8_t> program = ReadWholeFile(KIVOVPN_FIXTURE_PROGRAM);
  return program;
}

std::map<std::string, std::vector<uint8_t>> StandInRuntimeFiles(std::vector<uint8_t> service) {
  std::map<std::string, std::vector<uint8_t>> files;
  files["kivovpn-service"] = std::move(service);
  for (const std::string_view path : kExpectedRuntimeFiles) {
    if (path != "kivovpn-service")
      files.emplace(path, AsBytes("contents of " + std::string(path) + "\n"));
  }
  files["licenses/LICENSE-openssl.txt"] = AsBytes("Apache License 2.0\n");
  return files;
}

std::string RuntimeManifestText(const std::map<std::string, std::vector<uint8_t>>& files,
                                const integrity::RuntimeVersion& version) {
  std::string text = std::string(kManifestHeaderLine) + "\n" + std::string(kManifestVersionPrefix) +
                     integrity::FormatVersion(version) + "\n" + std::string(kManifestIpcLine) +
                     "\n";
  for (const auto& [path, content] : files) {
    std::string digest;
    if (!integrity::Sha256HexOfBuffer(content, digest)) throw std::runtime_error("hash failed");
    text += std::string(kManifestFilePrefix) + std::to_string(content.size()) + "\t" + digest +
            "\t" + path + "\n";
  }
  return text;
}

// The section's name is the resource prefix followed by the manifest's resource id. The added
// bytes change the program, so it has to be signed afterwards.
std::vector<uint8_t> WithManifestResource(std::span<const uint8_t> program,
                                          std::string_view manifest_text) {
  return WithAddedSection(
      program,
      std::string(platform::kResourceSectionPrefix) + std::to_string(kRuntimeManifestResourceId),
      AsBytes(manifest_text));
}

RuntimeFolderFixture::RuntimeFolderFixture()
    : signer_(root_.path() / "signing", "KivoVPN Test"),
      files_(StandInRuntimeFiles(BuiltProgram())) {
  signer_.InstallAnchor(paths());
}

void RuntimeFolderFixture::Stage() {
  const fs::path staging = root_.path() / "staging";
  // A reference into the map, so the signed bytes replace the unsigned ones there before sizes and
  // digests are taken for the manifest.
  std::vector<uint8_t>& service = files_["kivovpn-service"];
  switch (service_signing_) {
    case ServiceSigning::kLauncherSigner:
      service = SignedCopy(staging / "service", service, signer_);
      break;
    case ServiceSigning::kOtherSigner: {
      const integrity::test_signing::TestSigner other(root_.path() / "other-signing", "Other Maker");
      // With this authority trusted too, the service's signature verifies by itself and only the
      // difference in signer is left to be refused.
      other.InstallAnchor(paths());
      service = SignedCopy(staging / "service", service, other);
      break;
    }
    case ServiceSigning::kUnsigned:
      break;
  }

  // The manifest names the version of the launcher, which is built with the service.
  manifest_text_ = RuntimeManifestText(files_, VersionOf(BuiltProgram()));
  const std::vector<uint8_t> text = AsBytes(manifest_text_);
  // Parsing the text that the launcher will carry keeps manifest_ and the launcher's resource in
  // agreement.
  if (!ParseRuntimeManifest(text, &manifest_)) throw std::runtime_error("invalid manifest");

  folder_ = GetPortableRuntimeFolder(manifest_, paths());
  for (const auto& [path, content] : files_) WriteTestFile(folder_ / path, content);

  launcher_ = root_.path() / "portable/kivovpn-runtime";
  SignedCopy(launcher_, WithManifestResource(BuiltProgram(), manifest_text_), signer_);
}

// After this call folder() and service() name paths that no longer exist, because the files were
// moved and not copied.
fs::path RuntimeFolderFixture::StagePortableFolder() {
  Stage();
  const fs::path portable = launcher_.parent_path();
  for (const auto& entry : fs::directory_iterator(folder_)) {
    fs::rename(entry.path(), portable / entry.path().filename());
  }
  // Removes only an empty folder and throws otherwise, so an entry left behind does not go
  // unnoticed.
  fs::remove(folder_);
  const fs::path client = portable / "kivovpn_windows";
  SignedCopy(client, BuiltProgram(), signer_);
  return client;
}

}  // namespace kivovpn::runtime::test_fixture
