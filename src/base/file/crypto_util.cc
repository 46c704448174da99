// MD5_Init and friends are what the MD5 state interface maps to; OpenSSL 3
// marks them deprecated in favour of EVP, which has no caller-owned state.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "base/file/crypto_util.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/strings/stream.h"
#include "base/strings/strutf8.h"

namespace {

// Index i holds the character for the 6-bit value i; Base64Value is the inverse.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Maps a Base64 character to its 6-bit value; any other character gives 255.
unsigned Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

// Accepts either case; any other character counts as 0.
unsigned HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}


// Lets a unique_ptr free the EVP context on every return path of RunCBC.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One CBC pass without padding; `length` is a multiple of 16.
int RunCBC(bool encrypt, const unsigned char* in, uint32_t length, unsigned char* out,
           const unsigned char* key, int key_length, const unsigned char* iv) {
  // The key length picks AES-128, -192 or -256. Any other length, or a length that is not whole
  // blocks, fails with 0.
  const EVP_CIPHER* cipher = AesCbcCipherForKeyLength(key_length);
  if (cipher == nullptr || length % 16 != 0) return 0;
  // With nothing to process, the call succeeds without creating a context.
  if (length == 0) return 1;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return 0;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return 0;
  // Padding is off because callers pad for themselves. With whole blocks, each update then yields
  // exactly its input length, which the loop checks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Work in a scratch buffer so that a failure leaves the output untouched
  // and `out` may be `in`.
  std::vector<unsigned char> scratch(length);
  uint32_t done = 0;
  // EVP_CipherUpdate takes an int length; feed in chunks below 2 GiB.
  constexpr uint32_t kChunk = 1u << 30;
  while (done < length) {
    // Each chunk is 1 GiB, a multiple of 16, so every chunk stays block-aligned. A length of 2^31
    // + 16 bytes is fed as 2^30, 2^30 and 16.
    uint32_t n = length - done < kChunk ? length - done : kChunk;
    int produced = 0;
    if (EVP_CipherUpdate(ctx.get(), scratch.data() + done, &produced, in + done,
                         static_cast<int>(n)) != 1 ||
        produced != static_cast<int>(n)) {
      return 0;
    }
    done += n;
  }
  int tail = 0;
  // With padding off and whole blocks fed, the final step must produce no bytes; any tail counts
  // as failure.
  if (EVP_CipherFinal_ex(ctx.get(), scratch.data() + done, &tail) != 1 || tail != 0) return 0;
  // The output is written only after every step has succeeded.
  std::memcpy(out, scratch.data(), length);
  return 1;
}

// Fills the context: the key at the start of the key area (at most 32 bytes)
// and the IV by the container rule (exactly 16 bytes, else zeros).
void FillContext(AESContext& ctx, const void* key, uint32_t key_length, const void* iv,
                 uint32_t iv_length) {
  // Zeroing first means a key shorter than the key area is followed by zero bytes. An IV of any
  // length other than 16 leaves an all-zero IV.
  std::memset(&ctx, 0, sizeof(ctx));
  if (key != nullptr) {
    std::memcpy(ctx.key, key, key_length < sizeof(ctx.key) ? key_length : sizeof(ctx.key));
  }
  if (iv != nullptr && iv_length == sizeof(ctx.iv)) std::memcpy(ctx.iv, iv, sizeof(ctx.iv));
}

// The three AES key sizes in bytes, matching AesCbcCipherForKeyLength.
bool ValidKeyLength(uint32_t key_length) {
  return key_length == 16 || key_length == 24 || key_length == 32;
}

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, and 17 gives 32.
uint32_t RoundUp16(uint32_t n) { return (n + 15u) & ~15u; }

