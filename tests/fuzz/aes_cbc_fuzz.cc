// AES-CBC deciphering of any bytes under every padding and trim rule, and
// each rule's encipher-then-decipher round trip on any plaintext.
//
// Input: [key length byte][32 key bytes][16 IV bytes][u32 trim][IV length
// byte][bytes...].
#include <string>
#include <vector>

#include "base/file/crypto_util.h"
#include "base/strings/stream.h"
#include "base/strings/strutf8.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/vexo_strings.h"

namespace {

using fuzz::Str;
using fuzz::Stream;
using fuzz::Text;

// Indexes 0-2 are the valid AES key lengths and 3-5 are ones every form must refuse. The seed
// writer builds enciphered seeds with 0-2 and a refused seed with 3.
constexpr int kKeyLengths[] = {16, 24, 32, 0, 15, 31};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const int key_length = kKeyLengths[in.Byte() % 6];
  // Short inputs are padded with 'k' and 'i', so the key and IV areas always have their full size.
  // The raw-pointer forms read the key area through k with key_length, while the container forms
  // get the prefix key.
  std::string key_area = in.Bytes(32);
  key_area.resize(32, 'k');
  std::string iv = in.Bytes(16);
  iv.resize(16, 'i');
  // Trim stays below 64, so it often exceeds short ciphertexts and reaches the trim-length
  // refusal.
  const uint32_t trim = in.U32() % 64;
  // The container forms use an IV of exactly 16 bytes, else zeros.
  const std::string iv_given = iv.substr(0, in.Byte() % 2 == 0 ? 16 : 5);
  const std::string bytes = in.Rest();
  const std::string key = key_area.substr(0, key_length);
  const auto* k = reinterpret_cast<const unsigned char*>(key_area.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const bool valid_key = key_length == 16 || key_length == 24 || key_length == 32;
  const bool whole_blocks = bytes.size() % 16 == 0;
  AESContext ctx;

  // Deciphering: every rule agrees on the deciphered blocks.
  vexo::strutf8 plain;
  // AESDecryptCBC strips nothing: on success the plaintext is exactly as long as the ciphertext,
  // and on refusal it is empty. An empty ciphertext counts as whole blocks, so a valid key accepts
  // it with empty output. full is the reference every other rule is compared against.
  bool ok = AESDecryptCBC(ctx, plain, Str(bytes), Stream(key), Stream(iv_given));
  FUZZ_CHECK(ok == (valid_key && whole_blocks),
             "AESDecryptCBC accepts whole blocks under a valid key");
  FUZZ_CHECK(plain.length() == (ok ? bytes.size() : 0), "no padding removed");
  std::string full = Text(plain);
  // The raw-pointer and PKCS#7 forms are only checked with the full 16-byte IV.
  if (iv_given.size() == 16) {
    std::string trimmed;
    // Trim deciphers the same blocks and drops the last trim bytes. For 32 bytes and trim 5 it
    // must equal the first 27 bytes of full. A trim longer than the ciphertext is refused.
    ok = AESDecryptCBCTrim(trimmed, bytes, k, key_length, v, trim);
    FUZZ_CHECK(ok == (valid_key && whole_blocks && trim <= bytes.size()), "trim rule acceptance");
    if (ok) FUZZ_CHECK(trimmed == full.substr(0, full.size() - trim), "trim removes the tail only");
    std::string pkcs7;
    ok = AESDecryptCBCPKCS7(ctx, pkcs7, bytes, key, iv_given);
    FUZZ_CHECK(ok == (valid_key && whole_blocks), "PKCS#7 rule acceptance");
    // The expected result treats the last deciphered byte as the count to drop, whatever the other
    // padding bytes hold. For example, a last byte of 3 on 16 bytes keeps 13, a last byte of 0
    // keeps all 16, and a count larger than the text leaves it unchanged.
    if (ok && !full.empty()) {
      size_t b = static_cast<unsigned char>(full.back());
      FUZZ_CHECK(pkcs7 == (b <= full.size() ? full.substr(0, full.size() - b) : full),
                 "PKCS#7 drops the count the last byte gives");
    }
    // The buffer form deciphers in place, with input and output the same pointer, returns 1 and
    // must match the container form exactly.
    if (whole_blocks && valid_key) {
      std::vector<unsigned char> buffer(bytes.begin(), bytes.end());
      FUZZ_CHECK(AESCBCDecryptBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()),
                                     buffer.data(), k, key_length, v) == 1 &&
                     std::string(buffer.begin(), buffer.end()) == full,
                 "the buffer layer deciphers in place alike");
    }
  }
  // The enciphering round trips need a valid key; with an invalid one only the decipher acceptance
  // rules are exercised.
  if (!valid_key) return 0;

  // Enciphering the bytes as a plaintext, then deciphering.
  vexo::strutf8 cipher;
  // Blank padding rounds up to whole blocks with spaces and adds nothing to an exact multiple. So
  // 20 bytes become 32, 32 stay 32 and empty stays empty. Because deciphering strips nothing, the
  // round trip gives back the input followed by those spaces.
  FUZZ_CHECK(AESEncryptCBC(ctx, cipher, Str(bytes), Str(key), Str(iv_given)),
             "blank padding enciphers");
  FUZZ_CHECK(cipher.length() == (bytes.size() + 15) / 16 * 16, "blank padding to whole blocks");
  vexo::strutf8 back;
  FUZZ_CHECK(AESDecryptCBC(ctx, back, cipher, Stream(key), Stream(iv_given)), "deciphers");
  std::string padded = bytes + std::string(cipher.length() - bytes.size(), ' ');
  FUZZ_CHECK(Text(back) == padded, "blank padding round trip");

  // The raw-pointer zero-padding and the PKCS#7 round trips below run only with the full IV.
  if (iv_given.size() != 16) return 0;
  // The zero-padding form reports how many bytes it added, 0-15. For 20 bytes it must give 32
  // bytes with pad 12, and trimming pad bytes must restore the input exactly.
  std::string zero_cipher;
  int pad = -1;
  FUZZ_CHECK(AESEncryptCBCZeroPad(zero_cipher, bytes, k, key_length, v, &pad),
             "zero padding enciphers");
  FUZZ_CHECK(pad >= 0 && pad < 16 && zero_cipher.size() == bytes.size() + pad, "zero pad count");
  std::string unpadded;
  FUZZ_CHECK(
      AESDecryptCBCTrim(unpadded, zero_cipher, k, key_length, v, static_cast<uint32_t>(pad)) &&
          unpadded == bytes,
      "zero padding round trip");

  std::string pkcs7_cipher;
  // PKCS#7 always adds 1-16 bytes, so 20 bytes give 32 and 32 give 48. The full iv is passed here,
  // which equals iv_given at this point since both are 16 bytes.
  FUZZ_CHECK(AESEncryptCBCPKCS7(ctx, pkcs7_cipher, bytes, key, iv), "PKCS#7 enciphers");
  FUZZ_CHECK(pkcs7_cipher.size() == bytes.size() / 16 * 16 + 16, "PKCS#7 always pads");
  std::string pkcs7_back;
  FUZZ_CHECK(AESDecryptCBCPKCS7(ctx, pkcs7_back, pkcs7_cipher, key, iv) && pkcs7_back == bytes,
             "PKCS#7 round trip");
  return 0;
}

