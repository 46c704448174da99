// The cache format's steps on their own: unwrapping a deciphered plaintext
// (with a fuzzed app id) and deciphering an enciphered text, directly and
// through the shared-buffer entry. Whatever they accept wraps or enciphers
// back into something they give back unchanged.
//
// Input: [mode byte][u32 app id][bytes...].
#include <memory>
#include <string>

#include "fuzz/cache_fixture.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"

namespace {

using fuzz::Str;
using fuzz::Text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The settings source is installed before any LocalPattern call; the returned settings are not
  // used here.
  fuzz::CacheSettings::Get();
  fuzz::Reader in(data, size);
  // mode % 3 picks the step and bit 2 the shared key: mode 5 gives 5 % 3 = 2, the shared-buffer
  // path, and since 5 & 4 is set, the shared key.
  uint8_t mode = in.Byte();
  uint32_t app_id = in.U32();
  std::string bytes = in.Rest();
  switch (mode % 3) {
    case 0: {
      std::string content = "stale";
      // The app id comes from the input, not from the settings, so unwrapping only succeeds when
      // it matches the one used to wrap.
      if (!LocalPattern::UnwrapContent(bytes, app_id, content)) break;
      std::string again;
      FUZZ_CHECK(
          LocalPattern::UnwrapContent(LocalPattern::WrapContent(content, app_id), app_id, again) &&
              again == content,
          "an unwrapped content wraps and unwraps to itself: " + fuzz::Hex(content));
      break;
    }
    case 1: {
      const bool shared = (mode & 4) != 0;
      vexo::strutf8 out("before");
      LocalPattern::GetDecryptContent(Str(bytes), out, shared);
      // An output still reading "before" counts as a refusal, so a content that really deciphers
      // to "before" is never checked.
      if (Text(out) == "before") break;
      vexo::strutf8 enciphered;
      LocalPattern::GetEncryptContent(out, enciphered, shared);
      vexo::strutf8 back;
      LocalPattern::GetDecryptContent(enciphered, back, shared);
      FUZZ_CHECK(Text(back) == Text(out), "a deciphered content enciphers and deciphers to itself");
      break;
    }
    default: {
      const bool shared = (mode & 4) != 0;
      vexo::strutf8 out("before");
      bool ok =
          LocalPattern::DecryptSharedContent(std::make_shared<std::string>(bytes), out, shared);
      // An empty buffer must fail and leave the output alone; otherwise success must coincide with
      // a non-empty output.
      if (bytes.empty()) {
        FUZZ_CHECK(!ok && Text(out) == "before", "nothing to decipher leaves the output alone");
      } else {
        FUZZ_CHECK(ok == (out.length() > 0), "the result says whether something was deciphered");
      }
      break;
    }
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  auto& settings = CacheSettings::Get();
  const std::string contents[] = {
      R"({"code":0,"message":"ok"})",
      std::string(150, 'y'),
  };
  for (const std::string& content : contents) {
    for (uint32_t app_id : {settings.app_id, 100u, 1234567899u}) {
      seeds.Add(Writer().Byte(0).U32(app_id).Bytes(LocalPattern::WrapContent(content, app_id)));
    }
    // Mode 6 gives 6 % 3 = 0, so that enciphered text goes to the unwrap step instead; the app id
    // of 0 is only read in that step.
    for (uint8_t mode : {1, 5, 2, 6}) {
      vexo::strutf8 enciphered;
      LocalPattern::GetEncryptContent(Str(content), enciphered, (mode & 4) != 0);
      seeds.Add(Writer().Byte(mode).U32(0).Bytes(Text(enciphered)));
    }
  }
}
