/*
 * Wraps an OpenSSL client session that runs over a platform socket through a custom BIO. Every
 * session comes from one shared SSL_CTX, built lazily with peer verification and the trusted
 * roots, and replaced when OverrideTrustedRoots changes those roots. Attach must come first,
 * setting the server name for verification and the transport. Then Handshake, Read and Write run
 * the session, each under mutex_, so the receive worker and sending threads do not use the SSL
 * object at once. Write drops the mutex while it waits for the socket, so reads can go on
 * meanwhile.
 */
#include "comp/core/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>

#include "base/file/root_cert.h"
#include "comp/core/engine_log.h"
#include "platform/net_socket.h"

namespace AVE {

namespace net = vexo::platform::net;

namespace {

// One client context for every session; rebuilt when the trusted roots
// change. Sessions hold their own reference to the context they came from.
struct SharedContext {
  std::mutex mutex;
  SSL_CTX* ctx = nullptr;
  std::string test_roots;
};

SharedContext& Shared() {
  // The object is never deleted, so it stays usable even after other statics are destroyed.
  static SharedContext* shared = new SharedContext;
  return *shared;
}

bool AddRoots(SSL_CTX* ctx, const char* pem, size_t length) {
  BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(length));
  if (bio == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  // Each certificate is read, added to the store and freed, since the store keeps its own
  // reference; success needs at least one certificate added.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return added > 0;
}

// A new reference to the shared context, or null.
SSL_CTX* AcquireContext() {
  SharedContext& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  // The context is built once, with TLS 1.2 as the minimum version, peer certificates required,
  // and partial writes allowed. It is kept even when no roots were loaded.
  if (shared.ctx == nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    bool ok;
    if (!shared.test_roots.empty()) {
      ok = AddRoots(ctx, shared.test_roots.data(), shared.test_roots.size());
    } else {
      uint32_t length = 0;
      const char* pem = LoadDefaultCACert(false, length);
      ok = pem != nullptr && length > 0 && AddRoots(ctx, pem, length);
    }
    if (!ok) LogPrint("[ERROR] tcp-conn: no root certificates for TLS\n");
    shared.ctx = ctx;
  }
  // The caller gets its own reference and frees it, while the shared pointer keeps another.
  SSL_CTX_up_ref(shared.ctx);
  return shared.ctx;
}

std::string ErrorText(unsigned long code) {
  // The text is cut to fit 256 bytes.
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// The session's transport: the platform's socket calls, which never raise
// SIGPIPE when the peer has gone (the library's own socket transport would).
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  // The socket descriptor is carried as the BIO's data pointer.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const long n = net::Send(fd, data, static_cast<size_t>(length));
  if (n < 0 && (net::IsWouldBlock(net::LastError()) || net::IsInterrupted(net::LastError()))) {
    // The retry flag makes SSL_get_error report WANT_WRITE or WANT_READ rather than a failure, so
    // callers poll and try again.
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  const long n = net::Recv(fd, buffer, static_cast<size_t>(size));
  if (n < 0 && (net::IsWouldBlock(net::LastError()) || net::IsInterrupted(net::LastError()))) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  // Only flush is answered with success, which lets the library's flush step pass; the transport
  // has no buffer of its own.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  // Marked initialised at once, because the descriptor is set after creation through BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built on first use (the language makes static initialisation thread-safe); null when the
  // library cannot make the method, which makes Attach fail.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "engine socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_ctrl(m, &BioCtrl);
      BIO_meth_set_create(m, &BioCreate);
    }
    return m;
  }();
  return method;
}

bool IsAddress(const char* name) {
  net::Address a;
  return net::ParseAddress(name, 0, &a);
}

}  // namespace

std::string TrustedRootsPem() {
  {
    SharedContext& shared = Shared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    // Test roots, when set, take precedence over the built-in bundle, as in AcquireContext.
    if (!shared.test_roots.empty()) return shared.test_roots;
  }
  uint32_t length = 0;
  const char* pem = LoadDefaultCACert(false, length);
  return pem != nullptr ? std::string(pem, length) : std::string();
}

