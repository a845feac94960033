// Extraction of a 200 MiB portable package: throughput, and the peak resident memory of the
// extraction itself, which must follow the largest entry's compressed data and no more.
//   build/default/windows/runner/client/update/portable_extraction_benchmark
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "windows/runner/common/integrity/file_hash.h"
#include "windows/runner/common/portable_package/testing/zip_writer.h"
#include "windows/runner/common/portable_package/zip_archive_reader.h"
#include "windows/runner/common/update/portable_archive_extraction.h"
#include "windows/runner/common/update/staged_tree.h"
#include "windows/runner/platform/core/testing/temp_root.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::update {
namespace {

namespace fs = std::filesystem;
using portable::testing::ZipWriterEntry;

constexpr size_t kMiB = 1 << 20;

// Text-like bytes that deflate to about half their size.
std::vector<uint8_t> Filler(size_t size, uint32_t seed) {
  // The top four bits of each state pick one of 16 letters, 'a' to 'p', so a byte carries about 4
  // bits of information in 8; that is where the ratio of one half comes from. The same seed gives
  // the same bytes, which keeps runs comparable.
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed;
  for (uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>('a' + (state >> 28));
  }
  return bytes;
}

// root must stay declared before path, whose initializer uses it.
struct Package {
  platform::TempRoot root;
  fs::path path = root.path() / "KivoVPN-Portable.zip";
  std::string digest;
  uint64_t uncompressed = 0;
  uint64_t largest_compressed = 0;
};

// Two deflated entries of 64 MiB, four stored ones of 16 MiB and 200 small deflated files.
const Package& BuiltPackage() {
  // Built once, on first use, and kept until the process ends, so repeated calls share one package
  // on disk.
  static Package* package = [] {
    auto* made = new Package;
    std::ofstream out(made->path, std::ios::binary);
    portable::testing::ZipWriter writer(out);
    // Method 8 is deflate and 0 is stored, as in the ZIP format. The sizes add up to 128 + 64 +
    // about 7.8 MiB, roughly 200 MiB uncompressed.
    const auto add = [&](std::string name, size_t size, uint16_t method, uint32_t seed) {
      ZipWriterEntry entry;
      entry.name = "KivoVPN/" + name;
      entry.data = Filler(size, seed);
      entry.method = method;
      made->uncompressed += size;
      writer.Add(entry);
    };
    add("kivovpn-service", 64 * kMiB, 8, 1);
    add("data/app.so", 64 * kMiB, 8, 2);
    for (int i = 0; i < 4; ++i) add("lib/part" + std::to_string(i) + ".so", 16 * kMiB, 0, 10 + i);
    for (int i = 0; i < 200; ++i) add("data/assets/a" + std::to_string(i), 40 * 1024, 8, 100 + i);
    writer.Finish();
    // Closing flushes the stream; without it the read below could miss the end of the archive and
    // give a wrong digest.
    out.close();
    std::ifstream in(made->path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    integrity::Sha256HexOfBuffer(bytes, made->digest);
    const platform::SpanByteSource source(bytes);
    portable::ZipArchive archive;
    // The compressed sizes come from the finished archive because the writer's input holds only
    // the uncompressed ones.
    if (portable::ReadZipArchive(source, archive).ok()) {
      for (const portable::ZipEntry& entry : archive.entries) {
        made->largest_compressed =
            std::max<uint64_t>(made->largest_compressed, entry.compressed_size);
      }
    }
    return made;
  }();
  return *package;
}

// The peak resident set since the last reset, in bytes; the reset keeps the package's build out.
uint64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this value in KiB, hence the factor 1024. Zero means that the line was not
    // found.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Writing 5 to this file makes Linux set the process's peak back to its present resident size.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

uint64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

void BM_ExtractPortablePackage(benchmark::State& state) {
  // The package is built here, before the loop, so its cost stays out of the timings.
  const Package& package = BuiltPackage();
  const platform::HeldFile file =
      platform::HeldFile::Open(package.path, platform::HeldKind::kRegularFile);
  const fs::path destination = package.root.path() / "extracted";
  uint64_t peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Extraction accepts only an existing, empty folder, so each iteration removes the last result
    // and makes the folder anew, with the clock stopped.
    fs::remove_all(destination);
    fs::create_directory(destination);
    // The reset comes before the baseline is read, so the peak measured later, less the baseline,
    // is the growth caused by this extraction.
    ResetPeakResident();
    const uint64_t before = ResidentBytes();
    state.ResumeTiming();
    UpdateFailure failure;
    if (!ExtractPortableArchive(file, package.digest, destination, &failure)) {
      state.SkipWithError(("extraction failed: " + failure.code).c_str());
      return;
    }
    peak_growth = std::max(peak_growth, PeakResidentBytes() - before);
  }
  // Throughput counts uncompressed bytes, while the time also covers hashing the package and
  // flushing each file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package.uncompressed));
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_growth) / kMiB;
  state.counters["largest_entry_MiB"] = static_cast<double>(package.largest_compressed) / kMiB;
}
BENCHMARK(BM_ExtractPortablePackage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kivovpn::update
