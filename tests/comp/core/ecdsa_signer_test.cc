/*
 * Checks the ECDSA signer and the auth answer built on it against the openssl command line, so
 * signatures are judged by a verifier apart from the code under test. CEasyECDSA makes or takes a
 * 17-byte compressed public key and signs a 16-byte digest into 33 bytes: a lead byte, then r and
 * s of 16 bytes each. OpensslVerifies writes the key, digest and signature as files and runs
 * openssl pkeyutl. The auth tests feed requests to CTransportAuth, capture the sent packet through
 * Sent, and find the signature at fixed offsets. They verify it with the process-wide signer's
 * public key, read under its lock.
 */
#include "comp/core/ecdsa_signer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comp/core/transport_auth.h"
#include "core_test_util.h"

namespace {

std::string ByteText(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// DER of an INTEGER from 16 big-endian bytes.
std::string DerInteger(const uint8_t* v) {
  // Leading zero bytes are stripped but one byte always remains, since DER integers are minimal.
  size_t i = 0;
  while (i < 15 && v[i] == 0) ++i;
  std::string body = ByteText(v + i, 16 - i);
  // A zero byte is prefixed when the top bit is set, so the value stays positive in DER.
  if (static_cast<uint8_t>(body[0]) & 0x80) body.insert(body.begin(), '\0');
  // Tag 0x02 and a one-byte length, enough for a body of at most 17 bytes.
  return std::string{0x02, static_cast<char>(body.size())} + body;
}

// Verifies with the openssl command, apart from the code under test: the
// public key as a SubjectPublicKeyInfo written by hand (id-ecPublicKey,
// secp128r1, the compressed point), the 16-byte H as the digest, and (r, s)
// as a DER signature.
bool OpensslVerifies(const AVE::SignatureKey& key, const uint8_t h[16], const uint8_t* sig33) {
  const std::string spki =
      std::string(
          "\x30\x26\x30\x10\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01\x06\x05\x2B\x81\x04\x00\x1C"
          "\x03\x12\x00",
          23) +
      ByteText(key.bytes, 17);
  const std::string rs = DerInteger(sig33 + 1) + DerInteger(sig33 + 17);
  // The sequence of the two integers; each is at most 19 bytes, so 38 fits the one-byte length.
  const std::string der = std::string{0x30, static_cast<char>(rs.size())} + rs;
  // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
  char dir_pattern[] = "/tmp/vexo_ecdsa_XXXXXX";
  const std::string dir = mkdtemp(dir_pattern);
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  };
  write("pub.der", spki);
  write("h.bin", ByteText(h, 16));
  write("sig.der", der);
  const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir +
                              "/pub.der -in " + dir + "/h.bin -sigfile " + dir +
                              "/sig.der >/dev/null 2>&1";
  // system answers 0 only when the command exits with status 0, which means openssl accepted the
  // signature; its output is discarded.
  const bool ok = std::system(command.c_str()) == 0;
  std::filesystem::remove_all(dir);
  return ok;
}

TEST(EcdsaSignerTest, KeySignAndVerify) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  AVE::CEasyECDSA signer;
  uint8_t sig[80];
  int size = sizeof(sig);
  const uint8_t message[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  // Before a key exists there is no public key, and Sign fails with a logged error.
  EXPECT_EQ(signer.GetPublicKey(), nullptr);
  EXPECT_EQ(signer.Sign(message, 16, sig, &size), -1);
  EXPECT_EQ(log.Count("ecdsa sign not init"), 1);
  ASSERT_EQ(signer.GenerateKey(), 0);
  const AVE::SignatureKey* key = signer.GetPublicKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->length, 17);
  EXPECT_TRUE(key->bytes[0] == 0x02 || key->bytes[0] == 0x03);

