// The main of every fuzz target: libFuzzer's driver with its usual flags, or
// `<target> --write-seeds <folder>`, which writes the target's seed corpus.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"

// libFuzzer's own driver, which takes argc and argv by pointer so it can consume its flags, then
// calls the callback once per input.
extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv,
                                   int (*callback)(const uint8_t* data, size_t size));

namespace fuzz {

void Fail(const char* file, int line, const char* condition, const std::string& what) {
  std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n  %s\n", file, line, condition,
               what.c_str());
  // Flushed before abort, because abort does not flush streams and the message could otherwise be
  // lost.
  std::fflush(stderr);
  std::abort();
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Output is capped at 256 bytes: a 300-byte input gives 512 hex digits followed by "...".
  size_t n = bytes.size() < 256 ? bytes.size() : 256;
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  if (n < bytes.size()) out += "...";
  return out;
}

namespace {

// Writes each seed to seed-000, seed-001 and so on in an existing folder. It stops at the first
// file that cannot be opened or fully written.
bool WriteSeedFiles(const std::string& folder) {
  Seeds seeds;
  WriteSeeds(seeds);
  int index = 0;
  for (const std::string& bytes : seeds.items()) {
    char name[32];
    std::snprintf(name, sizeof(name), "/seed-%03d", index++);
    std::FILE* f = std::fopen((folder + name).c_str(), "wb");
    if (f == nullptr) {
      std::perror((folder + name).c_str());
      return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the && so it runs even after a short write.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return false;
  }
  std::printf("%d seeds written to %s\n", index, folder.c_str());
  return true;
}

}  // namespace
}  // namespace fuzz

int main(int argc, char** argv) {
  // Only exactly `--write-seeds <folder>` takes this path; any other command line goes to
  // libFuzzer unchanged.
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
    return fuzz::WriteSeedFiles(argv[2]) ? 0 : 1;
  }
  return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
}
