// The components of the centre's slots, as the centre sees them: a default
// constructor and the four ComponentBase operations. Each module replaces its
// class here with the real one when it is built; until then the class does
// nothing.
#ifndef VEXO_AV_KERNEL_MODULE_COMP_COMP_COMPONENTS_H_
#define VEXO_AV_KERNEL_MODULE_COMP_COMP_COMPONENTS_H_

#include <string>

#include "base/comp/comp_center.h"

#define VEXO_COMPONENT_SLOT(ns, cls, index)    \
  namespace ns {                               \
  class cls : public ::VEXO::ComponentBase {}; \
  }                                            \
  template <>                                  \
  struct CompSlot<ns::cls> {                   \
    static constexpr int kIndex = index;       \
  };

namespace VEXO {

VEXO_COMPONENT_SLOT(SOUNDLEVEL, SoundLevelMonitor, 0)
VEXO_COMPONENT_SLOT(MEDIA_RECORDER, MediaRecorder, 1)
VEXO_COMPONENT_SLOT(AV, ExternalAudioDeviceMgr, 2)
VEXO_COMPONENT_SLOT(MEDIAPLAYER, MediaPlayerManager, 3)
VEXO_COMPONENT_SLOT(AUDIORECORDER, PlayAudioRecorder, 5)
VEXO_COMPONENT_SLOT(SPECTRUM, FrequencySpectrumMonitor, 6)
VEXO_COMPONENT_SLOT(AUDIOPLAYER, VexoAudioPlayerMgr, 7)
VEXO_COMPONENT_SLOT(NETWORKPROBE, CNetWorkProbeMgr, 8)
VEXO_COMPONENT_SLOT(NETWORKTRACE, CNetworkTraceMgr, 9)
VEXO_COMPONENT_SLOT(AUTOMIXSTREAM, CAutoMixStream, 10)
VEXO_COMPONENT_SLOT(AUDIO_OBSERVER, AudioObserver, 12)
VEXO_COMPONENT_SLOT(NETWORKTIME, NetworkTimeMgr, 13)

namespace PEERTOPEERLATENCYPROBE {
class CDelayMeasuringMgr : public ::VEXO::ComponentBase {
 public:
  // A latency-probe publish-time message from a played stream's side data.
  virtual void OnRecvPublishTime(const std::string& stream_id, const std::string& message) {
    (void)stream_id;
    (void)message;
  }
};
}  // namespace PEERTOPEERLATENCYPROBE
template <>
struct CompSlot<PEERTOPEERLATENCYPROBE::CDelayMeasuringMgr> {
  static constexpr int kIndex = 11;
};

}  // namespace VEXO

#undef VEXO_COMPONENT_SLOT

#endif  // VEXO_AV_KERNEL_MODULE_COMP_COMP_COMPONENTS_H_
