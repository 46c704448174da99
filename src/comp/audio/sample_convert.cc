/*
 * Converts 16-bit PCM to and from device sample formats: signed 8-bit, 16-bit, 32-bit float, and
 * signed 32-bit. It also provides stereo/mono re-layout helpers and a volume-to-gain curve. On
 * output, ToDevice spreads each 16-bit frame over the device channels using the Layout map and
 * writes each sample with PutDevice. On input, GetDevice and AverageDevice read device samples
 * back as 16 bits. Units differ per function: n counts frames, device capacities and the
 * *dst_bytes values are bytes, and the planar helpers count samples.
 */
#include "comp/audio/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace AVE {

namespace {

constexpr int kInPlaceScratch = 1920;

// Writes a 16-bit value as one device sample at `out`.
void PutDevice(int16_t s, int type, uint8_t* out) {
  switch (type) {
    case kDeviceS8:
      // Keeps only the high byte; the S8 reader multiplies by 256 to undo this.
      out[0] = static_cast<uint8_t>(static_cast<int8_t>(s >> 8));
      break;
    case kDeviceS16:
      std::memcpy(out, &s, 2);
      break;
    case kDeviceF32: {
      const float v = static_cast<float>(s) * (1.0f / 32768.0f);
      std::memcpy(out, &v, 4);
      break;
    }
    case kDeviceS32: {
      // The shift goes through uint32_t so that negative samples move into the top 16 bits without
      // a signed shift.
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(s)) << 16);
      std::memcpy(out, &v, 4);
      break;
    }
    default:
      break;
  }
}

int16_t ClampFloat(double v) {
  v = std::clamp(v, -32767.0, 32767.0);
  // Clamping to ±32767 means a float input never yields -32768.
  return static_cast<int16_t>(v);  // truncates towards zero
}

// One device sample as 16 bits.
int16_t GetDevice(const uint8_t* in, int type) {
  switch (type) {
    case kDeviceS8:
      return static_cast<int16_t>(static_cast<int8_t>(in[0]) * 256);
    case kDeviceS16: {
      int16_t v;
      std::memcpy(&v, in, 2);
      return v;
    }
    case kDeviceF32: {
      float v;
      std::memcpy(&v, in, 4);
      return ClampFloat(static_cast<double>(v) * 32767.0);
    }
    case kDeviceS32: {
      int32_t v;
      std::memcpy(&v, in, 4);
      return static_cast<int16_t>(v >> 16);
    }
    default:
      return 0;
  }
}

// The average of two device samples, as 16 bits.
int16_t AverageDevice(const uint8_t* a, const uint8_t* b, int type) {
  switch (type) {
    case kDeviceS8:
      // The sum times 128 is the average scaled by 256, matching the single-sample S8 read.
      return static_cast<int16_t>((static_cast<int8_t>(a[0]) + static_cast<int8_t>(b[0])) * 128);
    case kDeviceS16:
      return static_cast<int16_t>((GetDevice(a, type) + GetDevice(b, type)) >> 1);
    case kDeviceF32: {
      float x;
      float y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      return ClampFloat((static_cast<double>(x) + y) * 16383.0);
    }
    case kDeviceS32: {
      int32_t x;
      int32_t y;
      std::memcpy(&x, a, 4);
      std::memcpy(&y, b, 4);
      // Shifting each value by 17 before adding keeps the sum inside 32 bits and gives half of
      // each top 16 bits.
      return static_cast<int16_t>((x >> 17) + (y >> 17));
    }
    default:
      return 0;
  }
}

// Where left (1), right (2) or silence (0) goes in a device frame; null for
// layouts that get no frames.
const char* Layout(int channels) {
  // For example, 6 channels map to "120012": channels 0 and 4 get left, 1 and 5 get right, 2 and 3
  // get silence. Counts of 7 or above 8 give null.
  switch (channels) {
    case 1:
      return "1";
    case 2:
      return "12";
    case 3:
      return "102";
    case 4:
      return "1212";
    case 5:
      return "12120";
    case 6:
      return "120012";
    case 8:
      return "12001212";
    default:
      return nullptr;
  }
}

int ToDevice(const int16_t* src, int n, int stride, int device_channels, int type, uint8_t* dst,
             int capacity) {
  const int bytes = DeviceSampleBytes(type);
  if (n < 0 || device_channels <= 0) return -1;
  // Capacity is checked before the layout, so a device count without a layout still returns -1 on
  // a short buffer, but 0 otherwise with nothing written.
  if (static_cast<int64_t>(n) * bytes * device_channels > capacity) return -1;
  const char* layout = Layout(device_channels);
  if (layout == nullptr || bytes == 0) return 0;
  for (int i = 0; i < n; ++i) {
    const int16_t left = src[i * stride];
    // With stride 1 this reads the same sample as left, so mono input fills both '1' and '2'
    // slots.
    const int16_t right = src[i * stride + stride - 1];
    uint8_t* frame = dst + static_cast<size_t>(i) * bytes * device_channels;
    for (int c = 0; c < device_channels; ++c) {
      const int16_t s = layout[c] == '1' ? left : layout[c] == '2' ? right : 0;
      PutDevice(s, type, frame + c * bytes);
    }
  }
  return 0;
}

}  // namespace

int DeviceSampleBytes(int type) {
  switch (type) {
    case kDeviceS8:
      return 1;
    case kDeviceS16:
      return 2;
    case kDeviceF32:
    case kDeviceS32:
      return 4;
    default:
      return 0;
  }
}

