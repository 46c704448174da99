/*
 * Checks the AES-CBC, MD5, Base64 and hex helpers against outside references and against their own
 * stated edge rules. For AES, the reference is the `openssl enc` command: OpenSslEnc writes the
 * input to a temporary file, runs the tool with hex key and IV, and reads back its output. Pattern
 * supplies deterministic keys, IVs and plaintexts. The failure tests preload each output with
 * "previous" to show that a failing call empties it rather than leaving old data. MD5 and Base64
 * use the RFC vectors, and hex round-trips all 256 byte values.
 */
#include "base/file/crypto_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings/stream.h"
#include "base/strings/strutf8.h"

#include "support/vexo_strings.h"

namespace {

using vexo::test::Str;
using vexo::test::Stream;
using vexo::test::Text;

// Lowercase hex, high nibble first, two digits per byte, so byte 0xAB becomes "ab"; this is the
// form `openssl enc -K/-iv` expects and the form the MD5 vectors use.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Deterministic test bytes covering every byte value.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // 131 is odd, so any 256 consecutive values of i hit every byte value once; for seed 1 the first
  // bytes are 24, 155 and 30 (286 & 0xFF).
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + 7) & 0xFF);
  return s;
}

// A file that cannot be opened or read yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes that the openssl command line tool produces for `input`.
std::string OpenSslEnc(int bits, const std::string& key, const std::string& iv,
                       const std::string& input, bool nopad) {
  // Unique per process: ctest runs the cases side by side.
  std::string base = ::testing::TempDir() + "/crypto_util_test_" + std::to_string(::getpid());
  std::string in_path = base + "_in.bin";
  std::string out_path = base + "_out.bin";
  {
    std::ofstream out(in_path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  // Removes any old output so a failed openssl run reads back nothing instead of bytes from an
  // earlier call.
  std::remove(out_path.c_str());
  // With -nopad openssl does no padding, so the caller must pass a multiple of 16 bytes; without
  // it openssl applies PKCS#7 itself.
  std::string cmd = "openssl enc -aes-" + std::to_string(bits) + "-cbc" + (nopad ? " -nopad" : "") +
                    " -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + in_path + " -out " + out_path;
  int rc = std::system(cmd.c_str());
  // EXPECT rather than ASSERT because the helper must return a value; on failure it still returns
  // whatever was read.
  EXPECT_EQ(rc, 0) << cmd;
  std::string result = ReadAll(out_path);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  return result;
}

// The parameter is the AES key size in bits.
class AesAgainstOpenSsl : public ::testing::TestWithParam<int> {};

// Blank-padded, zero-padded and PKCS#7 encryption give the bytes that
// `openssl enc` gives for the same key, IV and (manually padded) input.
TEST_P(AesAgainstOpenSsl, EncryptionMatchesCommandLineTool) {
  const int bits = GetParam();
  const std::string key = Pattern(bits / 8, 1);
  const std::string iv = Pattern(16, 2);
  // Sizes sit around the 16-byte block edge; size 0 gives an empty padded input.
  for (size_t size : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE("plaintext size " + std::to_string(size));
    const std::string plain = Pattern(size, 3);
    // Rounds up to whole blocks: 17 gives 32, 16 stays 16, 0 stays 0.
    const size_t padded = (size + 15) / 16 * 16;

    // The CBC calls used here pad with spaces, so the reference is built from plaintext plus
    // blanks.
    std::string blanks = plain + std::string(padded - size, ' ');
    std::string expected = OpenSslEnc(bits, key, iv, blanks, true);
    ASSERT_EQ(expected.size(), padded);
    AESContext ctx;
    vexo::strutf8 out;
    ASSERT_TRUE(AESEncryptCBC(ctx, out, Str(plain), Str(key), Str(iv)));
    EXPECT_EQ(Text(out), expected);
    // The Stream-key variant must give the same bytes; `out` is reused, so the call must overwrite
    // it.
    ASSERT_TRUE(AESEncryptCBCStream(ctx, out, Str(plain), Stream(key), Stream(iv)));
    EXPECT_EQ(Text(out), expected);
    vexo::strutf8 back;
    ASSERT_TRUE(AESDecryptCBC(ctx, back, Str(expected), Stream(key), Stream(iv)));
    // Decryption does not strip the blank padding.
    EXPECT_EQ(Text(back), blanks);

    std::string zeros = plain + std::string(padded - size, '\0');
    std::string zero_out;
    // Starts at -1 so the check below proves the call wrote the pad count.
    int pad = -1;
    ASSERT_TRUE(AESEncryptCBCZeroPad(zero_out, plain,
                                     reinterpret_cast<const unsigned char*>(key.data()), bits / 8,
                                     reinterpret_cast<const unsigned char*>(iv.data()), &pad));
    EXPECT_EQ(zero_out, OpenSslEnc(bits, key, iv, zeros, true));
    // The pad count is the number of zeros added, e.g. 15 for size 17 and 0 for size 16.
    EXPECT_EQ(pad, static_cast<int>(padded - size));
    std::string trimmed;
    ASSERT_TRUE(AESDecryptCBCTrim(
        trimmed, zero_out, reinterpret_cast<const unsigned char*>(key.data()), bits / 8,
        reinterpret_cast<const unsigned char*>(iv.data()), static_cast<uint32_t>(pad)));
    EXPECT_EQ(trimmed, plain);

    // openssl enc pads with PKCS#7 when -nopad is not given.
    std::string pkcs7;
    ASSERT_TRUE(AESEncryptCBCPKCS7(ctx, pkcs7, plain, key, iv));
    EXPECT_EQ(pkcs7, OpenSslEnc(bits, key, iv, plain, false));
    // PKCS#7 always adds at least one byte, so aligned input grows a whole block: 0 gives 16, 16
    // gives 32, 17 gives 32.
    EXPECT_EQ(pkcs7.size(), size / 16 * 16 + 16);
    std::string plain_back;
    ASSERT_TRUE(AESDecryptCBCPKCS7(ctx, plain_back, pkcs7, key, iv));
    EXPECT_EQ(plain_back, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, AesAgainstOpenSsl, ::testing::Values(128, 192, 256),
                         [](const auto& info) { return "Aes" + std::to_string(info.param); });

// Each decrypt call rejects a 17-byte ciphertext and clears its output.
TEST(Aes, CiphertextNotAMultipleOf16FailsExplicitly) {
  const std::string key = Pattern(16, 4);
  const std::string iv = Pattern(16, 5);
  const std::string cipher = Pattern(17, 6);
  AESContext ctx;

  vexo::strutf8 out = Str("previous");
  EXPECT_FALSE(AESDecryptCBC(ctx, out, Str(cipher), Stream(key), Stream(iv)));
  EXPECT_EQ(out.length(), 0u);

  std::string text = "previous";
  EXPECT_FALSE(AESDecryptCBCPKCS7(ctx, text, cipher, key, iv));
  EXPECT_TRUE(text.empty());

  text = "previous";
  EXPECT_FALSE(AESDecryptCBCTrim(text, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                 16, reinterpret_cast<const unsigned char*>(iv.data()), 0));
  EXPECT_TRUE(text.empty());
}

TEST(Aes, UnsupportedKeyLengthFailsExplicitly) {
  const std::string iv = Pattern(16, 5);
  const std::string plain = Pattern(32, 6);
  AESContext ctx;
  // None of these is 16, 24 or 32 bytes; 0 and 64 check both ends.
  for (size_t key_length : {0, 15, 20, 33, 64}) {
    SCOPED_TRACE("key length " + std::to_string(key_length));
    const std::string key = Pattern(key_length, 7);
    vexo::strutf8 out = Str("previous");
    EXPECT_FALSE(AESEncryptCBC(ctx, out, Str(plain), Str(key), Str(iv)));
    EXPECT_EQ(out.length(), 0u);
    out = Str("previous");
    // The 32-byte plaintext serves as an aligned ciphertext here, so only the key length can cause
    // the failure.
    EXPECT_FALSE(AESDecryptCBC(ctx, out, Str(plain), Stream(key), Stream(iv)));
    EXPECT_EQ(out.length(), 0u);
    std::string text = "previous";
    EXPECT_FALSE(AESEncryptCBCPKCS7(ctx, text, plain, key, iv));
    EXPECT_TRUE(text.empty());
    text = "previous";
    EXPECT_FALSE(AESDecryptCBCPKCS7(ctx, text, plain, key, iv));
    EXPECT_TRUE(text.empty());
  }
}

// 20 bytes zero-pad to 32 with 12 pad bytes; trimming 33 exceeds the ciphertext and fails, while
// trimming exactly 32 succeeds with empty output.
TEST(Aes, TrimCountBeyondTheCiphertextFails) {
  const std::string key = Pattern(16, 8);
  const std::string iv = Pattern(16, 9);
  std::string cipher;
  int pad = 0;
  ASSERT_TRUE(AESEncryptCBCZeroPad(cipher, Pattern(20, 1),
                                   reinterpret_cast<const unsigned char*>(key.data()), 16,
                                   reinterpret_cast<const unsigned char*>(iv.data()), &pad));
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(pad, 12);
  std::string out = "previous";
  EXPECT_FALSE(AESDecryptCBCTrim(out, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                 16, reinterpret_cast<const unsigned char*>(iv.data()), 33));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(AESDecryptCBCTrim(out, cipher, reinterpret_cast<const unsigned char*>(key.data()), 16,
                                reinterpret_cast<const unsigned char*>(iv.data()), 32));
  EXPECT_TRUE(out.empty());
}

// Each IV length other than 16 must give the same ciphertext as a 16-byte zero IV.
TEST(Aes, IvOfAnyOtherLengthActsAsZeros) {
  const std::string key = Pattern(16, 10);
  const std::string plain = Pattern(40, 11);
  AESContext ctx;
  vexo::strutf8 with_zeros;
  ASSERT_TRUE(AESEncryptCBC(ctx, with_zeros, Str(plain), Str(key), Str(std::string(16, '\0'))));
  for (size_t iv_length : {0, 15, 17}) {
    vexo::strutf8 out;
    ASSERT_TRUE(AESEncryptCBC(ctx, out, Str(plain), Str(key), Str(Pattern(iv_length, 12))));
    EXPECT_EQ(Text(out), Text(with_zeros)) << "IV length " << iv_length;
  }
}

// The final byte is 255, more than a block can pad, so PKCS#7 decryption returns the block
// unchanged; AESEncryptCBC adds nothing to an exact 16-byte block.
TEST(Aes, Pkcs7PaddingLargerThanTheTextIsKept) {
  const std::string key = Pattern(16, 13);
  const std::string iv = Pattern(16, 14);
  std::string block = Pattern(15, 15) + std::string(1, '\xFF');
  AESContext ctx;
  vexo::strutf8 cipher;
  ASSERT_TRUE(AESEncryptCBC(ctx, cipher, Str(block), Str(key), Str(iv)));
  std::string out;
  ASSERT_TRUE(AESDecryptCBCPKCS7(ctx, out, Text(cipher), key, iv));
  EXPECT_EQ(out, block);
}

// An input string paired with its expected lowercase hex digest.
struct Md5Case {
  const char* input;
  const char* digest;
};

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Vectors) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const std::string input = c.input;
    unsigned char digest[16];
    GetMD5(digest, input.data(), static_cast<int32_t>(input.size()));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(digest), 16)), c.digest) << input;

    // Fed in uneven pieces through the block update, the digest is the same.
    MD5State state;
    MD5Init(&state);
    // Seven-byte pieces never line up with MD5's 64-byte blocks, so updates straddle block edges;
    // the 80-character case feeds 11 pieces and a 3-byte tail.
    for (size_t pos = 0; pos < input.size(); pos += 7) {
      size_t n = std::min<size_t>(7, input.size() - pos);
      MD5Update(&state, input.data() + pos, static_cast<int32_t>(n));
    }
    unsigned char pieces[16];
    MD5Final(pieces, &state);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pieces), 16),
              std::string(reinterpret_cast<char*>(digest), 16));
  }
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases) {
    // Preloaded so the check shows Base64Encode replaces rather than appends.
    vexo::strutf8 encoded = Str("previous");
    Base64Encode(encoded, plain, static_cast<int>(std::string(plain).size()));
    EXPECT_EQ(Text(encoded), text) << plain;
    vexo::stream decoded = Stream("previous");
    Base64Decode(decoded, Str(text));
    EXPECT_EQ(Text(decoded), plain) << text;

    // Sixteen chars hold the longest encoding (8) plus its terminator; EXPECT_STREQ relies on
    // Base64EncodeRaw writing that terminator, and the return value excludes it.
    char raw[16];
    EXPECT_EQ(Base64EncodeRaw(raw, reinterpret_cast<const unsigned char*>(plain),
                              static_cast<int>(std::string(plain).size())),
              static_cast<int>(std::string(text).size()));
    EXPECT_STREQ(raw, text);
  }
}