// For each valid key length there are two seeds. One carries the zero-padded ciphertext with its
// pad count as trim, the other the PKCS#7 ciphertext with trim 0. Both pick the full IV with the 0
// byte, and the 32-byte key area is written whole, as the fuzz entry reads it.
void fuzz::WriteSeeds(Seeds& seeds) {
  const std::string key(32, '\x2a');
  const std::string iv = "0123456789abcdef";
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const std::string plain = "{\"room\":\"r1\",\"seq\":7}";
  AESContext ctx;
  for (uint8_t key_index : {0, 1, 2}) {
    const int length = kKeyLengths[key_index];
    std::string zero;
    int pad = 0;
    AESEncryptCBCZeroPad(zero, plain, k, length, v, &pad);
    seeds.Add(Writer()
                  .Byte(key_index)
                  .Bytes(key)
                  .Bytes(iv)
                  .U32(static_cast<uint32_t>(pad))
                  .Byte(0)
                  .Bytes(zero));
    std::string pkcs7;
    AESEncryptCBCPKCS7(ctx, pkcs7, plain, key.substr(0, length), iv);
    seeds.Add(Writer().Byte(key_index).Bytes(key).Bytes(iv).U32(0).Byte(0).Bytes(pkcs7));
  }
  // The last seed picks key length 0 and a trim of 70, which the modulo turns into 6. It also
  // takes the 5-byte IV and a 20-byte body, so deciphering is refused and enciphering is skipped.
  seeds.Add(Writer().Byte(3).Bytes(key).Bytes(iv).U32(70).Byte(1).Bytes("not a multiple of 16"));
}
