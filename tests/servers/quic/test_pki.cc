/*
 * Builds a throwaway PKI for tests by running openssl in a new temporary folder: two self-signed
 * P-256 CAs and a localhost server certificate signed by the first. MakeTestPki fills TestPki with
 * paths and CA text, and RemoveTestPki deletes the folder.
 */
#include "servers/quic/test_pki.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quic_test {
namespace {

bool Run(const std::string& command) {
  // Openssl's output is discarded; only the exit status counts.
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) {
    std::fprintf(stderr, "test PKI: command failed: %s\n", command.c_str());
    return false;
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A missing file yields an empty string, which MakeTestPki treats as failure.
  text << in.rdbuf();
  return text.str();
}

bool MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
  return Run(
      "openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
      " -keyout " +
      dir + "/" + name + ".key -out " + dir + "/" + name + ".pem -days 2 -subj '/CN=" + cn + "'");
}

}  // namespace

bool MakeTestPki(TestPki* pki) {
  char pattern[] = "/tmp/vexo_quic_pki_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the folder path.
  if (mkdtemp(pattern) == nullptr) return false;
  pki->dir = pattern;
  const std::string& d = pki->dir;
  // Failures after this leave dir set, so RemoveTestPki still removes the partial folder.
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

void RemoveTestPki(const TestPki& pki) {
  if (pki.dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(pki.dir, ignored);
}

}  // namespace quic_test