// The decoder does not validate: it stops at the first "=", takes every
// other character as a place of its group, and completes a final group.
TEST(Base64, DecoderRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "f"},        // no padding: same byte as "Zg=="
      {"Z", ""},          // a single place gives nothing
      {"Zg==Zm9v", "f"},  // complete groups behind "=" are ignored
      {"Zm9", "fo"},      // three places give two bytes
      {std::string("Zm9v\0Zm9v", 9), std::string("foo\xFD\x99\xBD", 6)},  // NUL takes a place
  };
  for (const auto& [text, bytes] : cases) {
    vexo::stream out;
    Base64Decode(out, Str(text));
    EXPECT_EQ(Text(out), bytes) << text;
  }
  // A line break inside a group takes a place instead of being skipped.
  vexo::stream broken;
  Base64Decode(broken, Str("Zm\n9v"));
  EXPECT_NE(Text(broken), "foo");
  // Five characters form one full group of three bytes plus a lone "v" that yields nothing, hence
  // size 3.
  EXPECT_EQ(Text(broken).size(), 3u);
}

TEST(Hex, EncodeDecode) {
  vexo::strutf8 text;
  const unsigned char ab = 0xAB;
  HexEncode(text, &ab, 1);
  EXPECT_EQ(Text(text), "ab");

  const std::pair<std::string, std::string> decodes[] = {
      {"ab", "\xAB"}, {"AB", "\xAB"}, {"aBc", "\xAB"}, {"zz", std::string(1, '\0')}, {"", ""},
  };
  for (const auto& [hex, bytes] : decodes) {
    vexo::stream out = Stream("previous");
    HexDecode(out, Str(hex));
    EXPECT_EQ(Text(out), bytes) << hex;
  }

  // Seed 0 over 256 bytes covers every byte value once, so the round trip exercises every digit
  // pair.
  const std::string all = Pattern(256, 0);
  HexEncode(text, all.data(), static_cast<uint32_t>(all.size()));
  EXPECT_EQ(Text(text), Hex(all));
  vexo::stream back;
  HexDecode(back, text);
  EXPECT_EQ(Text(back), all);

  // A null input empties HexEncode's output and leaves HexEncodeTo's alone.
  HexEncodeTo(nullptr, 4, text);
  EXPECT_EQ(Text(text), Hex(all));
  HexEncode(text, nullptr, 4);
  EXPECT_EQ(text.length(), 0u);
}

}  // namespace
