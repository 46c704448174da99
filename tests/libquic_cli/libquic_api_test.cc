// The flat interface without a server: null contexts, configuration log
// lines, callback installation, error names, version texts and the error
// mapping from IETF QUIC codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libquic_cli/libquic.h"
#include "libquic_cli/quic_error_codes.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

// Fixture for the tests that run on a context; its log capture lets each test search the library's
// log text for expected lines.
class ApiTest : public ::testing::Test {
 protected:
  // Installs the capture before every test, so Find sees only lines logged after it.
  void SetUp() override { LogCapture::Install(); }
};

// Every entry point given a null context must return -1 and log its own error line.
TEST_F(ApiTest, NullContextFailsWithItsLogLine) {
  // Pairs one call with the exact log line it must produce; the line also labels a failing
  // expectation.
  struct Row {
    std::function<int32_t()> call;
    const char* line;
  };
  uint32_t id = 0;
  const uint8_t byte = 0;
  quic_event_callbacks table{};
  // The calls get valid arguments besides the context, so only the null context can cause the
  // failure.
  const std::vector<Row> rows = {
      {[&] {
         return quic_set_event_callback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       "[ERROR] libquic -- set event callback, invalid context"},
      {[&] { return quic_set_event_callbacks(nullptr, &table, nullptr); },
       "[ERROR] libquic -- set event callbacks, invalid context"},
      {[&] { return quic_connect(nullptr, "localhost", 443, nullptr, nullptr); },
       "[ERROR] libquic -- connect, invalid context"},
      {[&] { return quic_stream_create(nullptr, &id); },
       "[ERROR] libquic -- create stream, invalid context"},
      {[&] { return quic_stream_send(nullptr, 4, &byte, 1); },
       "[ERROR] libquic -- send stream data, invalid context"},
      {[&] { return quic_stream_close(nullptr, 4); },
       "[ERROR] libquic -- close stream, invalid context"},
      {[&] { return quic_set_timeout(nullptr, 1, 2); },
       "[ERROR] libquic -- set timeout, invalid context"},
      {[&] { return quic_close(nullptr); }, "[ERROR] libquic -- close, invalid context"},
  };
  for (const Row& row : rows) {
    // Clearing before each call keeps a match from coming from an earlier row.
    LogCapture::Get().Clear();
    EXPECT_EQ(row.call(), -1) << row.line;
    EXPECT_GE(LogCapture::Get().Find(row.line), 0) << row.line;
  }
  // Destroy returns nothing, so only its log line, which names the null pointer as 0, is checked.
  quic_ctx_destroy(nullptr);
  EXPECT_GE(LogCapture::Get().Find("libquic -- destory context: 0"), 0);
}

// quic_ctx_create must log every field it is given unchanged, even an out-of-range rto_policy.
TEST_F(ApiTest, ConfigurationIsLoggedAsGiven) {
  quic_ctx_config config{};
  config.quic_crypto = 1;
  config.qsize = 2048;
  config.rsize = 4194304;
  config.hs_timeout = 10;
  config.idle_timeout = 600;
  config.rto_policy = 7;  // not a policy: logged and ignored
  config.version = 20;
  quic_context* ctx = quic_ctx_create(&config);
  ASSERT_NE(ctx, nullptr);
  // Matched as one string, so the exact wording and spacing, such as "rto policy:7" with no space,
  // are part of the check.
  EXPECT_GE(LogCapture::Get().Find("libquic -- config, tranport version: 20, qsize: 2048, rsize: "
                                   "4194304, hs timeout: 10, idle timeout: 600, rto policy:7"),
            0);
  quic_ctx_destroy(ctx);
  // The destroy line is matched only up to the pointer value, which differs on each run.
  EXPECT_GE(LogCapture::Get().Find("libquic -- destory done, context: "), 0);
}

// With no configuration the context is still created and logs no config line; Find returns a
// negative index when the text is absent.
TEST_F(ApiTest, NullConfigurationGivesDefaults) {
  quic_context* ctx = quic_ctx_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_LT(LogCapture::Get().Find("libquic -- config"), 0);
  uint32_t id = 9;
  EXPECT_EQ(quic_stream_create(ctx, &id), 1);  // never connected
  // A failed create writes 0 to the id, replacing the 9 it held.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(quic_close(ctx), 0);
  quic_ctx_destroy(ctx);
}

// Atomic because the callbacks may run on the library's thread while the test thread reads the
// counts in WaitFor.
std::atomic<int> g_first_events{0};
std::atomic<int> g_second_events{0};

void FirstOnConnEvent(quic_context*, uint64_t, int32_t, int32_t, void*) { ++g_first_events; }
void SecondOnConnEvent(quic_context*, uint64_t, int32_t, int32_t, void*) { ++g_second_events; }

// After the first table is set, the second table and the all-null single callback are both
// accepted with 0, yet only the first table's handler may see events.
TEST_F(ApiTest, CallbacksOfAnOpenContextAreKept) {
  quic_context* ctx = quic_ctx_create(nullptr);
  ASSERT_NE(ctx, nullptr);
  quic_event_callbacks first{};
  first.on_conn_event = &FirstOnConnEvent;
  quic_event_callbacks second{};
  second.on_conn_event = &SecondOnConnEvent;
  EXPECT_EQ(quic_set_event_callbacks(ctx, &first, nullptr), 0);
  EXPECT_EQ(quic_set_event_callbacks(ctx, &second, nullptr), 0);
  EXPECT_EQ(quic_set_event_callback(ctx, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

  // A port nobody listens on gives CREATED then CLOSED without a server.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Binding to port 0 makes the system pick a free loopback port; reading it back and closing the
  // socket leaves a port with no listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  ASSERT_EQ(quic_connect(ctx, "localhost", ntohs(addr.sin_port), nullptr, "127.0.0.1"), 0);
  // The bound only catches a hang: a loaded machine under a sanitizer takes
  // seconds to see the refusal.
  ASSERT_TRUE(QuicTestServer::WaitFor([] { return g_first_events >= 2; }, 30000));
  // The later tables never received an event, so the first one stayed installed.
  EXPECT_EQ(g_second_events, 0);
  quic_ctx_destroy(ctx);
}

// Codes with no name, including negatives and numbers past the last one, map to
// INVALID_ERROR_CODE.
TEST_F(ApiTest, ErrorNames) {
  const std::vector<std::pair<int32_t, std::string>> rows = {
      {0, "QUIC_NO_ERROR"},
      {16, "QUIC_PEER_GOING_AWAY"},
      {25, "QUIC_NETWORK_IDLE_TIMEOUT"},
      {42, "QUIC_PROOF_INVALID"},
      {51, "QUIC_PACKET_READ_ERROR"},
      {67, "QUIC_HANDSHAKE_TIMEOUT"},
      {113, "IETF_QUIC_PROTOCOL_VIOLATION"},
      {117, "QUIC_INVALID_RETIRE_CONNECTION_ID_DATA"},
      {118, "QUIC_LAST_ERROR"},
      {15, "INVALID_ERROR_CODE"},  // a retired number
      {-1, "INVALID_ERROR_CODE"},
      {500, "INVALID_ERROR_CODE"},
  };
  for (const auto& [code, name] : rows) EXPECT_EQ(quic_error_string(code), name) << code;
}

TEST_F(ApiTest, InitLogsVersionAndBuildTime) {
  EXPECT_EQ(quic_init(), 0);
  EXPECT_STREQ(quic_get_version(), "2.0.0");
  const std::string build_time = quic_get_build_time();
  ASSERT_EQ(build_time.size(), 13u) << build_time;  // yymmdd_hhmmss
  for (size_t i = 0; i < build_time.size(); ++i) {
    // Index 6 separates the date part from the time part; every other character must be a digit.
    if (i == 6) {
      EXPECT_EQ(build_time[i], '_');
    } else {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(build_time[i]))) << build_time;
    }
  }
  // The build time is read again so the expected line carries the same text the init line logged.
  EXPECT_GE(LogCapture::Get().Find(std::string("[INFO] libquic -- init, encryp: 1, version: 2.0.0, "
                                               "build time: ") +
                                   quic_get_build_time()),
            0);
  quic_uninit();
  EXPECT_GE(LogCapture::Get().Find("libquic -- uninit, version: 2.0.0"), 0);
}

// A plain test with no log capture: it checks only the two mapping functions.
TEST(ErrorMappingTest, PeerCodesInTheLibraryNumbering) {
  struct Row {
    uint64_t code;
    bool application;
    int expected;
  };
  // Transport codes from 0x100 carry a TLS alert in the low byte, and unknown transport codes
  // become QUIC_INTERNAL_ERROR. Application codes up to 117 pass through unchanged, while 118, the
  // last-error marker, and larger values become QUIC_PEER_GOING_AWAY.
  const std::vector<Row> rows = {
      {0x0, false, quic::QUIC_NO_ERROR},
      {0x1, false, quic::QUIC_INTERNAL_ERROR},
      {0x3, false, quic::QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA},
      {0x4, false, quic::QUIC_TOO_MANY_OPEN_STREAMS},
      {0x5, false, quic::QUIC_INVALID_STREAM_ID},
      {0xa, false, quic::IETF_QUIC_PROTOCOL_VIOLATION},
      {0x10, false, quic::QUIC_ERROR_MIGRATING_ADDRESS},
      {0x99, false, quic::QUIC_INTERNAL_ERROR},       // unknown transport code
      {0x100 + 48, false, quic::QUIC_PROOF_INVALID},  // TLS unknown_ca
      {0x100 + 42, false, quic::QUIC_PROOF_INVALID},  // TLS bad_certificate
      {0x100 + 120, false, quic::QUIC_CRYPTO_MESSAGE_PARAMETER_NO_OVERLAP},  // no ALPN
      {0x100 + 40, false, quic::QUIC_HANDSHAKE_FAILED},                      // handshake_failure
      {25, true, 25},
      {117, true, 117},
      {118, true, quic::QUIC_PEER_GOING_AWAY},
      {1ull << 40, true, quic::QUIC_PEER_GOING_AWAY},
  };
  for (const Row& row : rows) {
    const int mapped = row.application ? quic::QuicErrorFromApplicationCode(row.code)
                                       : quic::QuicErrorFromTransportCode(row.code);
    // The message names the kind and the code, so a failing row can be told apart from the others.
    EXPECT_EQ(mapped, row.expected)
        << (row.application ? "application " : "transport ") << row.code;
  }
}

}  // namespace
}  // namespace quic_test
