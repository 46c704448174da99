// The TLS side of a client: the root certificates the server's certificate
// must chain to, the ALPN protocol, whether the server is verified at all
// (always, except in tests), and the cached server crypto state per server
// id (TLS session for resumption, address-validation token, leaf
// certificate). Built on the caller's thread at context creation, then used
// only on the worker.
#pragma once

#include <map>
#include <string>

struct gnutls_certificate_credentials_st;

namespace quic {

struct QuicCachedServerState {
  std::string session_data;      // TLS session (resumption ticket)
  std::string token;             // address-validation token (NEW_TOKEN)
  std::string leaf_certificate;  // DER

  bool empty() const { return session_data.empty() && token.empty() && leaf_certificate.empty(); }
};

class QuicVexoCryptoConfig {
 public:
  // `root_certs_pem` empty: the system's trust store. `alpn` empty:
  // QUIC_DEFAULT_ALPN.
  QuicVexoCryptoConfig(std::string alpn, std::string root_certs_pem);
  ~QuicVexoCryptoConfig();
  QuicVexoCryptoConfig(const QuicVexoCryptoConfig&) = delete;
  QuicVexoCryptoConfig& operator=(const QuicVexoCryptoConfig&) = delete;

  // Loads the credentials on first use. Null (with an ERROR line) when GnuTLS
  // cannot allocate them; root certificates that cannot be read leave an
  // empty trust list, so every server fails verification.
  gnutls_certificate_credentials_st* credentials();

  const std::string& alpn() const { return alpn_; }
  bool verify_peer() const { return verify_peer_; }
  void set_verify_peer(bool verify) { verify_peer_ = verify; }

  QuicCachedServerState& LookupOrCreate(const std::string& server_id) { return cached_[server_id]; }

 private:
  std::string alpn_;
  std::string root_certs_pem_;
  bool verify_peer_ = true;
  bool loaded_ = false;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  std::map<std::string, QuicCachedServerState> cached_;
};

}  // namespace quic