int DownmixStereoToMono(const int16_t* src, int bytes, int16_t* dst, int* dst_bytes) {
  if (dst_bytes == nullptr || *dst_bytes < bytes / 2) return -1;
  const int frames = bytes / 4;
  for (int i = 0; i < frames; ++i)
    dst[i] = static_cast<int16_t>((src[2 * i] + src[2 * i + 1]) >> 1);
  *dst_bytes = bytes / 2;
  return 0;
}

int UpmixMonoToStereo(const int16_t* src, int bytes, int16_t* dst, int* dst_bytes) {
  if (dst_bytes == nullptr || *dst_bytes < 2 * bytes) return -1;
  // Running from the last sample backwards lets dst be the same buffer as src, because each write
  // lands at or after the sample being read.
  for (int i = bytes / 2 - 1; i >= 0; --i) {
    const int16_t s = src[i];
    dst[2 * i] = s;
    dst[2 * i + 1] = s;
  }
  *dst_bytes = 2 * bytes;
  return 0;
}

int16_t* DeinterleaveStereo(int16_t* src, int n, int channels, int16_t* dst, int capacity) {
  // A non-stereo layout needs no work, so the input buffer itself is returned; null means dst is
  // too small.
  if (channels != 2) return src;
  if (capacity < n * channels) return nullptr;
  for (int i = 0; i < n; ++i) {
    dst[i] = src[2 * i];
    dst[n + i] = src[2 * i + 1];
  }
  return dst;
}

int16_t* InterleaveStereo(int16_t* src, int n, int channels, int16_t* dst, int capacity) {
  if (channels != 2) return src;
  if (capacity < n * channels) return nullptr;
  for (int i = 0; i < n; ++i) {
    dst[2 * i] = src[i];
    dst[2 * i + 1] = src[n + i];
  }
  return dst;
}

int InterleaveStereoInPlace(int16_t* buffer, int n, int channels) {
  // The size check comes first, so even a mono call above 1920 samples gets -1. For example, 960
  // stereo frames exactly fill the scratch block.
  if (n * channels > kInPlaceScratch) return -1;
  if (channels != 2) return 0;
  int16_t scratch[kInPlaceScratch];
  std::memcpy(scratch, buffer, static_cast<size_t>(n) * channels * 2);
  InterleaveStereo(scratch, n, channels, buffer, n * channels);
  return 0;
}

int DownmixPlanarStereoToMono(const int16_t* src, int n, int16_t* dst, int capacity) {
  if (capacity < n) return -1;
  for (int i = 0; i < n; ++i) dst[i] = static_cast<int16_t>((src[i] + src[n + i]) >> 1);
  return 0;
}

int ConvertMonoToDevice(const int16_t* src, int n, int device_channels, int device_type,
                        uint8_t* dst, int capacity) {
  return ToDevice(src, n, 1, device_channels, device_type, dst, capacity);
}

int ConvertStereoToDevice(const int16_t* src, int n, int device_channels, int device_type,
                          uint8_t* dst, int capacity) {
  return ToDevice(src, n, 2, device_channels, device_type, dst, capacity);
}

int ConvertToS16(const uint8_t* src, int n, int device_channels, int device_type, int16_t* dst,
                 int capacity, int channel_index) {
  if (capacity < 2 * n) return -1;
  const int bytes = DeviceSampleBytes(device_type);
  if (bytes == 0 || device_channels <= 0) return 0;
  const int frame = bytes * device_channels;
  if (device_channels == 1) {
    for (int i = 0; i < n; ++i) dst[i] = GetDevice(src + i * frame, device_type);
    return 0;
  }
  // A negative channel_index averages the first two device channels. Otherwise the given channel
  // is read, capped at the last one.
  if (channel_index < 0) {
    for (int i = 0; i < n; ++i) {
      dst[i] = AverageDevice(src + i * frame, src + i * frame + bytes, device_type);
    }
    return 0;
  }
  const int channel = std::min(channel_index, device_channels - 1);
  for (int i = 0; i < n; ++i) dst[i] = GetDevice(src + i * frame + channel * bytes, device_type);
  return 0;
}

int ConvertToStereoS16(const uint8_t* src, int n, int device_channels, int device_type,
                       int16_t* dst, int capacity) {
  if (capacity < 4 * n) return -1;
  const int bytes = DeviceSampleBytes(device_type);
  if (bytes == 0 || device_channels <= 0) return 0;
  const int frame = bytes * device_channels;
  // A mono device has an offset of 0 for the right sample, so its one channel is duplicated into
  // both output slots.
  const int right = device_channels > 1 ? bytes : 0;
  for (int i = 0; i < n; ++i) {
    dst[2 * i] = GetDevice(src + i * frame, device_type);
    dst[2 * i + 1] = GetDevice(src + i * frame + right, device_type);
  }
  return 0;
}

// Clamps *volume to 0-200 and writes it back. It then maps the volume to dB on a four-piece line,
// caps the gain at 4, and scales it so that 8191 is unity. For example, volume 100 gives 0 dB and
// 8191, 50 gives -15 dB and 1456, 20 gives -27 dB and 365, and 200 gives 12 dB and 32608.
int VolumeToGainQ13(int* volume) {
  *volume = std::clamp(*volume, 0, 200);
  if (*volume == 0) return 0;
  const double v = *volume * 0.01;
  double db;
  if (v > 1.0) {
    db = (v - 1.0) * 12.0;
  } else if (v > 0.5) {
    db = (v - 1.0) * 30.0;
  } else if (v > 0.2) {
    db = 40.0 * v - 35.0;
  } else {
    db = 65.0 * v - 40.0;
  }
  const double gain = std::min(std::pow(10.0, db / 20.0), 4.0);
  return static_cast<int>(gain * 8191.0);
}

}  // namespace AVE
