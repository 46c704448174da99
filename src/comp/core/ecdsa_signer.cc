/*
 * Wraps OpenSSL's EC key API in the CSignature interface. A CEasyECDSA holds either a key pair it
 * generated or a public key it was given, and exposes that key as a compressed point. GenerateKey
 * or SetKey must succeed before Sign and Verify will work, and neither replaces an existing key
 * until Reset drops it. Sign gets a DER signature from OpenSSL and repacks r and s into a fixed
 * 33-byte form; Verify rebuilds the DER from that form before checking it. SharedSigner hands out
 * one process-wide instance, made on its first call and meant to be used under SharedSignerLock.
 */
#include "comp/core/ecdsa_signer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "comp/core/engine_log.h"

namespace AVE {

namespace {

constexpr const char* kCurve = "secp128r1";

// The 16 bytes signed for a message: its start, zero-padded on the right.
void MessageDigest(const uint8_t* message, int length, uint8_t out[16]) {
  // Zero-filling first means a 5-byte message yields those 5 bytes followed by 11 zeros. Only the
  // first 16 bytes of a longer message count, so any two messages sharing that prefix share a
  // signature. Callers pass length > 0 only.
  std::memset(out, 0, 16);
  std::memcpy(out, message, static_cast<size_t>(length < 16 ? length : 16));
}

}  // namespace

struct CEasyECDSA::Key {
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_free accepts null, so a Key left empty by a failed generation or import can be
  // destroyed as it is.
  ~Key() { EVP_PKEY_free(pkey); }
};

CEasyECDSA::CEasyECDSA() = default;
CEasyECDSA::~CEasyECDSA() = default;

const SignatureKey* CEasyECDSA::GetPublicKey() { return initialised_ ? &public_key_ : nullptr; }

int CEasyECDSA::Reset() {
  // public_key_ keeps its old bytes, but GetPublicKey hides them until a new key is generated or
  // set.
  initialised_ = false;
  key_.reset();
  return 0;
}

int CEasyECDSA::GenerateKey() {
  // An existing key is kept and 0 returned. A new key is built in a local Key and committed only
  // once every step has succeeded, so a failure leaves the object as it was.
  if (initialised_) return 0;
  auto key = std::make_unique<Key>();
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve);
  SignatureKey pub;
  size_t length = 0;
  // Compressed conversion makes the exported public key one prefix byte plus the 16-byte x
  // coordinate, 17 bytes in all, which the length check below insists on.
  bool ok = key->pkey != nullptr &&
            EVP_PKEY_set_utf8_string_param(key->pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED) == 1 &&
            EVP_PKEY_get_octet_string_param(key->pkey, OSSL_PKEY_PARAM_PUB_KEY,
                                            pub.bytes, sizeof(pub.bytes), &length) == 1;
  ok = ok && length == static_cast<size_t>(kPublicKeySize);
  // Clears whatever the failed steps left on OpenSSL's per-thread error queue, so later unrelated
  // OpenSSL calls do not find stale errors.
  ERR_clear_error();
  if (!ok) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p ecdsa generate key fail\n", owner_);
    return -1;
  }
  pub.length = kPublicKeySize;
  public_key_ = pub;
  key_ = std::move(key);
  initialised_ = true;
  return 0;
}

int CEasyECDSA::SetKey(const SignatureKey& key) {
  if (initialised_) return 0;
  // Accepts lengths 17 to 96 only; the key is checked before any OpenSSL object is allocated.
  if (key.length <= 16 || key.length > static_cast<int32_t>(sizeof(key.bytes))) return -1;
  auto k = std::make_unique<Key>();
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Imports the point with the curve name as a public-only key. params is assigned inside the
  // chain, so the frees below cover it whether or not that step was reached.
  const bool ok =
      build != nullptr && ctx != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, key.bytes,
                                       static_cast<size_t>(key.length)) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &k->pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Runs on every path; each of these frees accepts null, which covers steps the chain never
  // reached.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return -1;
  public_key_ = key;
  key_ = std::move(k);
  initialised_ = true;
  return 0;
}

