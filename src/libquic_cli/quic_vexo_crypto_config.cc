/*
 * Owns the GnuTLS certificate credentials and builds them on the first credentials() call. It
 * allocates them, then loads either the system trust store or the PEM roots given at construction.
 * loaded_ is set before any step, so a failure is not retried and every later call returns the
 * same pointer.
 */
#include "libquic_cli/quic_vexo_crypto_config.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "libquic_cli/common/quic_log.h"
#include "libquic_cli/libquic.h"

namespace quic {

QuicVexoCryptoConfig::QuicVexoCryptoConfig(std::string alpn, std::string root_certs_pem)
    : alpn_(alpn.empty() ? std::string(QUIC_DEFAULT_ALPN) : std::move(alpn)),
      root_certs_pem_(std::move(root_certs_pem)) {}

QuicVexoCryptoConfig::~QuicVexoCryptoConfig() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

gnutls_certificate_credentials_st* QuicVexoCryptoConfig::credentials() {
  if (loaded_) return credentials_;
  loaded_ = true;
  int rv = gnutls_certificate_allocate_credentials(&credentials_);
  if (rv != 0) {
    QLOG(ERROR) << "crypto -- allocate credentials failed: " << gnutls_strerror(rv);
    // Cleared so the destructor frees nothing and later calls return null.
    credentials_ = nullptr;
    return nullptr;
  }
  if (root_certs_pem_.empty()) {
    rv = gnutls_certificate_set_x509_system_trust(credentials_);
    if (rv < 0) {
      QLOG(ERROR) << "crypto -- load system root certificates failed: " << gnutls_strerror(rv);
    } else {
      QLOG(INFO) << "crypto -- system root certificates: " << rv;
    }
    return credentials_;
  }
  gnutls_datum_t pem;
  pem.data = reinterpret_cast<unsigned char*>(root_certs_pem_.data());
  pem.size = static_cast<unsigned>(root_certs_pem_.size());
  rv = gnutls_certificate_set_x509_trust_mem(credentials_, &pem, GNUTLS_X509_FMT_PEM);
  // The return value is the number of certificates read, so zero means the PEM held none. In both
  // failure cases the credentials are still returned, with an empty trust list.
  if (rv <= 0) {
    QLOG(ERROR) << "crypto -- load root certificates failed: "
                << (rv < 0 ? gnutls_strerror(rv) : "no certificate");
  } else {
    QLOG(INFO) << "crypto -- root certificates: " << rv;
  }
  return credentials_;
}

}  // namespace quic
