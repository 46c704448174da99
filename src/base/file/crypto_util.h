// Byte-encoding and crypto helpers: Base64, hexadecimal text, MD5 and AES in
// CBC mode over whole strings with four padding conventions.
//
// Every function is stateless; any thread may call any of them at once (each
// AES caller with its own AESContext). Outputs are replaced, never appended
// to. The block cipher and MD5 are OpenSSL's.
#ifndef VEXO_BASE_FILE_CRYPTO_UTIL_H_
#define VEXO_BASE_FILE_CRYPTO_UTIL_H_

#include <openssl/md5.h>
#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace vexo {
class strutf8;
class stream;
}  // namespace vexo

// ---- Base64 (standard alphabet, "=" padding) --------------------------------

// Writes the Base64 text of `length` input bytes and a NUL into `out`, which
// must hold 4 * ceil(length / 3) + 1 bytes. Returns the number of characters.
int Base64EncodeRaw(char* out, const unsigned char* in, int length);

// Decodes without validating: characters up to the first "=" (or `length`)
// fill groups of four; a character outside the alphabet counts as 255 and
// spills into its neighbours; a final group of k places gives k - 1 bytes.
// `out` must hold `length` + 1 bytes; a NUL is written behind the bytes.
// Returns the number of bytes.
int Base64DecodeRaw(unsigned char* out, const char* in, int length);

// `out` becomes the Base64 text of the input (empty for length 0).
void Base64Encode(vexo::strutf8& out, const void* in, int length);
// `out` becomes the decoded bytes; empty when the text decodes to nothing.
void Base64Decode(vexo::stream& out, const vexo::strutf8& in);

// ---- Hexadecimal (lower-case digits) ----------------------------------------

// Two digits per byte, high nibble first; null input or count 0: empty text.
void HexEncode(vexo::strutf8& out, const void* in, uint32_t count);
// As HexEncode; a null input leaves `out` as it was.
void HexEncodeTo(const void* in, uint32_t count, vexo::strutf8& out);
// Each pair of characters gives one byte (either case accepted; a character
// that is not a digit counts as 0; an odd last character is ignored).
void HexDecode(vexo::stream& out, const vexo::strutf8& in);

// ---- MD5 (RFC 1321) ---------------------------------------------------------

using MD5State = MD5_CTX;

// Starts a state with the four initial words of RFC 1321.
void MD5Init(MD5State* state);
// Feeds `length` bytes through the block update (64-byte blocks, a partial
// block buffered in the state). A negative length feeds nothing.
void MD5Update(MD5State* state, const void* data, int32_t length);
// Pads, runs the last transform and writes the 16-byte digest.
void MD5Final(unsigned char out[16], MD5State* state);
// The digest of `length` bytes (nothing for a negative length: the digest of
// the empty message).
void GetMD5(unsigned char out[16], const void* in, int32_t length);

// ---- AES-CBC -------------------------------------------------------------------

// OpenSSL's AES-CBC cipher for a key of 16, 24 or 32 bytes; null for any other
// length.
const EVP_CIPHER* AesCbcCipherForKeyLength(int key_length);

// The working record of the AES-CBC string routines: they overwrite both
// fields on every call, so a record carries nothing from one call to the next.
struct AESContext {
  unsigned char key[32];
  unsigned char iv[16];
};

// Key lengths are 16, 24 or 32 bytes (AES-128, -192, -256). Any other key
// length, or a ciphertext whose length is not a multiple of 16, makes a routine
// fail: it returns false with an empty output.
//
// The routines taking the IV as a container use an IV of exactly 16 bytes as
// it is and replace any other (also an empty one) by 16 zero bytes; the
// pointer forms read 16 IV bytes. The IV is never written back.

// Blank (0x20) padding up to the next multiple of 16; nothing is added to an
// exact multiple (an empty plaintext gives an empty output).
bool AESEncryptCBC(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& plain,
                   const vexo::strutf8& key, const vexo::strutf8& iv);
bool AESEncryptCBCStream(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& plain,
                         const vexo::stream& key, const vexo::stream& iv);
// No padding removed: the output has the ciphertext's length.
bool AESDecryptCBC(AESContext& ctx, vexo::strutf8& out, const vexo::strutf8& cipher,
                   const vexo::stream& key, const vexo::stream& iv);

// Zero padding up to the next multiple of 16; the number of bytes added
// (0..15) is stored in `*pad_count` (when not null).
bool AESEncryptCBCZeroPad(std::string& out, const std::string& plain, const unsigned char* key,
                          int key_length, const unsigned char* iv, int* pad_count);
// The deciphered text less its last `trim` bytes; a trim count larger than
// the ciphertext (it may come from a received frame) fails.
bool AESDecryptCBCTrim(std::string& out, const std::string& cipher, const unsigned char* key,
                       int key_length, const unsigned char* iv, uint32_t trim);

// PKCS#7: 1 to 16 bytes of value p are always added.
bool AESEncryptCBCPKCS7(AESContext& ctx, std::string& out, const std::string& plain,
                        const std::string& key, const std::string& iv);
// Drops the last b bytes, b being the last byte's value, when the deciphered
// text holds at least b bytes (the padding is not checked otherwise).
bool AESDecryptCBCPKCS7(AESContext& ctx, std::string& out, const std::string& cipher,
                        const std::string& key, const std::string& iv);

// Buffer layer: `length` bytes from `in` to `out` (which may be `in`) under a
// key of `key_length` bytes and a 16-byte IV. 1 on success; 0 without touching
// the output when the length is not a multiple of 16 or the key length is not
// 16, 24 or 32.
int AESCBCEncryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out,
                        const unsigned char* key, int key_length, const unsigned char* iv);
int AESCBCDecryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out,
                        const unsigned char* key, int key_length, const unsigned char* iv);

#endif  // VEXO_BASE_FILE_CRYPTO_UTIL_H_
