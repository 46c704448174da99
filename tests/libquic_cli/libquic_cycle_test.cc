// 100 full lifetimes of a context against one server: init, create,
// connect, stream, send, close, destroy. Run under AddressSanitizer (leaks)
// and ThreadSanitizer (races); no callback may arrive after the close.
#include <gtest/gtest.h>

#include "libquic_cli/libquic.h"
#include "quic_test_util.h"

namespace quic_test {
namespace {

TEST(CycleTest, HundredLifetimes) {
  LogCapture::Install(1);  // warnings and worse only
  auto server = StartServer();
  const std::string payload = Pattern(4096, 11);
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(quic_init(), 0);
    auto client = std::make_unique<RecordingClient>();
    ASSERT_NE(client->ctx(), nullptr);
    ASSERT_EQ(client->Connect(server->port()), 0);
    ASSERT_TRUE(client->WaitForEvent(QUIC_CONN_CONNECTED));
    uint32_t id = 0;
    ASSERT_EQ(quic_stream_create(client->ctx(), &id), 0);
    ASSERT_EQ(quic_stream_send(client->ctx(), id, reinterpret_cast<const uint8_t*>(payload.data()),
                               static_cast<int32_t>(payload.size())),
              0);
    switch (cycle % 3) {
      case 0:  // close after the echo
        ASSERT_TRUE(client->WaitForBytes(id, payload.size()));
        EXPECT_EQ(client->Close(), 0);
        break;
      case 1:  // close with bytes still in flight
        EXPECT_EQ(client->Close(), 0);
        break;
      default:  // destroy an open context
        break;
    }
    client->Destroy();
    EXPECT_FALSE(client->callback_after_close());
    EXPECT_FALSE(client->callback_off_worker());
    quic_uninit();
  }
}

}  // namespace
}  // namespace quic_test
