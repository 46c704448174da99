// A stream's send buffer: bytes handed to the transport in order across
// chunks, and released only once acknowledged (the transport retransmits
// from this memory until then).
#include <gtest/gtest.h>

#include <string>

#include "libquic_cli/quic_vexo_client_stream.h"

namespace quic {
namespace {

std::string Unsent(const QuicVexoClientStream& stream) {
  StreamDataSpan spans[8];
  const size_t count = stream.GatherUnsent(spans, 8);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out.append(reinterpret_cast<const char*>(spans[i].data), spans[i].length);
  }
  return out;
}

TEST(StreamBufferTest, SendsInOrderAcrossChunks) {
  QuicVexoClientStream stream(4, true);
  stream.AppendToSend("abc");
  stream.AppendToSend("");  // nothing
  stream.AppendToSend("defg");
  EXPECT_TRUE(stream.HasUnsent());
  EXPECT_EQ(Unsent(stream), "abcdefg");
  stream.MarkSent(2);
  EXPECT_EQ(Unsent(stream), "cdefg");
  stream.MarkSent(3);  // ends inside the second chunk
  EXPECT_EQ(Unsent(stream), "fg");
  stream.MarkSent(2);
  EXPECT_FALSE(stream.HasUnsent());
  EXPECT_EQ(stream.bytes_written(), 7u);
  EXPECT_EQ(stream.bytes_buffered(), 7u);
}

TEST(StreamBufferTest, AcknowledgedChunksAreReleasedUnsentOnesKept) {
  QuicVexoClientStream stream(4, true);
  stream.AppendToSend("abc");
  stream.AppendToSend("def");
  stream.AppendToSend("ghi");
  stream.MarkSent(6);
  stream.OnAcked(0, 2);  // inside the first chunk: nothing released yet
  EXPECT_EQ(stream.bytes_buffered(), 7u);
  stream.OnAcked(2, 4);  // first two chunks acknowledged
  EXPECT_EQ(stream.bytes_buffered(), 3u);
  // The unsent chunk stays in place and in order.
  EXPECT_EQ(Unsent(stream), "ghi");
  stream.AppendToSend("jk");
  EXPECT_EQ(Unsent(stream), "ghijk");
}

TEST(StreamBufferTest, StopSendingDropsUnsentBytes) {
  QuicVexoClientStream stream(8, true);
  stream.AppendToSend("abc");
  stream.MarkSent(2);
  stream.StopSending();
  EXPECT_FALSE(stream.HasUnsent());
  EXPECT_TRUE(stream.write_shut());
  EXPECT_EQ(Unsent(stream), "");           // nothing more is offered
  EXPECT_EQ(stream.bytes_written(), 2u);   // what really went out
  EXPECT_EQ(stream.bytes_buffered(), 3u);  // memory stays until destroyed
  stream.AppendToSend("more");
  EXPECT_FALSE(stream.HasUnsent());
}

TEST(StreamBufferTest, ReceivedBytesAreConsumedFromTheFront) {
  QuicVexoClientStream stream(3, false);
  const uint8_t data[] = {'x', 'y', 'z'};
  stream.AppendReceived(data, 3);
  stream.ConsumeReceived(2);
  EXPECT_EQ(stream.received(), "z");
  EXPECT_FALSE(stream.local());
}

}  // namespace
}  // namespace quic
