// Parameter blocks of avertp stream commands: the publish (101) and play (111)
// parameters, written on their own for the early request inside create
// session and after a command head for the commands themselves, and the
// device status block of play begin (112) and stream status (750).
// Encoders return the bytes written or -1; a refused parameter block logs
// the format's "[ASSERT_RT] ..." line first. Nothing allocates.
#ifndef VEXO_COMP_LIB_FORMAT_CMD_PARAMS_H_
#define VEXO_COMP_LIB_FORMAT_CMD_PARAMS_H_

#include <cstdint>

#include "comp/lib_format/cmd_fields.h"

namespace AVE {

// The five texts of publish and play: the first path segment of the stream
// url, an empty text, the rest of the path up to "?", the query (empty when
// none) and an empty text. Null texts are written empty.
struct CmdStreamTexts {
  const char* app = "";
  const char* reserved_1 = "";
  const char* stream = "";
  const char* query = "";
  const char* reserved_2 = "";
};

// One path entry of play: 11 bytes on the wire, 15 with value_8 when
// extra_flag is nonzero.
struct StreamPathEntry {
  uint32_t value_0 = 0;
  uint16_t value_4 = 0;
  uint16_t value_6 = 0;
  uint16_t extra_flag = 0;
  uint32_t value_8 = 0;
};

struct StreamPathInfo {
  const StreamPathEntry* entries = nullptr;  // not owned
  int count = 0;                             // 0 to 32
  uint8_t flag = 0;
  const char* description = "";
};

// Camera, microphone and speaker states (0 on, other values off or unknown)
// and a value byte for each that is on. 0xFF states mean "not told".
struct DeviceStatus {
  uint8_t camera_state = 0xFF;
  uint8_t mic_state = 0xFF;
  uint8_t camera_value = 0;
  uint8_t mic_value = 0;
  uint8_t speaker_state = 0xFF;
  uint8_t speaker_value = 0;

  bool operator==(const DeviceStatus&) const = default;
};

// Writes the pairs (1, camera_state) and (0, mic_state), then camera_value
// and mic_value for the states that are 0, speaker_state, and speaker_value
// when it is 0. False when it does not fit.
bool EncodeDeviceStatus(CmdWriter* w, const DeviceStatus& status);
// Reads the block into *status, which holds the values to keep for states
// that no pair gives. Never fails: a value byte that is missing reads 0xFF,
// a value whose state is not 0 reads 0.
void DecodeDeviceStatus(CmdReader* r, DeviceStatus* status);

class CFmtCmdPublish {
 public:
  // Five texts, option a and option b (signed; -1 when unset).
  static int EncodeParams(uint8_t* buffer, int capacity, const CmdStreamTexts& texts,
                          int8_t option_a, int8_t option_b);
  // Command head (flags 3, command 101) and the parameters.
  static int Encode(uint8_t* buffer, int capacity, const CmdStreamTexts& texts, int8_t option_a,
                    int8_t option_b);
};

class CFmtCmdPlay {
 public:
  static constexpr int kMaxPaths = 32;

  // Five texts, option_a, option_b, option_c, the path count with (when not
  // 0) the path description, flag and entries, and play_mode (1 poster
  // wanted, 2 not). `paths` may be null (count 0). More than 32 paths, or
  // anything that does not fit, gives -1.
  static int EncodeParams(uint8_t* buffer, int capacity, const CmdStreamTexts& texts,
                          int8_t option_a, uint8_t option_b, uint32_t option_c,
                          const StreamPathInfo* paths, uint8_t play_mode);
  // Command head (flags 3, command 111) and the parameters.
  static int Encode(uint8_t* buffer, int capacity, const CmdStreamTexts& texts, int8_t option_a,
                    uint8_t option_b, uint32_t option_c, const StreamPathInfo* paths,
                    uint8_t play_mode);
};

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_CMD_PARAMS_H_
