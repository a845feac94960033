#include "app/texts/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/texts/catalogue_blob.h"
#include "windows/runner/platform/core/little_endian.h"

namespace kivovpn::app::texts {
namespace {

// The block is written by our own build from checked files, so a fault here is a broken build:
// it stops the program rather than show texts read from the wrong place.
[[noreturn]] void BrokenBlob(const char* what) {
  std::fprintf(stderr, "kivovpn: the compiled text catalogues are damaged (%s)\n", what);
  std::abort();
}

class BlobReader {
 public:
  explicit BlobReader(std::span<const uint8_t> blob) : blob_(blob) {}

  uint32_t Word(size_t index) const {
    if (blob_.size() < 4 || index > (blob_.size() - 4) / 4) BrokenBlob("header");
    return platform::LoadLe32(blob_, index * 4);
  }

  // The text of the (offset, length) pair that starts at word `index`.
  std::string_view Text(size_t index) const {
    const size_t offset = Word(index);
    const size_t length = Word(index + 1);
    if (offset > pool_.size() || length > pool_.size() - offset) BrokenBlob("text bounds");
    return {reinterpret_cast<const char*>(pool_.data()) + offset, length};
  }

  void SetPool(size_t first_byte, size_t size) {
    if (first_byte > blob_.size() || size != blob_.size() - first_byte) BrokenBlob("pool size");
    pool_ = blob_.subspan(first_byte, size);
  }

 private:
  std::span<const uint8_t> blob_;
  std::span<const uint8_t> pool_;
};

// The block's index is read once; a language's table is made on its first lookup, so the first
// text shown costs one table, not one for every language.
struct Catalogues {
  BlobReader reader;
  std::vector<std::string_view> codes;  // sorted: the tool writes them in file-name order
  std::vector<std::string_view> keys;
  size_t first_value_word = 0;
  std::vector<CatalogueTable> tables;  // by the position of the code, filled once each
  std::unique_ptr<std::once_flag[]> filled;
};

Catalogues Decode(std::span<const uint8_t> blob) {
  BlobReader reader(blob);
  if (reader.Word(0) != kCatalogueBlobMagic) BrokenBlob("magic");
  const size_t code_count = reader.Word(1);
  const size_t key_count = reader.Word(2);
  const size_t pairs = code_count + key_count + code_count * key_count;
  const size_t table_words = kCatalogueBlobHeaderWords + 2 * pairs;
  if (code_count > 1024 || key_count > blob.size() / 8 || table_words > blob.size() / 4) {
    BrokenBlob("counts");
  }
  reader.SetPool(table_words * 4, reader.Word(3));

  Catalogues catalogues{.reader = reader, .codes = {}, .keys = {}, .first_value_word = 0,
                        .tables = std::vector<CatalogueTable>(code_count),
                        .filled = std::make_unique<std::once_flag[]>(code_count)};
  size_t word = kCatalogueBlobHeaderWords;
  for (size_t c = 0; c < code_count; ++c, word += 2) catalogues.codes.push_back(reader.Text(word));
  for (size_t k = 0; k < key_count; ++k, word += 2) catalogues.keys.push_back(reader.Text(word));
  if (!std::is_sorted(catalogues.codes.begin(), catalogues.codes.end())) BrokenBlob("code order");
  catalogues.first_value_word = word;
  return catalogues;
}

// Read on first use and kept: the catalogues are constant for the life of the process.
Catalogues& Compiled() {
  static Catalogues catalogues = Decode(CatalogueBlob());
  return catalogues;
}

}  // namespace

const CatalogueTable* FindCatalogue(std::string_view storage_value) {
  Catalogues& catalogues = Compiled();
  const auto found =
      std::lower_bound(catalogues.codes.begin(), catalogues.codes.end(), storage_value);
  if (found == catalogues.codes.end() || *found != storage_value) return nullptr;
  const size_t index = static_cast<size_t>(found - catalogues.codes.begin());
  CatalogueTable& table = catalogues.tables[index];
  std::call_once(catalogues.filled[index], [&] {
    size_t word = catalogues.first_value_word + index * catalogues.keys.size() * 2;
    table.reserve(catalogues.keys.size());
    for (std::string_view key : catalogues.keys) {
      table.emplace(key, catalogues.reader.Text(word));
      word += 2;
    }
  });
  return &table;
}

std::span<const std::string_view> CatalogueCodes() { return Compiled().codes; }

std::span<const std::string_view> CatalogueKeys() { return Compiled().keys; }

}  // namespace kivovpn::app::texts
