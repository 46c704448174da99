// The cache store's write then read, with a fuzzed app id, sign, key mode and
// content: a content the store accepts reads back unchanged, and a content it
// refuses leaves no file.
//
// Input: [u32 app id][32 sign bytes][mode byte][content...].
#include <string>

#include "fuzz/cache_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"

namespace {

using fuzz::Text;

const char kName[] = "round-trip.cache";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& settings = fuzz::CacheSettings::Get();
  fuzz::Reader in(data, size);
  uint32_t app_id = in.U32();
  std::string sign = in.Bytes(32);
  const bool shared = in.Bool();
  std::string content = in.Rest();
  if (shared) {
    LocalPattern::SetSharedModeKey(app_id, vexo::stream(static_cast<const void*>(sign.data()),
                                                        static_cast<uint32_t>(sign.size())));
  } else {
    settings.app_id = app_id;
    settings.sign = sign;
  }
  LocalPattern::RemoveLocalFile(kName);

  vexo::strutf8 text(content.data(), static_cast<int>(content.size()));
  if (content.empty()) text = vexo::strutf8();
  LocalPattern::WriteLocalPatternFile(text, shared, vexo::strutf8(kName));
  vexo::strutf8 out("before");
  bool read = LocalPattern::GetContentFromLocalPattern(vexo::strutf8(kName), out, shared);

  // The plaintext is two markers, the content (with a third marker when it is
  // longer than 100 bytes and the app id is not a multiple of 100) and blank
  // padding; the file adds 8 bytes of frame.
  size_t plain = 64 + content.size() + (content.size() > 100 && app_id % 100 != 0 ? 32 : 0);
  bool accepted = app_id != 0 && sign.size() == 32 && !content.empty() &&
                  8 + (plain + 15) / 16 * 16 <= LocalPattern::kMaxCacheSize;
  FUZZ_CHECK(read == accepted, std::string("written and read back: ") + (read ? "yes" : "no"));
  if (read)
    FUZZ_CHECK(Text(out) == content, "the content reads back unchanged: " + fuzz::Hex(content));
  if (!read) FUZZ_CHECK(Text(out) == "before", "a failed read leaves the output alone");

  // Read with the other mode's key, the file gives nothing or what a wrong key
  // happens to unwrap, never a crash.
  vexo::strutf8 other;
  LocalPattern::GetContentFromLocalPattern(vexo::strutf8(kName), other, !shared);
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  const std::string sign = "0123456789abcdef0123456789ABCDEF";
  const std::string contents[] = {R"({"code":0,"data":{"ttl":300}})", std::string(101, 'z'),
                                  std::string("nul\0inside   ", 13)};
  for (const std::string& content : contents) {
    for (uint32_t app_id : {3421807u, 1200u, 7u}) {
      seeds.Add(Writer().U32(app_id).Bytes(sign).Byte(0).Bytes(content));
      seeds.Add(Writer().U32(app_id).Bytes(sign).Byte(1).Bytes(content));
    }
  }
}
