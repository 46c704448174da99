// The local server's signature check, which the client's auth tests rely on:
// it must accept the client signer's signatures and nothing else.
#include "servers/avertp/avertp_server_core.h"

#include <gtest/gtest.h>

#include "comp/core/ecdsa_signer.h"

namespace {

using avertp_server::Bytes;
using avertp_server::VerifySignature;

// The client library's own signer makes the key and signature; the test checks that they are
// accepted and that each single change below is refused.
TEST(AvertpServerVerifyTest, AcceptsOnlyTheSignersOwnSignature) {
  AVE::CEasyECDSA signer;
  ASSERT_EQ(signer.GenerateKey(), 0);
  const AVE::SignatureKey* key = signer.GetPublicKey();
  ASSERT_NE(key, nullptr);
  const Bytes public_key(key->bytes, key->bytes + key->length);
  const Bytes message = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x02, 0x01, 0xA8, 0xC0, 0x90, 0x1F};
  uint8_t sig[80];
  int size = sizeof(sig);
  ASSERT_EQ(signer.Sign(message.data(), static_cast<int>(message.size()), sig, &size), 0);
  const Bytes signature(sig, sig + size);
  EXPECT_TRUE(VerifySignature(public_key, message, signature));

  // Only the first 16 bytes are signed.
  Bytes longer = message;
  // The 17th byte lies outside the 16-byte digest, so the signature still holds.
  longer.push_back(0x77);
  EXPECT_TRUE(VerifySignature(public_key, longer, signature));

  struct Case {
    const char* what;
    Bytes key;
    Bytes message;
    Bytes signature;
  };
  Bytes other_message = message;
  other_message[3] ^= 1;
  Bytes bad_r = signature;
  // Byte 5 lies inside r (bytes 1-16), byte 30 inside s (bytes 17-32), and byte 0 is the length
  // byte checked first.
  bad_r[5] ^= 1;
  Bytes bad_s = signature;
  bad_s[30] ^= 1;
  Bytes bad_length = signature;
  bad_length[0] = 0x11;
  AVE::CEasyECDSA other;
  ASSERT_EQ(other.GenerateKey(), 0);
  const Bytes other_key(other.GetPublicKey()->bytes,
                        other.GetPublicKey()->bytes + other.GetPublicKey()->length);
  const Case cases[] = {
      {"message", public_key, other_message, signature},
      {"r", public_key, message, bad_r},
      {"s", public_key, message, bad_s},
      {"r length", public_key, message, bad_length},
      {"key", other_key, message, signature},
      {"short key", Bytes(public_key.begin(), public_key.end() - 1), message, signature},
      {"short signature", public_key, message, Bytes(signature.begin(), signature.end() - 1)},
  };
  // Each case changes one input; the shortened key and signature fail the size checks before
  // OpenSSL runs, and the label names any case that passes.
  for (const Case& c : cases)
    EXPECT_FALSE(VerifySignature(c.key, c.message, c.signature)) << c.what;
}

}  // namespace
