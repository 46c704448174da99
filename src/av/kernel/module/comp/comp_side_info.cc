/*
 * Routes the engine's media side data and side info through a swappable set of seams.
 * SetSideInfoSeams replaces the whole set at once, and each callback takes one snapshot of it, so
 * a single call never mixes old and new seams. A side-data message whose first big-endian word is
 * 1007 on a channel with a stream id is Base64-decoded and handed to the latency probe on the main
 * task. All other side data goes to the forwarder, and side info goes to deliver. GetCompCenter
 * supplies the centre that the probe call goes through.
 */
#include "av/kernel/module/comp/comp_side_info.h"

#include <memory>
#include <mutex>

#include "av/kernel/module/comp/comp_components.h"
#include "base/comp/comp_center.h"
#include "base/comp/comp_seams.h"
#include "base/file/crypto_util.h"
#include "base/strings/stream.h"
#include "base/strings/strutf8.h"

namespace VEXO {
namespace {

std::mutex g_seams_lock;
// Starts as a set of empty functions, so callbacks that arrive before SetSideInfoSeams find no
// stream id and no forwarder, and they do nothing.
std::shared_ptr<const SideInfoSeams> g_seams = std::make_shared<SideInfoSeams>();

// Returns a copy of the pointer taken under the lock, so a caller keeps its snapshot alive even if
// SetSideInfoSeams swaps in a new set during the call.
std::shared_ptr<const SideInfoSeams> Seams() {
  std::lock_guard<std::mutex> guard(g_seams_lock);
  return g_seams;
}

// Reads four bytes as a big-endian word; for example 00 00 03 EF gives 3*256+239 = 1007.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void SetSideInfoSeams(SideInfoSeams seams) {
  // The new set is built before the lock is taken, so the lock covers only the swap.
  auto next = std::make_shared<const SideInfoSeams>(std::move(seams));
  std::lock_guard<std::mutex> guard(g_seams_lock);
  g_seams = std::move(next);
}

void OnEngineMediaSideData(int channel, const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return;
  auto s = Seams();
  std::string stream_id = s->play_stream_id ? s->play_stream_id(channel) : std::string();
  if (length < 4) return;  // no room for the message word
  if (!stream_id.empty() && Be32(data) == 1007) {
    vexo::stream decoded;
    if (length > 4) {
      // A length of 0 would mean "up to a NUL": only built with bytes to take.
      vexo::strutf8 text(reinterpret_cast<const char*>(data + 4), length - 4);
      Base64Decode(decoded, text);
    }
    // When length is exactly 4 nothing was decoded, so decoded is empty and the message is dropped
    // here.
    if (decoded.length() < 4 || Be32(reinterpret_cast<const uint8_t*>(decoded.data())) != 1) {
      return;
    }
    std::string message(decoded.data(), decoded.length());
    // stream_id and message are captured by value because the engine's buffer and these locals are
    // gone before the main task runs the call.
    CompAsyncRunOnMainTask([stream_id, message] {
      CompCenter* center = AV::GetCompCenter();
      if (center == nullptr || !center->IsInited()) return;
      center->CallWithCreation("[PEERTOPEERLATENCYPROBE::CDelayMeasuringMgr::OnRecvPublishTime]",
                               &PEERTOPEERLATENCYPROBE::CDelayMeasuringMgr::OnRecvPublishTime,
                               stream_id, message);
    });
    return;
  }
  // Reached when there is no stream id or the first word is not 1007; a 1007 message on a stream
  // always returns before this line.
  if (s->forwarder) s->forwarder(channel, data, length);
}

void OnEngineMediaSideInfo(int channel, const uint8_t* data, int length) {
  auto s = Seams();
  std::string stream_id = s->play_stream_id ? s->play_stream_id(channel) : std::string();
  // Nothing is delivered when the channel has no stream id; length is passed on unchecked.
  if (!stream_id.empty() && s->deliver) s->deliver(stream_id, data, length);
}

namespace AV {
CompCenter* GetCompCenter() {
  // Stands in for the media kit API object's member until that object exists.
  static CompCenter* center = new CompCenter();
  return center;
}
}  // namespace AV

}  // namespace VEXO
