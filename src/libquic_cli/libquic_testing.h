/* Test-only switches of the QUIC client library. Production code never calls
 * these. */
#ifndef LIBQUIC_CLI_LIBQUIC_TESTING_H_
#define LIBQUIC_CLI_LIBQUIC_TESTING_H_

#include "libquic_cli/libquic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Turns verification of the server's certificate and host name off (0) or
 * back on (nonzero) for the context's next connection. Call before
 * quic_connect. 0, or -1 for a null context. */
int32_t quic_ctx_set_verify_peer_for_testing(quic_context* ctx, int32_t verify);

#ifdef __cplusplus
}
#endif

#endif /* LIBQUIC_CLI_LIBQUIC_TESTING_H_ */
