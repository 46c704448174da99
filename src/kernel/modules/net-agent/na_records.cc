/*
 * Maps each AgentState value to its enumerator's name for logging; any value outside the eight
 * states falls through the switch to the fallback text.
 */
#include "kernel/modules/net-agent/na_records.h"

const char* GetAgentStateName(int32_t state) {
  switch (state) {
    case AgentUnInit:
      return "AgentUnInit";
    case AgentInit:
      return "AgentInit";
    case AgentDispatching:
      return "AgentDispatching";
    case AgentDispatchFailed:
      return "AgentDispatchFailed";
    case AgentDispatchSucceed:
      return "AgentDispatchSucceed";
    case AgentConnecting:
      return "AgentConnecting";
    case AgentConnected:
      return "AgentConnected";
    case AgentDisconnected:
      return "AgentDisconnected";
  }
  return "unkown";
}
