/*
 * Checks how OnEngineMediaSideData routes side data. The test installs side-info seams whose
 * stream-id lookup knows only channel 0 and whose forwarder counts calls. It also installs comp
 * seams whose main-thread runner counts posted jobs. It then feeds messages built as a four-byte
 * big-endian word followed by Base64 text, and finally restores empty seams.
 */
#include "av/kernel/module/comp/comp_side_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/comp/comp_seams.h"
#include "base/file/crypto_util.h"
#include "base/strings/strutf8.h"

namespace {

TEST(CompSideInfoTest, RoutingAndShortData) {
  struct Seen {
    int forwarded = 0, probe_jobs = 0;
    std::vector<int> lengths;
  } seen;
  VEXO::SideInfoSeams seams;
  seams.play_stream_id = [](int channel) { return channel == 0 ? "s1" : ""; };
  seams.forwarder = [&](int, const uint8_t*, int length) {
    ++seen.forwarded;
    seen.lengths.push_back(length);
  };
  VEXO::SetSideInfoSeams(seams);
  VEXO::CompSeams main_seams;
  main_seams.async_run_on_main = [&](std::function<void()>) { ++seen.probe_jobs; };
  VEXO::SetCompSeams(main_seams);

  // The Base64 payload decodes to a big-endian first word equal to `inner`, followed by "pt".
  auto message = [](uint32_t word, uint32_t inner) {
    std::string raw = {0, 0, 0, static_cast<char>(inner), 'p', 't'};
    vexo::strutf8 b64;
    Base64Encode(b64, raw.data(), static_cast<int>(raw.size()));
    std::string out = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                       static_cast<char>(word >> 8), static_cast<char>(word)};
    out.append(b64.data(), b64.length());
    return out;
  };
  auto send = [](int channel, const std::string& d) {
    VEXO::OnEngineMediaSideData(channel, reinterpret_cast<const uint8_t*>(d.data()),
                                static_cast<int>(d.size()));
  };
  send(0, message(1007, 1));  // latency probe
  EXPECT_EQ(seen.probe_jobs, 1);
  send(0, message(1007, 2));                    // 1007 with another first word: dropped
  // 0x000003EF is 1007, sent here with nothing after it.
  send(0, std::string("\x00\x00\x03\xef", 4));  // 1007 with no payload: dropped
  send(0, std::string("\x00\x00\x03\xef"
                      "AA",
                      6));  // decodes to one byte: dropped
  EXPECT_EQ(seen.probe_jobs, 1);
  EXPECT_EQ(seen.forwarded, 0);
  send(0, std::string("ab", 2));  // too short for the word: rejected
  EXPECT_EQ(seen.forwarded, 0);
  send(0, message(42, 1));    // other data: forwarded unchanged
  // Channel 1 has an empty stream id, so even a well-formed 1007 message is forwarded instead of
  // posted.
  send(1, message(1007, 1));  // no stream id: forwarded
  EXPECT_EQ(seen.forwarded, 2);
  EXPECT_EQ(seen.probe_jobs, 1);
  // Null data is ignored even with a nonzero length.
  VEXO::OnEngineMediaSideData(0, nullptr, 5);
  EXPECT_EQ(seen.forwarded, 2);
  // Resetting drops the lambdas that capture this test's locals by reference, before those locals
  // go out of scope.
  VEXO::SetSideInfoSeams(VEXO::SideInfoSeams{});
  VEXO::SetCompSeams(VEXO::CompSeams{});
}

}  // namespace
