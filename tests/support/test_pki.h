// Certificates made at test time with the openssl command: a test CA, a
// server certificate it signs for the names the test gives (by default
// localhost, 127.0.0.1 and ::1), the same names in a certificate whose
// validity ended a day ago, and a second, unrelated CA for tests where the
// client must not trust the server. Header-only, so that bench/ uses it too.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexo::test {

struct TestPki {
  std::string dir;
  std::string ca_file;
  std::string ca_pem;  // text of ca_file
  std::string server_cert_file;
  std::string server_key_file;
  // Signed by the CA for the same names and key, expired since yesterday.
  std::string expired_cert_file;
  std::string other_ca_pem;
};

// The server certificate's names: host names, or IPv4/IPv6 addresses (any
// entry that parses as an address becomes an IP name).
inline std::vector<std::string> DefaultPkiNames() { return {"localhost", "127.0.0.1", "::1"}; }

namespace test_pki_internal {

inline bool Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test PKI: command failed: %s\n", command.c_str());
    return false;
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
  return Run(
      "openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -keyout " +
      dir + "/" + name + ".key -out " + dir + "/" + name + ".pem -days 2 -subj '/CN=" + cn + "'");
}

inline bool IsAddress(const std::string& name) {
  if (name.find(':') != std::string::npos) return true;
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

// "DNS:a,IP:1.2.3.4,..."; names are test constants (letters, digits, dots,
// dashes, colons), never outside input.
inline std::string AltNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += (IsAddress(n) ? "IP:" : "DNS:") + n;
  }
  return out;
}

}  // namespace test_pki_internal

// Makes the files in a new temporary folder; false (with a message on
// standard error) when openssl fails. The first name is also the server
// certificate's common name.
inline bool MakeTestPki(TestPki* pki, const std::vector<std::string>& names = DefaultPkiNames()) {
  using namespace test_pki_internal;
  if (names.empty()) return false;
  char pattern[] = "/tmp/vexo_test_pki_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  pki->dir = pattern;
  const std::string& d = pki->dir;
  if (!MakeCa(d, "ca", "Vexo Test CA") || !MakeCa(d, "other_ca", "Unrelated Test CA")) return false;
  if (!Run("openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " + d +
           "/server.key -out " + d + "/server.csr -subj '/CN=" + names.front() +
           "'"
           " -addext 'subjectAltName=" +
           AltNames(names) +
           "'"
           " -addext 'extendedKeyUsage=serverAuth'")) {
    return false;
  }
  auto sign = [&](const std::string& out, const std::string& days) {
    return Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days " + days + " -copy_extensions copy -out " + d + "/" +
               out);
  };
  if (!sign("server.pem", "2") || !sign("expired.pem", "-1")) return false;
  pki->ca_file = d + "/ca.pem";
  pki->ca_pem = ReadFile(pki->ca_file);
  pki->server_cert_file = d + "/server.pem";
  pki->server_key_file = d + "/server.key";
  pki->expired_cert_file = d + "/expired.pem";
  pki->other_ca_pem = ReadFile(d + "/other_ca.pem");
  return !pki->ca_pem.empty() && !pki->other_ca_pem.empty();
}

// Removes the folder.
inline void RemoveTestPki(const TestPki& pki) {
  if (pki.dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(pki.dir, ignored);
}

// One PKI for the whole test process, made on first use and removed at exit.
inline const TestPki& ProcessPki() {
  static TestPki* pki = [] {
    auto* p = new TestPki();
    if (!MakeTestPki(p)) ADD_FAILURE() << "cannot make the test PKI (openssl)";
    std::atexit([] { RemoveTestPki(ProcessPki()); });
    return p;
  }();
  return *pki;
}

}  // namespace vexo::test
