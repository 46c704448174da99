/*
 * Echo-canceller entry points that keep only the creation type and the post-process value: Init
 * reports failure for any arguments, far-end input is ignored, and Process copies the near-end
 * planes out unchanged.
 */
#include "comp/dsp/aec.h"

#include <cstring>
#include <new>

namespace AVE {

struct AecInstance {
  int delay_estimator_type = 0;
  int post_process = 0;
  bool initialised = false;
};

AecInstance* Aec_Create(int delay_estimator_type) {
  auto* aec = new (std::nothrow) AecInstance;
  if (aec != nullptr) aec->delay_estimator_type = delay_estimator_type;
  return aec;
}

int Aec_Init(AecInstance* aec, int, int, int, int) {
  if (aec != nullptr) aec->initialised = false;
  // Returns -1 whatever the rates and channels, and leaves the instance uninitialised.
  return -1;
}

int Aec_SetPostProcessParam(AecInstance* aec, int value) {
  if (aec == nullptr) return -1;
  aec->post_process = value;
  return 0;
}

int Aec_FeedFarEnd(AecInstance*, const int16_t*, int) { return 0; }

int Aec_Process(AecInstance*, const int16_t* const* near_planes, int samples_per_channel,
                int channels, int16_t* out, int* out_length, int, int) {
  if (out_length == nullptr || near_planes == nullptr) return -1;
  const int total = samples_per_channel * channels;
  // Capacity is checked before any copy: 160 samples over 2 channels need *out_length of at least
  // 320, and plane c lands at c * samples_per_channel.
  if (*out_length < total) return -1;
  for (int c = 0; c < channels; ++c) {
    std::memcpy(out + c * samples_per_channel, near_planes[c],
                static_cast<size_t>(samples_per_channel) * 2);
  }
  *out_length = total;
  return 0;
}

void Aec_Free(AecInstance* aec) { delete aec; }

}  // namespace AVE
