// Certificates made at test time with the openssl command: a test CA, a
// server certificate it signs (localhost, 127.0.0.1, ::1) and a second,
// unrelated CA for tests where the client must not trust the server.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quic_test {

struct TestPki {
  std::string dir;
  std::string ca_file;
  std::string ca_pem;  // text of ca_file
  std::string server_cert_file;
  std::string server_key_file;
  std::string other_ca_pem;
};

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

}  // namespace test_pki_internal

// Makes the files in a new temporary folder; false (with a message on
// standard error) when openssl fails.
inline bool MakeTestPki(TestPki* pki) {
  using namespace test_pki_internal;
  char pattern[] = "/tmp/vexo_quic_pki_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  pki->dir = pattern;
  const std::string& d = pki->dir;
  if (!MakeCa(d, "ca", "Vexo Test CA") || !MakeCa(d, "other_ca", "Unrelated Test CA")) return false;
  if (!Run("openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " + d +
           "/server.key -out " + d +
           "/server.csr -subj '/CN=localhost'"
           " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1'"
           " -addext 'extendedKeyUsage=serverAuth'")) {
    return false;
  }
  if (!Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
           "/ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + d + "/server.pem")) {
    return false;
  }
  pki->ca_file = d + "/ca.pem";
  pki->ca_pem = ReadFile(pki->ca_file);
  pki->server_cert_file = d + "/server.pem";
  pki->server_key_file = d + "/server.key";
  pki->other_ca_pem = ReadFile(d + "/other_ca.pem");
  return !pki->ca_pem.empty() && !pki->other_ca_pem.empty();
}

// Removes the folder.
inline void RemoveTestPki(const TestPki& pki) {
  if (pki.dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(pki.dir, ignored);
}

}  // namespace quic_test
