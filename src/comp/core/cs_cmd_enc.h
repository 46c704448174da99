// AVE::CS::ICmdEnc: a control command ready to be written. The command
// sender (cs_cmd_sender.h) hands each encoder a 1200-byte buffer; the
// encoders themselves live in comp/lib_format/cmd_encoders.h.
#ifndef VEXO_COMP_CORE_CS_CMD_ENC_H_
#define VEXO_COMP_CORE_CS_CMD_ENC_H_

#include <cstdint>

namespace AVE {
namespace CS {

class ICmdEnc {
 public:
  virtual ~ICmdEnc() = default;
  // Writes the whole packet (head and payload) into `buffer`. Returns the
  // number of bytes written, or -1 when they do not fit in `capacity` (the
  // buffer's contents are then undefined). Never allocates.
  virtual int Encode(uint8_t* buffer, int capacity) = 0;
};

}  // namespace CS
}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_CMD_ENC_H_
