// Routing of the engine's media side-information data, and the seams through
// which it reaches the live show's stream ids and the application's
// side-information delivery. Also the media kit's component centre.
#ifndef VEXO_AV_KERNEL_MODULE_COMP_COMP_SIDE_INFO_H_
#define VEXO_AV_KERNEL_MODULE_COMP_COMP_SIDE_INFO_H_

#include <cstdint>
#include <functional>
#include <string>

namespace VEXO {

class CompCenter;

struct SideInfoSeams {
  // The stream id of the play channel, empty when none.
  std::function<std::string(int channel)> play_stream_id;
  // The side-information forwarder registered under type 0, if any.
  std::function<void(int channel, const uint8_t* data, int length)> forwarder;
  // The media kit callback centre's side-information delivery.
  std::function<void(const std::string& stream_id, const uint8_t* data, int length)> deliver;
};

// Installs the seams (any thread, before the engine calls back).
void SetSideInfoSeams(SideInfoSeams seams);

// Engine callbacks, any thread. A 1007 message (big-endian first word) on a
// played stream carries Base64 text; when it decodes to a message whose first
// word is 1, it goes to the latency probe (slot 11) on "mt"; a 1007 message
// with another first word is dropped. Other data goes to the forwarder. Data
// too short for the 4-byte word, or decoding to fewer than 4 bytes, is
// dropped without being read past its end.
void OnEngineMediaSideData(int channel, const uint8_t* data, int length);
void OnEngineMediaSideInfo(int channel, const uint8_t* data, int length);

namespace AV {
// The centre of the media kit API object.
CompCenter* GetCompCenter();
}  // namespace AV

}  // namespace VEXO

#endif  // VEXO_AV_KERNEL_MODULE_COMP_COMP_SIDE_INFO_H_
