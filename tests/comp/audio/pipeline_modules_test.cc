// The pipeline modules as the engine sees them: names, ports, and the
// settings they keep with their range rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comp/audio/audio_aux.h"
#include "comp/audio/audio_recorder.h"
#include "comp/audio/enc.h"
#include "comp/audio/jitter.h"
#include "comp/audio/mix.h"
#include "comp/audio/prep.h"
#include "comp/core/engine_context.h"

namespace AVE {
namespace {

// Checks each module's name, which inputs have data set, and which outputs accept Connect, over
// inputs -1..8 and outputs -1..3 so that out-of-range indices are covered.
TEST(PipelineModulesTest, NamesAndPorts) {
  CMix mix;
  // The mixer has one input more than its play channels: 7 gives inputs 0..7 here, and 2 gives
  // InputCount 3 below.
  mix.SetPlayChannelCount(7);
  CPrep prep;
  CEnc enc;
  CAux aux;
  CJitter jitter;
  AudioRecorder recorder;
  struct Case {
    CModuleBase* module;
    const char* name;
    std::vector<int> inputs;   // inputs that take data
    std::vector<int> outputs;  // outputs that connect
  };
  const Case cases[] = {
      {&mix, "mix", {0, 1, 2, 3, 4, 5, 6, 7}, {0}}, {&prep, "prep", {0, 1}, {2}},
      {&enc, "enc", {0}, {0, 1}},    {&aux, "aux", {}, {0}},
      {&jitter, "jitter", {0}, {0}}, {&recorder, "audio_recorder", {0, 1}, {}},
  };
  // A default peer, so Connect is judged only by the output index.
  const ModulePort peer{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.module->GetName(), c.name);
    for (int input = -1; input <= 8; ++input) {
      const bool takes = std::find(c.inputs.begin(), c.inputs.end(), input) != c.inputs.end();
      EXPECT_EQ(c.module->GetInputPort(input).data.IsSet(), takes) << "input " << input;
    }
    for (int output = -1; output <= 3; ++output) {
      const bool connects =
          std::find(c.outputs.begin(), c.outputs.end(), output) != c.outputs.end();
      EXPECT_EQ(c.module->Connect(output, &peer), connects ? 0 : -1) << "output " << output;
    }
  }
}

TEST(PipelineModulesTest, MixerInputsAndFocus) {
  CMix mix;
  mix.SetPlayChannelCount(2);
  EXPECT_EQ(mix.InputCount(), 3);
  struct Case {
    int index;
    int result;
  };
  // Valid indices are 0..InputCount-1 (0..2); 3 and -1 get -1 from both setters.
  for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{3, -1}, Case{-1, -1}}) {
    EXPECT_EQ(mix.SetInputVolume(c.index, 50), c.result) << c.index;
    EXPECT_EQ(mix.SetInputVirtualStereo(c.index, true, 90), c.result) << c.index;
  }
  EXPECT_EQ(mix.input(2)->volume, 50);
  EXPECT_EQ(mix.input(2)->angle, 90);
  const int inputs[] = {0, 1, 2, 3, 4, 5};
  // Of the six indices passed, only the first four, 0..3, are kept.
  mix.SetFocus(true, inputs, 6);
  EXPECT_EQ(mix.focus_inputs(), (std::vector<int>{0, 1, 2, 3}));
  // Attached, the mixer is extra tick 1 of the context.
  CEngineContext context;
  mix.AttachContext(&context);
  Callback ticker;
  context.GetTicker(&ticker);
  // One call of the context's ticker runs the mixer once.
  ticker.Call();
  EXPECT_EQ(mix.ticks(), 1);
}

TEST(PipelineModulesTest, RangeRules) {
  CJitter jitter;
  jitter.SetDelayMode(CJitter::kHighDelay, 300);
  struct Limit {
    int min, max, want_min, want_max;
  };
  // Min is clamped to 0..4000 and max to at most 4000, so -5 becomes 0 and 9000 becomes 4000; a
  // max of 5 becomes 10 while the min of 100 stays, so max is not raised to min; 4001 becomes 4000
  // for both.
  for (const Limit& l :
       {Limit{-5, 9000, 0, 4000}, Limit{100, 5, 100, 10}, Limit{4001, 4001, 4000, 4000}}) {
    // With false, the delay floor of 300 set by SetDelayMode is kept; passing true, as below,
    // resets it to 0.
    jitter.SetPlayBufferLimit(l.min, l.max, false);
    EXPECT_EQ(jitter.min_ms(), l.want_min);
    EXPECT_EQ(jitter.max_ms(), l.want_max);
  }
  EXPECT_EQ(jitter.delay_floor(), 300);
  jitter.SetPlayBufferLimit(0, 100, true);
  EXPECT_EQ(jitter.delay_floor(), 0);

  CAux aux;
  for (int ms : {-800, -500, 0, 499, 900}) {
    aux.SetCaptureDelay(ms);
    // The capture delay is clamped to -500..500 ms: -800 gives -500 and 900 gives 500.
    EXPECT_EQ(aux.settings().capture_delay_ms, ms < -500 ? -500 : ms > 500 ? 500 : ms) << ms;
  }

  CEnc enc;
  // SetCodec(0, 1) counts no change; then (2, 1) and (2, 2) count one each and the repeated (2, 2)
  // counts none, for a total of 2.
  enc.SetCodec(0, 1);
  EXPECT_EQ(enc.codec_changes(), 0);
  enc.SetCodec(2, 1);
  enc.SetCodec(2, 2);
  enc.SetCodec(2, 2);
  EXPECT_EQ(enc.codec_changes(), 2);
  // Setting the same bitrate a second time is not counted as a change.
  enc.SetBitrate(48000);
  enc.SetBitrate(48000);
  EXPECT_EQ(enc.bitrate_changes(), 1);

  // The capture level handlers of the pre-processing module.
  CPrep prep;
  float level = -1.0f;
  // The level maps 0..1 onto 0..255 with rounding: 0.5 × 255 = 127.5 gives 128, and the query maps
  // it back as 128/255.
  CPrep::SetCaptureLevel(&prep, 0.5f);
  EXPECT_EQ(prep.capture_level(), 128);
  EXPECT_EQ(CPrep::QueryCaptureLevel(&prep, &level), 0);
  EXPECT_FLOAT_EQ(level, 128.0f / 255.0f);
  prep.EnableAgc(false);
  level = -1.0f;
  // With AGC off, the query refuses with -1 and leaves the output untouched.
  EXPECT_EQ(CPrep::QueryCaptureLevel(&prep, &level), -1);
  EXPECT_EQ(level, -1.0f);
}

}  // namespace
}  // namespace AVE
