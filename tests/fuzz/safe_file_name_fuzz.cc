// Cache file names from any text: the safe name keeps its length, holds no
// separator, control character or "..", is not "." itself, and is its own
// safe name.
#include <string>

#include "base/file/cache_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  std::string safe = LocalPattern::SafeFileName(name);
  FUZZ_CHECK(safe.size() == name.size(), "same length");
  for (char c : safe) {
    auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(c != '/' && c != '\\' && b >= 0x20 && b != 0x7F,
               "no separator or control: " + fuzz::Hex(safe));
  }
  FUZZ_CHECK(safe.find("..") == std::string::npos && safe != ".", "cannot name a folder: " + safe);
  FUZZ_CHECK(LocalPattern::SafeFileName(safe) == safe, "a safe name stays as it is: " + safe);
  for (size_t i = 0; i < name.size(); ++i) {
    FUZZ_CHECK(safe[i] == name[i] || safe[i] == '_', "characters are kept or replaced by '_'");
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Names the SDK gives its cache files, and names that try to leave the
  // cache folder.
  for (const char* name : {"init_config_3421807.dat", "dispatch.cache", "../../etc/passwd",
                           "a/b\\c", ".", "..", "...", "name\x01\x7f\n", ".hidden"}) {
    seeds.Add(name);
  }
}
