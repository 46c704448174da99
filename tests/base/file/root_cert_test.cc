/*
 * These tests check that LoadDefaultCACert returns a PEM buffer inflated from the embedded bundle,
 * either the small one or the full one, and reports its length through the reference argument. The
 * buffer stays cached until FreeDefaultCACert is called. Each load logs to the "DefaultCACert"
 * module with the "config" tag. OpenSSL parses the buffer to count the certificates in it and to
 * confirm that each one is a CA.
 */
#include "base/file/root_cert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/conn_log_capture.h"
#include "base/file/root_cert_data.h"
#include "base/log/conn_log.h"

namespace {

using conn_test::LogCapture;

// The certificates OpenSSL reads from the PEM text, skipping the lines
// between blocks. Each must be a CA certificate.
int CountCertificates(const char* text, uint32_t length) {
  // BIO_new_mem_buf reads the buffer in place with an explicit length, so the text needs no
  // terminating NUL. The API takes an int, hence the cast.
  BIO* bio = BIO_new_mem_buf(text, static_cast<int>(length));
  int count = 0;
  // PEM_read_bio_X509 returns null at the end of the data or at a block it cannot parse. The loop
  // therefore stops at the first bad block, and the callers' count comparisons catch that.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Only the value 1 passes, so any other nonzero result from X509_check_ca also counts as a
    // failure.
    EXPECT_EQ(X509_check_ca(cert), 1) << "certificate " << count << " is no CA";
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  return count;
}

class RootCertTest : public ::testing::Test {
 protected:
  // A later load returns the cached buffer whatever its flag says. Without this free, a test run
  // after a small-bundle test would receive the small bundle.
  void TearDown() override { FreeDefaultCACert(); }
};

TEST_F(RootCertTest, SmallBundleHoldsThreeCertificates) {
  LogCapture log;
  uint32_t length = 0;
  const char* pem = LoadDefaultCACert(true, length);
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(length, vexo::root_cert_data::kSmallInflatedSize);
  EXPECT_EQ(CountCertificates(pem, length), 3);
  // PEM blocks back to back.
  EXPECT_EQ(std::string(pem, 27), "-----BEGIN CERTIFICATE-----");
  // The END marker is 25 characters plus a newline, so the reported length includes the final
  // newline and no trailing NUL.
  EXPECT_EQ(std::string(pem + length - 26, 26), "-----END CERTIFICATE-----\n");

  // A load logs exactly two lines: the sizes before and after inflating, then the buffer pointer.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].text, "LoadDefaultCACert. uncompress success, compressCACertLen:" +
                                     std::to_string(vexo::root_cert_data::kSmallBundleSize) +
                                     ", CACertLen:" + std::to_string(length));
  // rfind at position 0 tests for a prefix, because the pointer value differs from run to run.
  EXPECT_EQ(log.lines()[1].text.rfind("LoadDefaultCACert. pCACert:", 0), 0u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.module, "DefaultCACert");
    EXPECT_EQ(line.tag, "config");
  }
}

TEST_F(RootCertTest, FullBundleHoldsTheWholeStoreWithNames) {
  uint32_t length = 0;
  const char* pem = LoadDefaultCACert(false, length);
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(length, vexo::root_cert_data::kFullInflatedSize);
  EXPECT_EQ(CountCertificates(pem, length), static_cast<int>(vexo::root_cert_data::kFullCertCount));
  // This keeps the count comparison from passing trivially on a tiny or empty full bundle.
  EXPECT_GT(vexo::root_cert_data::kFullCertCount, 100u);

  // Every block follows a name line and a line of "=" as long as the name.
  std::string text(pem, length);
  size_t blocks = 0;
  for (size_t pos = text.find("-----BEGIN"); pos != std::string::npos;
       pos = text.find("-----BEGIN", pos + 1)) {
    ++blocks;
    // For "N\n=\n-----BEGIN", pos is 4. rule_end is 3, the rfind gives 1 so rule_start is 2, and
    // the name search finds npos so name_start is 0. The rule is "=" and the name is "N".
    size_t rule_end = pos - 1;
    size_t rule_start = text.rfind('\n', rule_end - 1) + 1;
    size_t name_start = text.rfind('\n', rule_start - 2);
    name_start = name_start == std::string::npos ? 0 : name_start + 1;
    std::string rule = text.substr(rule_start, rule_end - rule_start);
    std::string name = text.substr(name_start, rule_start - 1 - name_start);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(rule, std::string(name.size(), '=')) << name;
  }
  // Blocks found by text search must match the number OpenSSL parsed, so no block may go
  // unreadable.
  EXPECT_EQ(blocks, vexo::root_cert_data::kFullCertCount);
}

TEST_F(RootCertTest, SecondLoadReturnsTheSameBufferUntilFreed) {
  uint32_t first_length = 0;
  const char* first = LoadDefaultCACert(true, first_length);
  uint32_t second_length = 0;
  const char* second = LoadDefaultCACert(false, second_length);  // flag not looked at
  // The cached pointer comes back unchanged, even though the second call asked for the full
  // bundle.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second_length, first_length);

  FreeDefaultCACert();
  uint32_t full_length = 0;
  // After the free, the flag is honoured again and the full bundle gets built.
  LoadDefaultCACert(false, full_length);
  EXPECT_EQ(full_length, vexo::root_cert_data::kFullInflatedSize);
}

TEST_F(RootCertTest, FreeWithoutABundleDoesNothing) {
  LogCapture log;
  FreeDefaultCACert();
  // Freeing with nothing loaded must not log.
  EXPECT_TRUE(log.lines().empty());

  uint32_t length = 0;
  const char* pem = LoadDefaultCACert(true, length);
  FreeDefaultCACert();
  ASSERT_FALSE(log.lines().empty());
  // 64 bytes hold the prefix plus any %p rendering.
  char expected[64];
  std::snprintf(expected, sizeof(expected), "FreeDefaultCACert. pCACert:%p",
                static_cast<const void*>(pem));
  EXPECT_EQ(log.lines().back().text, expected);
}

}  // namespace