void OverrideTrustedRoots(const std::string& pem) {
  SharedContext& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.test_roots = pem;
  // Only the shared reference is dropped; live sessions keep theirs, and the next AcquireContext
  // builds a new context with the new roots.
  if (shared.ctx != nullptr) SSL_CTX_free(shared.ctx);
  shared.ctx = nullptr;
}

CTlsConn::CTlsConn() = default;

CTlsConn::~CTlsConn() {
  LogPrint("[INFO] tcp-conn: TLS close, fd: %d\n", fd_);
  if (ssl_ != nullptr) {
    // Sends a close notice to the peer before freeing, so the socket must still be open.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ERR_clear_error();
}

int CTlsConn::Attach(int fd, const char* server_name, int* error, std::string* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  fd_ = fd;
  SSL_CTX* ctx = AcquireContext();
  if (ctx == nullptr) {
    *error = SSL_ERROR_SSL;
    *text = ErrorText(ERR_get_error());
    return 0;
  }
  ssl_ = SSL_new(ctx);
  // SSL_new took its own reference to the context.
  SSL_CTX_free(ctx);  // the session keeps its own reference
  if (ssl_ == nullptr) {
    *error = SSL_ERROR_SSL;
    *text = ErrorText(ERR_get_error());
    return 0;
  }
  const char* name = server_name != nullptr ? server_name : "";
  bool named;
  // An address is checked against the certificate's IP entries; a host name is both sent as SNI
  // and checked against the certificate's names.
  if (IsAddress(name)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl_, name) == 1 && SSL_set1_host(ssl_, name) == 1;
  }
  BIO* bio = named && SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (bio != nullptr) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl_, bio, bio);
  }
  // A failed name setup or BIO leaves result 0, which is reported through SSL_get_error like a
  // library failure.
  const int result = bio != nullptr ? 1 : 0;
  if (result != 1) {
    *error = SSL_get_error(ssl_, result);
    *text = ErrorText(ERR_get_error());
    return result;
  }
  SSL_set_connect_state(ssl_);
  return 1;
}

int CTlsConn::Handshake(int* error, std::string* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return 1;
  *error = SSL_get_error(ssl_, result);
  *text = ErrorText(ERR_get_error());
  return result;
}

int CTlsConn::Read(uint8_t* buffer, int size, int* error, std::string* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  const int result = SSL_read(ssl_, buffer, size);
  if (result > 0) return result;
  *error = SSL_get_error(ssl_, result);
  *text = ErrorText(ERR_get_error());
  return result;
}

// Counts decrypted bytes held in the session that a socket poll would not reveal.
int CTlsConn::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SSL_pending(ssl_);
}

int CTlsConn::Write(const uint8_t* data, int len, const std::atomic<bool>& stop, int* error,
                    std::string* text) {
  int written = 0;
  while (written < len) {
    int wait_for = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ERR_clear_error();
      // With partial writes enabled, a call may write fewer bytes than asked; the loop continues
      // from where it left off.
      const int result = SSL_write(ssl_, data + written, len - written);
      if (result > 0) {
        written += result;
        continue;
      }
      *error = SSL_get_error(ssl_, result);
      *text = ErrorText(ERR_get_error());
      if (*error == SSL_ERROR_WANT_WRITE) {
        wait_for = net::kPollOut;
      } else if (*error == SSL_ERROR_WANT_READ) {
        wait_for = net::kPollIn;
      } else {
        return result;
      }
    }
    // A stop during a wait returns 0, and Send takes that as no error.
    if (stop.load()) return 0;
    // The same bytes go again once the socket is ready (as the library
    // requires); the wait is short so that a stop is seen.
    net::PollEntry entry{fd_, static_cast<short>(wait_for), 0};
    net::Poll(&entry, 1, 50);
  }
  return written;
}

std::string CTlsConn::VerifyErrorText() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ssl_ == nullptr) return "";
  const long result = SSL_get_verify_result(ssl_);
  // An empty string means verification passed, or no result exists yet.
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace AVE
