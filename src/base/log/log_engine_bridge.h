// The media engine's log sink. The engine formats each of its log lines into
// a 2048-byte buffer and hands it, with its own level, to the installed
// callback; the AV API object installs OnEngineLog (log_setup.h) at start-up.
// Any thread may call these; the callback runs on the engine's logging thread.
#ifndef VEXO_BASE_LOG_LOG_ENGINE_BRIDGE_H_
#define VEXO_BASE_LOG_LOG_ENGINE_BRIDGE_H_

namespace AVE {

using LogCallback = void (*)(int level, const char* text);

// Installs the engine's log sink; null removes it.
void SetLogCallback(LogCallback callback);

// The engine's log writer: formats printf-style into 2048 bytes (longer
// lines are cut) and calls the installed callback; nothing when none is set.
void EngineLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace AVE

#endif  // VEXO_BASE_LOG_LOG_ENGINE_BRIDGE_H_