int CEasyECDSA::Sign(const uint8_t* message, int length, uint8_t* signature, int* size) {
  if (!initialised_ || key_ == nullptr) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p ecdsa sign not init\n", owner_);
    return -1;
  }
  // A 33-byte signature needs more than 32 bytes of room. This is checked before any work, so a
  // refused call leaves the caller's buffer untouched.
  if (size == nullptr || *size <= 32) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p ecdsa sign buffer size %d, %d error\n", owner_,
                  size != nullptr ? *size : 0, kSignatureSize);
    return -1;
  }
  uint8_t digest[16];
  uint8_t der[64];
  // Starts at the buffer's capacity; EVP_PKEY_sign replaces it with the number of DER bytes
  // actually written.
  size_t der_length = sizeof(der);
  bool ok = message != nullptr && length > 0 && signature != nullptr;
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr) : nullptr;
  if (ok) MessageDigest(message, length, digest);
  // No digest is set on the context: the 16 bytes are signed as the hash.
  ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
       EVP_PKEY_sign(ctx, der, &der_length, digest, sizeof(digest)) == 1;
  EVP_PKEY_CTX_free(ctx);
  ECDSA_SIG* sig = nullptr;
  if (ok) {
    // d2i advances the pointer it is given, so it gets a copy of der.
    const unsigned char* p = der;
    sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length));
    // r and s are left-padded with zeros to 16 bytes each, and bn2binpad fails when a value needs
    // more. The layout is byte 0 the marker, bytes 1-16 r, bytes 17-32 s.
    ok = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), signature + 1, 16) == 16 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), signature + 17, 16) == 16;
  }
  ECDSA_SIG_free(sig);
  ERR_clear_error();
  if (!ok) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p ecdsa sign error\n", owner_);
    return -1;
  }
  // Written only on success. Verify reads its low seven bits as r's length, which gives 16.
  signature[0] = 0x10;
  *size = kSignatureSize;
  return 0;
}

int CEasyECDSA::Verify(const uint8_t* message, int length, const uint8_t* signature,
                       int signature_length) {
  if (!initialised_ || key_ == nullptr) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p ecdsa verify not init\n", owner_);
    return -1;
  }
  bool ok = message != nullptr && length > 0 && signature != nullptr && signature_length >= 1;
  // r's length is the low seven bits of the first byte, and s is whatever follows. For a 33-byte
  // signature from Sign, r_length is 16 and s takes 33-1-16 = 16 bytes. Each part must be 1-16
  // bytes.
  const int r_length = ok ? (signature[0] & 0x7F) : 0;
  ok = ok && r_length > 0 && r_length <= 16 && signature_length > 1 + r_length &&
       signature_length - 1 - r_length <= 16;
  ECDSA_SIG* sig = ok ? ECDSA_SIG_new() : nullptr;
  BIGNUM* r = ok ? BN_bin2bn(signature + 1, r_length, nullptr) : nullptr;
  BIGNUM* s =
      ok ? BN_bin2bn(signature + 1 + r_length, signature_length - 1 - r_length, nullptr) : nullptr;
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so they are freed here only when it
  // was skipped or failed.
  ok = sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
  if (!ok) {
    BN_free(r);
    BN_free(s);
  }
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects DER, so the pair is re-encoded. A value of -1 marks a skipped or
  // failed encoding, and it keeps ctx null below so ok ends false.
  const int der_length = ok ? i2d_ECDSA_SIG(sig, &der) : -1;
  uint8_t digest[16];
  if (ok) MessageDigest(message, length, digest);
  EVP_PKEY_CTX* ctx =
      der_length > 0 ? EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr) : nullptr;
  ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
       EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_length), digest, sizeof(digest)) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  ERR_clear_error();
  if (!ok) {
    LogPrintLevel(kLogError, "[ERROR] auth -- %p ecdsa verify error\n", owner_);
    return -1;
  }
  LogPrintLevel(kLogDebug, "[DEBUG] auth -- %p ecdsa verify success\n", owner_);
  return 0;
}

std::mutex& SharedSignerLock() {
  // The heap object is never deleted, so static destruction at exit never tears it down.
  static auto* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<CSignature>& SharedSigner() {
  static auto* signer = new std::shared_ptr<CSignature>();
  // A new signer is made again whenever a caller has cleared the shared pointer. Its log owner is
  // the address of the pointer slot itself.
  if (*signer == nullptr) {
    *signer = std::make_shared<CEasyECDSA>();
    (*signer)->SetOwner(signer);
  }
  return *signer;
}

}  // namespace AVE
