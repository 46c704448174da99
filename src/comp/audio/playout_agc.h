// CPlayoutAgc: the automatic gain control of playout levels (10 ms frames).
// This build has no gain control yet: Init refuses every rate, so callers
// keep their own fixed gain.
//
// Thread rule: one user thread at a time.
#ifndef VEXO_COMP_AUDIO_PLAYOUT_AGC_H_
#define VEXO_COMP_AUDIO_PLAYOUT_AGC_H_

#include <cstdint>

namespace AVE {

class CPlayoutAgc {
 public:
  struct Config {
    int16_t target_level_dbfs = 3;
    int16_t compression_gain_db = 9;
    uint8_t limiter_enable = 1;
    uint8_t field_a = 0;
    uint16_t field_b = 0;
  };

  // 0 when the rate is taken; -1 here.
  int Init(int rate) {
    (void)rate;
    return -1;
  }
  Config GetConfig() const { return config_; }
  int SetConfig(const Config& config) {
    config_ = config;
    return 0;
  }
  // Channel planes in place; -1 when not initialised.
  int Process(int16_t* const* planes, int samples_per_channel, int channels) {
    (void)planes;
    (void)samples_per_channel;
    (void)channels;
    return -1;
  }

 private:
  Config config_;
};

}  // namespace AVE

#endif  // VEXO_COMP_AUDIO_PLAYOUT_AGC_H_
