// The SDK's shared library. The exported API of the room, audio-room and AV
// kit layers joins this target as those layers are built; until then it
// carries every library under src/ and exports the version text.
#include "vexo/vexo_av.h"

namespace VEXO {
namespace AV {

const char* GetSDKVersion() { return VEXO_SDK_VERSION; }

}  // namespace AV
}  // namespace VEXO
