// The engine's process-wide state, shared by every engine of the process:
// the external-capture settings of the publish channels and the two factory
// tables (media capture, video filter), one slot per publish channel.
//
// Thread rule: any thread; one process-wide lock guards it all.
#ifndef VEXO_COMP_CORE_ENGINE_ENGINE_PROCESS_H_
#define VEXO_COMP_CORE_ENGINE_ENGINE_PROCESS_H_

#include "comp/core/engine/engine.h"

namespace AVE {

struct ProcessCaptureSettings {
  // Publish channel 0 captures from the external device.
  bool external_main = false;
  // The source of publish channel 1 (-1 none).
  int aux_source = -1;
};

ProcessCaptureSettings GetProcessCaptureSettings();
// Back to the values after an engine's destroy step (false, -1).
void ResetProcessCaptureSettings();

// True when a media capture factory is registered for the channel.
bool HasMediaCaptureFactory(int channel);
// Grows the existing factory tables to `count` slots when they are shorter,
// logging every slot of each grown table. Run by the create step.
void GrowFactoryTables(unsigned count);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_ENGINE_ENGINE_PROCESS_H_
