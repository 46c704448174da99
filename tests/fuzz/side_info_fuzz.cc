// The routing of the engine's media side data on any bytes and channel:
// latency-probe messages (1007 with Base64 inside) go to the main task only
// when they decode to a message that starts with word 1, everything else long
// enough goes to the forwarder untouched, and nothing is read past the data.
//
// Input: [channel byte][which callback byte][data...], the data copied into
// a block of exactly its size.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "av/kernel/module/comp/comp_side_info.h"
#include "base/comp/comp_seams.h"
#include "base/file/crypto_util.h"
#include "base/strings/stream.h"
#include "base/strings/strutf8.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Seen {
  int forwarded = 0;
  std::string forwarded_bytes;
  int delivered = 0;
  int posted = 0;
};

Seen& Record() {
  static Seen seen;
  return seen;
}

void Install() {
  static bool done = [] {
    VEXO::SideInfoSeams seams;
    // Channels 0 and 1 play streams; others play nothing.
    seams.play_stream_id = [](int channel) {
      return channel < 2 ? "s" + std::to_string(channel) : "";
    };
    seams.forwarder = [](int, const uint8_t* data, int length) {
      ++Record().forwarded;
      Record().forwarded_bytes.assign(reinterpret_cast<const char*>(data),
                                      static_cast<size_t>(length));
    };
    seams.deliver = [](const std::string&, const uint8_t*, int) { ++Record().delivered; };
    VEXO::SetSideInfoSeams(std::move(seams));
    VEXO::CompSeams comp;
    // Main-task work runs at once, here.
    comp.async_run_on_main = [](std::function<void()> fn) {
      ++Record().posted;
      fn();
    };
    comp.dispatch_on_main = [](std::function<void()> fn) { fn(); };
    VEXO::SetCompSeams(std::move(comp));
    return true;
  }();
  (void)done;
}

uint32_t Be32(const std::string& s) {
  auto b = [&s](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Install();
  fuzz::Reader in(data, size);
  const int channel = in.Byte() % 4;
  const bool side_info = in.Bool();
  const std::string bytes = in.Rest();
  std::vector<uint8_t> block(bytes.begin(), bytes.end());
  const uint8_t* p = block.empty() ? nullptr : block.data();
  const int length = static_cast<int>(block.size());
  Record() = Seen();

  if (side_info) {
    VEXO::OnEngineMediaSideInfo(channel, p, length);
    FUZZ_CHECK(Record().delivered == (channel < 2 ? 1 : 0), "side info reaches played streams");
    return 0;
  }
  VEXO::OnEngineMediaSideData(channel, p, length);
  const bool probe = length >= 4 && channel < 2 && Be32(bytes) == 1007;
  if (length < 4 || probe) {
    FUZZ_CHECK(Record().forwarded == 0, "short data and probe messages are not forwarded");
  } else {
    FUZZ_CHECK(Record().forwarded == 1 && Record().forwarded_bytes == bytes,
               "other data forwarded as it is");
  }
  if (probe) {
    vexo::stream decoded;
    Base64Decode(decoded, vexo::strutf8(bytes.data() + 4, static_cast<int>(bytes.size() - 4)));
    bool to_probe = length > 4 && decoded.length() >= 4 &&
                    Be32(std::string(decoded.data(), decoded.length())) == 1;
    FUZZ_CHECK(Record().posted == (to_probe ? 1 : 0), "only word-1 messages reach the probe");
  } else {
    FUZZ_CHECK(Record().posted == 0, "nothing else reaches the probe");
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  // A latency-probe message as a peer sends it: word 1007, then Base64 of a
  // message whose first word is 1 and whose rest carries a publish time.
  std::string message("\0\0\0\1\0\0\1\x8c\x2a\x3b\x4c\x5d", 12);
  vexo::strutf8 text;
  Base64Encode(text, message.data(), static_cast<int>(message.size()));
  std::string probe = std::string("\0\0\x03\xef", 4) + std::string(text.data(), text.length());
  seeds.Add(Writer().Byte(0).Byte(0).Bytes(probe));
  seeds.Add(Writer().Byte(3).Byte(0).Bytes(probe));
  seeds.Add(Writer().Byte(1).Byte(0).Bytes(std::string("\0\0\0\x05payload", 11)));
  seeds.Add(Writer().Byte(1).Byte(1).Bytes("side info text"));
}
