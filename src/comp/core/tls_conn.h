// CTlsConn: one TLS client session (OpenSSL) over a connected, non-blocking
// TCP socket. The session checks the server's certificate chain against the
// SDK's root certificates (LoadDefaultCACert) and the certificate's name
// against the server name, and sends the name as SNI (for a name, not for an
// address).
//
// Thread rules: the TCP connection's worker runs the handshake and reads;
// Write may run on another thread at the same time. Every call into the
// session takes the object's lock; Write leaves it while it waits for the
// socket.
#ifndef VEXO_COMP_CORE_TLS_CONN_H_
#define VEXO_COMP_CORE_TLS_CONN_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "comp/core/ref_obj.h"

typedef struct ssl_st SSL;

namespace AVE {

class CTlsConn : public CRefObj {
 public:
  // Results of Handshake and Read; the TLS library's error codes 2 and 3.
  enum : int { kWantRead = 2, kWantWrite = 3 };

  CTlsConn();

  // Creates the session on `fd` for `server_name`. 1 on success; otherwise
  // 0 or less, with the library's error code and text in *error / *text.
  int Attach(int fd, const char* server_name, int* error, std::string* text);

  // One handshake step: 1 when done; otherwise 0 or less with the error code
  // in *error (kWantRead / kWantWrite: call again when the socket is ready)
  // and its text in *text.
  int Handshake(int* error, std::string* text);

  // Reads into `buffer`: bytes read (> 0), or 0 or less with the error code
  // in *error (kWantRead / kWantWrite: nothing to read yet).
  int Read(uint8_t* buffer, int size, int* error, std::string* text);
  // Decrypted bytes waiting inside the session.
  int Pending();

  // Writes all `len` bytes, waiting for the socket as the session asks,
  // until done or `stop` is set. `len`, or 0 or less with the error code in
  // *error and its text in *text.
  int Write(const uint8_t* data, int len, const std::atomic<bool>& stop, int* error,
            std::string* text);

  // The certificate check's result text when it failed, else empty.
  std::string VerifyErrorText();

  int fd() const { return fd_; }

 protected:
  // Logs "TLS close", shuts the session down and frees it.
  ~CTlsConn() override;

 private:
  std::mutex mutex_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// The root certificates (PEM) that the engine's TLS and QUIC connections
// trust: the SDK's own, or those a test set.
std::string TrustedRootsPem();

// Makes the engine's TLS and QUIC connections created from now on trust the
// root certificates `pem` instead of the SDK's; empty restores the SDK's.
// The tests bring their test CA in this way.
void OverrideTrustedRoots(const std::string& pem);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_TLS_CONN_H_