// Blank-padded encryption shared by AESEncryptCBC and AESEncryptCBCStream.
bool EncryptBlankPadded(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& plain,
                        const void* key, uint32_t key_length, const void* iv, uint32_t iv_length) {
  // The context is filled before validation, so it holds the key and IV even when the call fails.
  FillContext(ctx, key, key_length, iv, iv_length);
  if (!ValidKeyLength(key_length)) {
    out.SetData(nullptr, 0);
    return false;
  }
  uint32_t padded = RoundUp16(plain.length());
  // An empty plaintext gives empty output and counts as success.
  if (padded == 0) {
    out.SetData(nullptr, 0);
    return true;
  }
  // Pads with spaces (0x20): a 20-byte plaintext becomes 32 bytes, the last 12 of them blank.
  // AESDecryptCBC keeps those blanks, so readers must find the end of their data themselves.
  std::vector<unsigned char> buffer(padded, 0x20);
  std::memcpy(buffer.data(), plain.data(), plain.length());
  // Encrypts in place, which RunCBC's scratch buffer allows. It uses the context's key and IV, so
  // FillContext's IV rule applies.
  if (AESCBCEncryptBuffer(buffer.data(), padded, buffer.data(), ctx.key,
                          static_cast<int>(key_length), ctx.iv) != 1) {
    out.SetData(nullptr, 0);
    return false;
  }
  out.SetData(buffer.data(), padded);
  return true;
}

}  // namespace

// ---- Base64 --------------------------------------------------------------------

int Base64EncodeRaw(char* out, const unsigned char* in, int length) {
  // `out` needs 4 characters for each started 3-byte group, plus a NUL; the return value excludes
  // the NUL.
  int o = 0;
  int i = 0;
  for (; i + 2 < length; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = kBase64Alphabet[(v >> 6) & 63];
    out[o++] = kBase64Alphabet[v & 63];
  }
  int rest = length - i;
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return o;
}

// Reads until `length` or the first '=', turning each 4 characters into 3 bytes. Example: 6
// characters without '=' give 3 + 1 = 4 bytes.
int Base64DecodeRaw(unsigned char* out, const char* in, int length) {
  int o = 0;
  unsigned group[4];
  int places = 0;
  for (int i = 0; i < length && in[i] != '='; ++i) {
    group[places++] = Base64Value(static_cast<unsigned char>(in[i]));
    if (places == 4) {
      out[o++] = static_cast<unsigned char>((group[0] << 2) + ((group[1] >> 4) & 3));
      out[o++] = static_cast<unsigned char>((group[1] << 4) + ((group[2] >> 2) & 15));
      out[o++] = static_cast<unsigned char>((group[2] << 6) + group[3]);
      places = 0;
    }
  }
  // A final group of k places gives k - 1 bytes; the missing places would be
  // NULs (value 255), which the bytes kept do not read.
  if (places >= 2) out[o++] = static_cast<unsigned char>((group[0] << 2) + ((group[1] >> 4) & 3));
  if (places == 3) out[o++] = static_cast<unsigned char>((group[1] << 4) + ((group[2] >> 2) & 15));
  out[o] = '\0';
  return o;
}

void Base64Encode(vexo::strutf8& out, const void* in, int length) {
  if (in == nullptr || length <= 0) {
    out.SetData(nullptr, 0);
    return;
  }
  // Sized for the encoded text plus the NUL that Base64EncodeRaw writes: 5 input bytes need 4 * 2
  // + 1 = 9.
  std::vector<char> buffer(4 * ((static_cast<size_t>(length) + 2) / 3) + 1);
  int n = Base64EncodeRaw(buffer.data(), static_cast<const unsigned char*>(in), length);
  out.SetData(buffer.data(), static_cast<uint32_t>(n));
}

void Base64Decode(vexo::stream& out, const vexo::strutf8& in) {
  if (in.length() == 0) {
    out.SetData(nullptr, 0);
    return;
  }
  // The decoder writes fewer bytes than it reads characters, plus a NUL, so length + 1 always
  // suffices.
  std::vector<unsigned char> buffer(in.length() + 1);
  int n = Base64DecodeRaw(buffer.data(), in.data(), static_cast<int>(in.length()));
  out.SetData(buffer.data(), n > 0 ? static_cast<uint32_t>(n) : 0);
}

// ---- Hexadecimal ---------------------------------------------------------------

