// The packet writer on a datagram socket whose peer does not read (a Unix
// datagram pair, which blocks where loopback UDP would drop): BLOCKED with
// one write-readiness wait, the writable notification once the peer reads,
// and send errors.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libquic_cli/common/event_loop.h"
#include "libquic_cli/quic_vexo_packet_writer.h"
#include "quic_test_util.h"

namespace quic {
namespace {

using quic_test::LogCapture;

class PacketWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Install();
    EnsureLibeventSetUp();
    base_ = event_base_new();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    event_base_free(base_);
  }

  event_base* base_ = nullptr;
  int fds_[2] = {-1, -1};
};

TEST_F(PacketWriterTest, BlocksOnceAndResumesWhenWritable) {
  int writable = 0;
  QuicVexoPacketWriter writer(fds_[0], base_, [&] { ++writable; });
  writer.set_connection_id(77);
  const uint8_t packet[1200] = {};
  WriteResult result{WriteStatus::kOk, 0};
  int sent = 0;
  while (sent < 100000 &&
         (result = writer.WritePacket(packet, sizeof(packet))).status == WriteStatus::kOk) {
    EXPECT_EQ(result.bytes_or_error, 1200);
    ++sent;
  }
  ASSERT_EQ(result.status, WriteStatus::kBlocked);
  EXPECT_EQ(result.bytes_or_error, -1);
  EXPECT_TRUE(writer.IsWriteBlocked());
  // A second attempt while blocked is blocked too.
  EXPECT_EQ(writer.WritePacket(packet, sizeof(packet)).status, WriteStatus::kBlocked);
  EXPECT_GE(LogCapture::Get().Find("writer -- send blocked, cid: 77"), 0);
  EXPECT_EQ(writer.packet_count(), sent + 2);

  // Nothing happens until the peer reads.
  event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(writable, 0);
  uint8_t buffer[2048];
  while (recv(fds_[1], buffer, sizeof(buffer), 0) > 0) {
  }
  event_base_loop(base_, EVLOOP_ONCE);
  EXPECT_EQ(writable, 1);
  EXPECT_FALSE(writer.IsWriteBlocked());
  EXPECT_EQ(writer.WritePacket(packet, sizeof(packet)).status, WriteStatus::kOk);
}

TEST_F(PacketWriterTest, SendErrorIsReported) {
  QuicVexoPacketWriter writer(fds_[0], base_, [] {});
  writer.set_connection_id(5);
  close(fds_[1]);
  fds_[1] = -1;
  const uint8_t packet[10] = {};
  const WriteResult result = writer.WritePacket(packet, sizeof(packet));
  EXPECT_EQ(result.status, WriteStatus::kError);
  EXPECT_EQ(result.bytes_or_error, ECONNREFUSED);
  EXPECT_GE(LogCapture::Get().Find("[ERROR] writer -- send err: ECONNREFUSED (" +
                                   std::to_string(ECONNREFUSED) + "), len: 10cid: 5"),
            0);
  EXPECT_GE(LogCapture::Get().Find("writer -- packets: 1, total bytes: 10"), 0);
}

}  // namespace
}  // namespace quic
