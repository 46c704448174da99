// CModuleBase: the base of every processing unit of the engine's graph
// (device proxy, audio devices, mixer, pre-processing, encoder, aux input,
// jitter buffer, recorder, network sources and sinks, video modules,
// clocks). A module has a name, numbered inputs (each a ModulePort) and
// numbered outputs, and one lifecycle that the engine drives over its module
// list, in list order:
//   construction -> Create -> AttachContext -> wiring (GetInputPort of the
//   destination, Connect of the source) -> { Initialize, Start ... Stop,
//   Uninit } any number of times -> destruction.
// The engine ignores the results of Initialize, Start, Stop, Uninit and
// Connect; a module that cannot work logs its own error and stays passive.
//
// Thread rules: lifecycle operations run on the thread that starts and stops
// the engine; port calls run on the upstream module's thread; tick sinks on
// the ticking thread. Each derived module guards its own state; the base has
// none to guard (its name is fixed at construction).
#ifndef VEXO_COMP_CORE_MODULE_BASE_H_
#define VEXO_COMP_CORE_MODULE_BASE_H_

#include <cstdint>

#include "comp/core/engine_callback.h"

namespace AVE {

class CDataBufferImpl;
class CEngineContext;
class MediaFormat;

// A control record passed to a port's control call. Code 2 asks the receiver
// to reset its buffered state (a discontinuity); other codes belong to their
// senders (the audio devices send 9-12 for capture and render state
// changes, with the detail in `value`).
struct ModuleControl {
  int32_t code;
  int64_t value;
};

// The input port of a module: four callback pairs. A null pair does nothing
// when called, so an all-null port stands for an unconnected input.
struct ModulePort {
  // One unit of media; 0 accepted, negative refused.
  CallbackOf<int, CDataBufferImpl*> data;
  // The format of the data that follows.
  CallbackOf<int, const MediaFormat*> format;
  CallbackOf<int, const ModuleControl*> control;
  // Set by no module.
  Callback reserved;
};

class CModuleBase {
 public:
  // Copies `name`; null gives "<module>".
  explicit CModuleBase(const char* name = nullptr);
  virtual ~CModuleBase();
  CModuleBase(const CModuleBase&) = delete;
  CModuleBase& operator=(const CModuleBase&) = delete;

  // Once, when the graph is built: per-instance resources sized from the
  // engine configuration. Base: 0.
  virtual int Create();
  // Once, with the engine context: register tick sinks, look up services.
  // Base: 0.
  virtual int AttachContext(CEngineContext* context);
  // The port of an input; an input the module does not have answers the
  // all-null port. Base: the all-null port for every input.
  virtual ModulePort GetInputPort(int input);
  // Stores a copy of the peer's port for the output and returns 0; -1 for an
  // output the module does not have. Base: -1 (no outputs), nothing stored.
  virtual int Connect(int output, const ModulePort* peer);
  // At every engine start: read configuration keys, reset run state. Base: 0.
  virtual int Initialize();
  // Begin and end active work (threads, timers). Base: 0.
  virtual int Start();
  virtual int Stop();
  // At every engine stop, after Stop: release what Initialize and the run
  // made. Base: 0.
  virtual int Uninit();
  virtual const char* GetName();
  // A notification from the module's owner or from itself (event code and up
  // to two values). Base: nothing.
  virtual void OnEvent(int code, int64_t value1, int64_t value2);

 private:
  char* name_;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_MODULE_BASE_H_