void HexEncode(vexo::strutf8& out, const void* in, uint32_t count) {
  // Writes two lowercase digits per byte, high nibble first, so 0xA5 becomes "a5". A null input or
  // a zero count empties `out`.
  if (in == nullptr || count == 0) {
    out.SetData(nullptr, 0);
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(in);
  std::string text(static_cast<size_t>(count) * 2, '\0');
  for (uint32_t i = 0; i < count; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  out.SetData(text.data(), static_cast<uint32_t>(text.size()));
}

void HexEncodeTo(const void* in, uint32_t count, vexo::strutf8& out) {
  // Unlike HexEncode, a null input leaves `out` untouched; a zero count still empties it.
  if (in == nullptr) return;
  HexEncode(out, in, count);
}

void HexDecode(vexo::stream& out, const vexo::strutf8& in) {
  // Each pair of characters gives one byte. An odd last character is ignored, and fewer than two
  // characters empty `out`. Example: "abc" gives the single byte 0xab.
  uint32_t n = in.length() / 2;
  if (n == 0) {
    out.SetData(nullptr, 0);
    return;
  }
  const auto* text = reinterpret_cast<const unsigned char*>(in.data());
  std::vector<unsigned char> bytes(n);
  for (uint32_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<unsigned char>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
  }
  out.SetData(bytes.data(), n);
}

// ---- MD5 -----------------------------------------------------------------------

void MD5Init(MD5State* state) { MD5_Init(state); }

// Null data or a non-positive length adds nothing, so GetMD5 of such input is the digest of zero
// bytes.
void MD5Update(MD5State* state, const void* data, int32_t length) {
  if (data == nullptr || length <= 0) return;
  MD5_Update(state, data, static_cast<size_t>(length));
}

void MD5Final(unsigned char out[16], MD5State* state) { MD5_Final(out, state); }

// Computes a one-shot digest over a state on the stack; `out` receives 16 bytes.
void GetMD5(unsigned char out[16], const void* in, int32_t length) {
  MD5State state;
  MD5Init(&state);
  MD5Update(&state, in, length);
  MD5Final(out, &state);
}

// ---- AES-CBC buffer layer ------------------------------------------------------

int AESCBCEncryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out,
                        const unsigned char* key, int key_length, const unsigned char* iv) {
  // Returns 1 on success and 0 on failure. `in` and `out` may be the same buffer, and `length`
  // must be whole blocks.
  return RunCBC(true, in, length, out, key, key_length, iv);
}

int AESCBCDecryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out,
                        const unsigned char* key, int key_length, const unsigned char* iv) {
  return RunCBC(false, in, length, out, key, key_length, iv);
}

// ---- AES-CBC string routines ---------------------------------------------------

bool AESEncryptCBC(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& plain,
                   const vexo::strutf8& key, const vexo::strutf8& iv) {
  // The same blank-padded encryption as AESEncryptCBCStream, with the key and IV given as text
  // strings.
  return EncryptBlankPadded(ctx, out, plain, key.data(), key.length(), iv.data(), iv.length());
}

bool AESEncryptCBCStream(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& plain,
                         const vexo::stream& key, const vexo::stream& iv) {
  return EncryptBlankPadded(ctx, out, plain, key.data(), key.length(), iv.data(), iv.length());
}

// Leaves the padding in place, so the output is exactly as long as the ciphertext.
bool AESDecryptCBC(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& cipher,
                   const vexo::stream& key, const vexo::stream& iv) {
  FillContext(ctx, key.data(), key.length(), iv.data(), iv.length());
  uint32_t n = cipher.length();
  // A bad key length, or a ciphertext that is not whole blocks, empties `out` and fails.
  if (!ValidKeyLength(key.length()) || n % 16 != 0) {
    out.SetData(nullptr, 0);
    return false;
  }
  if (n == 0) {
    out.SetData(nullptr, 0);
    return true;
  }
  std::vector<unsigned char> buffer(n);
  if (AESCBCDecryptBuffer(reinterpret_cast<const unsigned char*>(cipher.data()), n, buffer.data(),
                          ctx.key, static_cast<int>(key.length()), ctx.iv) != 1) {
    out.SetData(nullptr, 0);
    return false;
  }
  out.SetData(buffer.data(), n);
  return true;
}

