// Certificates made at test time with the openssl command: a test CA, a
// server certificate it signs (localhost, 127.0.0.1, ::1) and a second,
// unrelated CA for tests where the client must not trust the server.
#pragma once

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

// Makes the files in a new temporary folder; false (with a message on
// standard error) when openssl fails.
bool MakeTestPki(TestPki* pki);
// Removes the folder.
void RemoveTestPki(const TestPki& pki);

}  // namespace quic_test
