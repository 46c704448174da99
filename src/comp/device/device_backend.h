// The engine's device backend switch: one constant, consulted by the
// enumerator factory and by the device proxy's device factory. This build
// uses the sound-card backend (CDeviceImpl and CAudioDeviceEnumeratorImpl on
// the platform's audio backend); the other value names the waveform backend.
#ifndef VEXO_COMP_DEVICE_DEVICE_BACKEND_H_
#define VEXO_COMP_DEVICE_DEVICE_BACKEND_H_

namespace AVE {

enum class DeviceBackend { kSoundCard, kWaveform };

inline constexpr DeviceBackend kDeviceBackend = DeviceBackend::kSoundCard;

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_DEVICE_BACKEND_H_