  ASSERT_EQ(signer.Sign(message, 16, sig, &size), 0);
  // 33 bytes: the 0x10 lead byte, then r and s.
  EXPECT_EQ(size, 33);
  EXPECT_EQ(sig[0], 0x10);
  EXPECT_TRUE(OpensslVerifies(*key, message, sig));
  uint8_t tampered[33];
  std::memcpy(tampered, sig, 33);
  // Flipping one bit of s must make openssl reject it.
  tampered[32] ^= 1;
  EXPECT_FALSE(OpensslVerifies(*key, message, tampered));
  EXPECT_EQ(signer.Verify(message, 16, sig, 33), 0);
  // Only the first 16 bytes count.
  EXPECT_EQ(signer.Verify(message, 20, sig, 33), 0);
  uint8_t other[16] = {9};
  EXPECT_EQ(signer.Verify(other, 16, sig, 33), -1);
  sig[20] ^= 1;
  EXPECT_EQ(signer.Verify(message, 16, sig, 33), -1);

  // A verifier made from the public key alone.
  AVE::CEasyECDSA verifier;
  AVE::SignatureKey short_key = *key;
  short_key.length = 16;
  // A length of 16 is refused; SetKey takes only the 17-byte compressed form.
  EXPECT_EQ(verifier.SetKey(short_key), -1);
  ASSERT_EQ(verifier.SetKey(*key), 0);
  size = sizeof(sig);
  // A 3-byte message is signed as if zero-padded to 16 bytes, which padded spells out.
  ASSERT_EQ(signer.Sign(message, 3, sig, &size), 0);
  const uint8_t padded[16] = {1, 2, 3};
  EXPECT_EQ(verifier.Verify(padded, 16, sig, 33), 0);

  int small = 32;
  log.Clear();
  // 33 bytes are needed and 32 given, so Sign fails and logs both sizes.
  EXPECT_EQ(signer.Sign(message, 16, sig, &small), -1);
  EXPECT_EQ(log.Count("ecdsa sign buffer size 32, 33 error"), 1);
  size = sizeof(sig);
  // An empty message is refused.
  EXPECT_EQ(signer.Sign(message, 0, sig, &size), -1);
  EXPECT_EQ(log.Count("ecdsa sign error"), 1);
}

struct Sent {
  std::vector<std::string> packets;
  static int Send(void* self, const uint8_t* p, int n) {
    // Keeps each packet as a string so tests can compare byte ranges.
    static_cast<Sent*>(self)->packets.push_back(ByteText(p, static_cast<size_t>(n)));
    return 0;
  }
};

TEST(TransportAuthTest, AnswersWithASignedResponse) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  Sent sent;
  AVE::CTransportAuth auth;
  ASSERT_EQ(auth.Init({&sent, &Sent::Send}), 0);
  // The request below comes from this same address and port, so no warning is expected.
  auth.SetSessionAddress(0xC0A80102, 8080);
  const uint8_t token[10] = {'t', 'o', 'k', 'e', 'n', '-', '0', '1', '2', '3'};
  ASSERT_EQ(auth.OnAuthRequest(0xC0A80102, 8080, token, 10), 0);
  EXPECT_EQ(log.Count("client recv auth req[C0A80102:8080] token size:10"), 1);
  EXPECT_EQ(log.Count("[WARNING]"), 0);
  ASSERT_EQ(sent.packets.size(), 1u);
  const std::string& p = sent.packets[0];
  // 24-byte head, 6 bytes of address and port, 2 bytes, the 10-byte token, 2 bytes, and the
  // 33-byte signature.
  ASSERT_EQ(p.size(), 24u + 6 + 2 + 10 + 2 + 33);
  const auto* b = reinterpret_cast<const uint8_t*>(p.data());
  // Head: control kind, version 0x21, request flag, command 761, 10000, 8.
  EXPECT_EQ(b[0], 0x10);
  EXPECT_EQ(b[1], 0x21);
  EXPECT_EQ(b[12], 0x02);
  EXPECT_EQ(ByteText(b + 13, 3), std::string("\x00\x02\xF9", 3));
  EXPECT_EQ(ByteText(b + 20, 4), std::string("\x27\x10\x00\x08", 4));
  // The request's address and port as passed, big-endian (8080 is 0x1F90), then two more bytes.
  EXPECT_EQ(ByteText(b + 24, 8), std::string("\xC0\xA8\x01\x02\x1F\x90\x0A\x00", 8));
  EXPECT_EQ(ByteText(b + 32, 10), ByteText(token, 10));
  EXPECT_EQ(ByteText(b + 42, 2), std::string("\x21\x00", 2));
  // The signed 16 bytes: the token, the address and the port, each in the
  // reverse of their order on the wire.
  uint8_t h[16];
  std::memcpy(h, token, 10);
  // 0xC0A80102 and 8080 with their bytes reversed.
  const uint8_t tail[6] = {0x02, 0x01, 0xA8, 0xC0, 0x90, 0x1F};
  std::memcpy(h + 10, tail, 6);
  // The signer is shared process-wide, so its lock is held while its key is read.
  std::lock_guard<std::mutex> lock(AVE::SharedSignerLock());
  const AVE::SignatureKey* key = AVE::SharedSigner()->GetPublicKey();
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(OpensslVerifies(*key, h, b + 44));
}

