// The cache store's read path on any file: the enciphered read
// (GetContentFromLocalPattern, in both key modes) and the raw read. A content
// it accepts enciphers and deciphers back to itself.
#include <string>

#include "fuzz/cache_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"

namespace {

using fuzz::Text;

const char kName[] = "fuzz.cache";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& settings = fuzz::CacheSettings::Get();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  settings.PutFile(kName, bytes);

  std::string raw = "stale";
  bool raw_ok = LocalPattern::ReadLocalFileBin(kName, raw);
  FUZZ_CHECK(raw_ok == !bytes.empty() && (raw_ok ? raw == bytes : raw.empty()),
             "the raw read gives the file's bytes");

  for (bool shared : {false, true}) {
    vexo::strutf8 out("before");
    bool ok = LocalPattern::GetContentFromLocalPattern(vexo::strutf8(kName), out, shared);
    if (!ok) {
      FUZZ_CHECK(Text(out) == "before", "a failed read leaves the output alone");
      continue;
    }
    FUZZ_CHECK(out.length() > 0 && out.length() < bytes.size(),
               "a read content is shorter than its file");
    vexo::strutf8 again;
    LocalPattern::GetEncryptContent(out, again, shared);
    vexo::strutf8 back;
    LocalPattern::GetDecryptContent(again, back, shared);
    FUZZ_CHECK(Text(back) == Text(out), "a read content enciphers and deciphers to itself");
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // Real cache files, written by the store itself.
  auto& settings = CacheSettings::Get();
  const std::string contents[] = {
      R"({"code":0,"data":{"hosts":["192.0.2.10","198.51.100.10"],"ttl":300}})",
      std::string(300, 'x') + "{\"long\":true}",  // long enough for the app-id marker
      std::string("bin\0ary\xff", 8),
  };
  for (bool shared : {false, true}) {
    for (const std::string& content : contents) {
      LocalPattern::WriteLocalPatternFile(
          vexo::strutf8(content.data(), static_cast<int>(content.size())), shared,
          vexo::strutf8("seed.cache"));
      seeds.Add(settings.FileBytes("seed.cache"));
    }
  }
}
