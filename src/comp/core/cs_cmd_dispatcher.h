// AVE::CCSCmdDispatcher: maps control command numbers to their handlers (up
// to 18). A handler gets (context, packet bytes, length) and answers a result
// record; the command receiver (cs_cmd_receiver.h) dispatches through it.
//
// Threads: Register runs while the connection is set up (before the
// transport starts); Dispatch on the transport's receive thread.
#ifndef VEXO_COMP_CORE_CS_CMD_DISPATCHER_H_
#define VEXO_COMP_CORE_CS_CMD_DISPATCHER_H_

#include <cstdint>

#include "comp/core/engine_callback.h"

namespace AVE {

enum CSDispatchCode {
  kDispatchHandled = 0,
  kDispatchRefused = 500,
  kDispatchNoHandler = 501,
};

struct CSCmdResult {
  int code = kDispatchHandled;
  int value = 0;
};

// (context, packet bytes, length) -> result.
using CSCmdRequestHandler = CallbackOf<CSCmdResult, const uint8_t*, int>;

class CCSCmdDispatcher {
 public:
  static constexpr int kMaxHandlers = 18;

  // Installs `handler` for `command`, replacing an earlier one (the last
  // entry takes the old one's place). 0; -1 when 18 other commands are
  // already registered.
  int Register(uint32_t command, CSCmdRequestHandler handler);

  // Hands the packet (at least 24 bytes) to the handler of the command in
  // bytes 13-15. Without one logs "un-handled command" and answers 501; a
  // packet too short to carry a command answers 500.
  CSCmdResult Dispatch(const uint8_t* packet, int length);

  int Count() const { return count_; }

  // The receiver's dispatcher callback: context is the dispatcher.
  static CSCmdResult DispatchTo(void* dispatcher, const uint8_t* packet, int length) {
    return static_cast<CCSCmdDispatcher*>(dispatcher)->Dispatch(packet, length);
  }

 private:
  struct Entry {
    int command;
    CSCmdRequestHandler handler;
  };
  Entry entries_[kMaxHandlers] = {};
  int count_ = 0;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_CMD_DISPATCHER_H_
