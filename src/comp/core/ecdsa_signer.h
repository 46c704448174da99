// The transport's ECDSA signer on the curve secp128r1 (OpenSSL):
// - CSignature: the signer interface.
// - CEasyECDSA: one key pair. The public key is the 17-byte compressed point
//   (0x02 or 0x03, then x); a signature is 33 bytes: 0x10, r and s (16 bytes
//   each, big-endian). The message's first 16 bytes (zero-padded on the
//   right) are signed as they stand, in place of a hash: the media server
//   verifies exactly that scheme. Keys and nonces come from OpenSSL's random
//   generator.
// - SharedSigner: the process-wide signer, made on first use, and its lock.
// Threads: a CEasyECDSA has no lock of its own; the process-wide one is used
// under SharedSignerLock().
#ifndef VEXO_COMP_CORE_ECDSA_SIGNER_H_
#define VEXO_COMP_CORE_ECDSA_SIGNER_H_

#include <cstdint>
#include <memory>
#include <mutex>

namespace AVE {

// A key as the signer hands it out and takes it in.
struct SignatureKey {
  uint8_t bytes[96] = {};
  int32_t length = 0;
};

class CSignature {
 public:
  virtual ~CSignature() = default;
  // The pointer printed in log lines.
  virtual void SetOwner(const void* owner) { owner_ = owner; }
  // The public key, or null before a key is set or made.
  virtual const SignatureKey* GetPublicKey() = 0;
  // Installs a public key to verify with, when none is there: -1 for 16
  // bytes or fewer, else 0 (also when a key is there, without change).
  virtual int SetKey(const SignatureKey& key) = 0;
  // Makes a key pair when none is there. 0, or -1 (logged).
  virtual int GenerateKey() = 0;
  // Forgets the key. 0.
  virtual int Reset() = 0;
  // Signs `message` into `signature` (*size bytes of room): 0 with *size 33;
  // -1 (logged) without a key, with 32 bytes of room or fewer, for an empty
  // message, or when the signature cannot be made.
  virtual int Sign(const uint8_t* message, int length, uint8_t* signature, int* size) = 0;
  // 0 when `signature` is this key's over `message`; -1 (logged) otherwise.
  virtual int Verify(const uint8_t* message, int length, const uint8_t* signature,
                     int signature_length) = 0;

 protected:
  const void* owner_ = nullptr;
};

class CEasyECDSA : public CSignature {
 public:
  static constexpr int kSignatureSize = 33;
  static constexpr int kPublicKeySize = 17;

  CEasyECDSA();
  ~CEasyECDSA() override;

  const SignatureKey* GetPublicKey() override;
  int SetKey(const SignatureKey& key) override;
  int GenerateKey() override;
  int Reset() override;
  int Sign(const uint8_t* message, int length, uint8_t* signature, int* size) override;
  int Verify(const uint8_t* message, int length, const uint8_t* signature,
             int signature_length) override;

 private:
  struct Key;
  bool initialised_ = false;
  SignatureKey public_key_;
  std::unique_ptr<Key> key_;  // the OpenSSL key (private part when made here)
};

// The process-wide signer and the lock that guards it and every use of it.
std::mutex& SharedSignerLock();
// Under SharedSignerLock(): the signer, made (not yet keyed) on first call.
std::shared_ptr<CSignature>& SharedSigner();

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ECDSA_SIGNER_H_
