/*
 * A fixed table of up to 18 command-to-handler pairs, searched linearly. Register fills it during
 * setup, and Dispatch reads it on the receive thread.
 */
#include "comp/core/cs_cmd_dispatcher.h"

#include "comp/core/cs_cmd_header.h"
#include "comp/core/cs_wire.h"
#include "comp/core/engine_log.h"

namespace AVE {

int CCSCmdDispatcher::Register(uint32_t command, CSCmdRequestHandler handler) {
  for (int i = 0; i < count_; ++i) {
    if (entries_[i].command == static_cast<int>(command)) {
      // Removal moves the last entry into the freed slot, so order is not kept. Replacing A in A,
      // B, C leaves C, B, and A is then appended.
      entries_[i] = entries_[count_ - 1];
      --count_;
      break;
    }
  }
  // Replacing an existing command never hits this limit, because its old entry was removed first.
  if (count_ >= kMaxHandlers) {
    LogPrint("[ERROR] cs-cmd-disp: too many handlers [%d]\n", static_cast<int>(command));
    return -1;
  }
  entries_[count_++] = Entry{static_cast<int>(command), handler};
  return 0;
}

CSCmdResult CCSCmdDispatcher::Dispatch(const uint8_t* packet, int length) {
  if (packet == nullptr || length < kCmdHeadSize) return CSCmdResult{kDispatchRefused, 0};
  const int command = static_cast<int>(wire::GetU24(packet + kCmdNumberOffset));
  for (int i = 0; i < count_; ++i) {
    // Register keeps commands unique, so at most one entry matches.
    if (entries_[i].command == command) return entries_[i].handler.Call(packet, length);
  }
  LogPrint("[WARNING] cs-cmd-disp: un-handled command [%d]\n", command);
  return CSCmdResult{kDispatchNoHandler, 0};
}

}  // namespace AVE
