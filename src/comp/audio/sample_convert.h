// Channel-layout and sample-type conversions between the engine's 16-bit PCM
// and device buffers, and the application volume curve.
//
// Device sample types: 0 signed 8-bit, 1 signed 16-bit, 2 32-bit float,
// 3 signed 32-bit (1, 2, 4, 4 bytes). Counts are samples per channel unless
// said otherwise; capacities are in bytes unless said otherwise. A capacity
// shortfall gives -1 (or null) and writes nothing.
//
// Thread rule: plain functions without state; any thread.
#ifndef VEXO_COMP_AUDIO_SAMPLE_CONVERT_H_
#define VEXO_COMP_AUDIO_SAMPLE_CONVERT_H_

#include <cstdint>

namespace AVE {

enum DeviceSampleType : int {
  kDeviceS8 = 0,
  kDeviceS16 = 1,
  kDeviceF32 = 2,
  kDeviceS32 = 3,
};

// Bytes per sample of a device type; 0 for an unknown type.
int DeviceSampleBytes(int type);

// (L + R) >> 1 per stereo frame; *dst_bytes in: capacity, out: bytes/2.
// May work in place.
int DownmixStereoToMono(const int16_t* src, int bytes, int16_t* dst, int* dst_bytes);
// Each sample to both channels, from the end (may work in place);
// *dst_bytes becomes 2 x bytes.
int UpmixMonoToStereo(const int16_t* src, int bytes, int16_t* dst, int* dst_bytes);
// Interleaved stereo to two channel blocks of n samples; mono gives src back.
// `capacity` in samples; null when it is below n x channels.
int16_t* DeinterleaveStereo(int16_t* src, int n, int channels, int16_t* dst, int capacity);
// Two channel blocks to interleaved stereo; mono gives src back.
int16_t* InterleaveStereo(int16_t* src, int n, int channels, int16_t* dst, int capacity);
// Channel blocks to interleaved stereo in place (through a scratch of 1920
// samples); nothing for mono. -1 when n x channels > 1920.
int InterleaveStereoInPlace(int16_t* buffer, int n, int channels);
// (block 1 + block 2) >> 1 into n mono samples; `capacity` in samples.
int DownmixPlanarStereoToMono(const int16_t* src, int n, int16_t* dst, int capacity);

// 16-bit mono (each sample as left and right) or interleaved stereo to device
// frames of `device_channels` in the device type; the speaker layouts put
// silence on centre and low-frequency channels, and 7 or more than 8
// channels get no frames written. -1 when capacity < n x bytes x channels.
int ConvertMonoToDevice(const int16_t* src, int n, int device_channels, int device_type,
                        uint8_t* dst, int capacity);
int ConvertStereoToDevice(const int16_t* src, int n, int device_channels, int device_type,
                          uint8_t* dst, int capacity);

// n device frames to 16-bit mono: channel `channel_index`, or with -1 the
// average of channels 0 and 1 (a one-channel device is copied). f32 is
// scaled by 32767 and clamped, s32 gives its high half, s8 moves up 8 bits.
// An unknown device type writes nothing and gives 0; -1 when capacity <
// 2 x n.
int ConvertToS16(const uint8_t* src, int n, int device_channels, int device_type, int16_t* dst,
                 int capacity, int channel_index);
// n device frames to interleaved 16-bit stereo from channels 0 and 1 (a mono
// device feeds both). -1 when capacity < 4 x n.
int ConvertToStereoS16(const uint8_t* src, int n, int device_channels, int device_type,
                       int16_t* dst, int capacity);

// Clamps *volume to 0-200 and returns its gain in Q13 (8191 is unity):
// 100 gives 8191, 200 gives 32608, 0 gives 0.
int VolumeToGainQ13(int* volume);

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_SAMPLE_CONVERT_H_