TEST(TransportAuthTest, TokensAddressesAndSharedKey) {
  vexo::test::EngineLogCapture log;
  log.Clear();
  Sent sent_a, sent_b;
  AVE::CTransportAuth a, b;
  ASSERT_EQ(a.Init({&sent_a, &Sent::Send}), 0);
  ASSERT_EQ(b.Init({&sent_b, &Sent::Send}), 0);
  uint8_t token[43];
  for (int i = 0; i < 43; ++i) token[i] = static_cast<uint8_t>(i + 1);
  // A request from another address is answered with it, after a warning.
  EXPECT_EQ(a.OnAuthRequest(0x0A000001, 1000, token, 42), 0);
  EXPECT_EQ(log.Count("[WARNING] auth"), 1);
  EXPECT_EQ(a.session_ip(), 0x0A000001u);
  // 43 bytes are rejected with -1 and nothing is sent, so 42 is the largest token accepted here.
  EXPECT_EQ(a.OnAuthRequest(0x0A000001, 1000, token, 43), -1);
  EXPECT_EQ(log.Count("token buffer size error"), 1);
  ASSERT_EQ(sent_a.packets.size(), 1u);
  // 16 bytes or more: the address does not enter the signature, so both
  // signatures verify over the token's first 16 bytes with the one key.
  EXPECT_EQ(b.OnAuthRequest(0x0B000002, 2000, token, 16), 0);
  ASSERT_EQ(sent_b.packets.size(), 1u);
  const auto* pb = reinterpret_cast<const uint8_t*>(sent_b.packets[0].data());
  const auto* pa = reinterpret_cast<const uint8_t*>(sent_a.packets[0].data());
  std::lock_guard<std::mutex> lock(AVE::SharedSignerLock());
  const AVE::SignatureKey* key = AVE::SharedSigner()->GetPublicKey();
  // The signature follows the 24-byte head, 8 bytes, the 16-byte token and 2 bytes, at offset 50;
  // for a's 42-byte token it sits at 76.
  EXPECT_TRUE(OpensslVerifies(*key, token, pb + 24 + 8 + 16 + 2));
  // Both verify with one key, since a and b sign with the same shared signer.
  EXPECT_TRUE(OpensslVerifies(*key, token, pa + 24 + 8 + 42 + 2));
}

TEST(TransportAuthTest, EmptyTokenSignsTheAddressThenZeros) {
  Sent sent;
  AVE::CTransportAuth auth;
  ASSERT_EQ(auth.Init({&sent, &Sent::Send}), 0);
  ASSERT_EQ(auth.OnAuthRequest(0xC0A80102, 8080, nullptr, 0), 0);
  ASSERT_EQ(sent.packets.size(), 1u);
  const auto* p = reinterpret_cast<const uint8_t*>(sent.packets[0].data());
  // The digest is the reversed address and port followed by ten zeros.
  const uint8_t h[16] = {0x02, 0x01, 0xA8, 0xC0, 0x90, 0x1F};
  std::lock_guard<std::mutex> lock(AVE::SharedSignerLock());
  // With no token bytes, the signature starts at offset 34, right after the 8 bytes and 2 bytes
  // that follow the head.
  EXPECT_TRUE(OpensslVerifies(*AVE::SharedSigner()->GetPublicKey(), h, p + 24 + 8 + 2));
}

}  // namespace