bool AESEncryptCBCZeroPad(std::string& out, const std::string& plain, const unsigned char* key,
                          int key_length, const unsigned char* iv, int* pad_count) {
  // The size bound keeps RoundUp16 from wrapping past 32 bits.
  if (key == nullptr || iv == nullptr || !ValidKeyLength(static_cast<uint32_t>(key_length)) ||
      plain.size() > UINT32_MAX - 15) {
    out.clear();
    return false;
  }
  uint32_t padded = RoundUp16(static_cast<uint32_t>(plain.size()));
  // Reports how many NULs were added: 20 bytes give 32 and a count of 12, while 16 bytes give 16
  // and 0. AESDecryptCBCTrim takes this count back as `trim`.
  if (pad_count != nullptr) *pad_count = static_cast<int>(padded - plain.size());
  std::string buffer(plain);
  buffer.resize(padded, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  // Uses the caller's key and IV directly, without a context, so `iv` must point to a full 16-byte
  // block.
  if (AESCBCEncryptBuffer(bytes, padded, bytes, key, key_length, iv) != 1) {
    out.clear();
    return false;
  }
  out = std::move(buffer);
  return true;
}

bool AESDecryptCBCTrim(std::string& out, const std::string& cipher, const unsigned char* key,
                       int key_length, const unsigned char* iv, uint32_t trim) {
  // A `trim` larger than the ciphertext is refused, so the resize below cannot underflow.
  if (key == nullptr || iv == nullptr || !ValidKeyLength(static_cast<uint32_t>(key_length)) ||
      cipher.size() % 16 != 0 || cipher.size() > UINT32_MAX || trim > cipher.size()) {
    out.clear();
    return false;
  }
  std::string buffer(cipher);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  if (AESCBCDecryptBuffer(bytes, static_cast<uint32_t>(buffer.size()), bytes, key, key_length,
                          iv) != 1) {
    out.clear();
    return false;
  }
  // Drops `trim` bytes from the end: 32 deciphered bytes with trim 12 leave 20.
  buffer.resize(buffer.size() - trim);
  out = std::move(buffer);
  return true;
}

bool AESEncryptCBCPKCS7(AESContext& ctx, std::string& out, const std::string& plain,
                        const std::string& key, const std::string& iv) {
  FillContext(ctx, key.data(), static_cast<uint32_t>(key.size()), iv.data(),
              static_cast<uint32_t>(iv.size()));
  // The bound leaves room for up to 16 padding bytes within a 32-bit size.
  if (!ValidKeyLength(static_cast<uint32_t>(key.size())) || plain.size() > UINT32_MAX - 16) {
    out.clear();
    return false;
  }
  // Always adds 1 to 16 bytes, each holding the count. A 20-byte plaintext gets 12 bytes of value
  // 12; a 16-byte plaintext gets a whole extra block of value 16, giving 32 bytes.
  size_t p = 16 - plain.size() % 16;
  std::string buffer(plain);
  buffer.append(p, static_cast<char>(p));
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  if (AESCBCEncryptBuffer(bytes, static_cast<uint32_t>(buffer.size()), bytes, ctx.key,
                          static_cast<int>(key.size()), ctx.iv) != 1) {
    out.clear();
    return false;
  }
  out = std::move(buffer);
  return true;
}

bool AESDecryptCBCPKCS7(AESContext& ctx, std::string& out, const std::string& cipher,
                        const std::string& key, const std::string& iv) {
  FillContext(ctx, key.data(), static_cast<uint32_t>(key.size()), iv.data(),
              static_cast<uint32_t>(iv.size()));
  if (!ValidKeyLength(static_cast<uint32_t>(key.size())) || cipher.size() % 16 != 0 ||
      cipher.size() > UINT32_MAX) {
    out.clear();
    return false;
  }
  std::string buffer(cipher);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  if (AESCBCDecryptBuffer(bytes, static_cast<uint32_t>(buffer.size()), bytes, ctx.key,
                          static_cast<int>(key.size()), ctx.iv) != 1) {
    out.clear();
    return false;
  }
  // Removes as many bytes as the last byte's value, when that does not exceed the length: a last
  // byte of 12 cuts 32 bytes to 20.
  if (!buffer.empty()) {
    size_t b = static_cast<unsigned char>(buffer.back());
    if (buffer.size() >= b) buffer.resize(buffer.size() - b);
  }
  out = std::move(buffer);
  return true;
}

// Maps the key length in bytes to an AES-CBC cipher; any other length gives nullptr, which RunCBC
// treats as failure.
const EVP_CIPHER* AesCbcCipherForKeyLength(int key_length) {
  switch (key_length) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}
