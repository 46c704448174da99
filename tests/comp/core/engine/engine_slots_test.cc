// The engine interface slot by slot: every operation sits at its slot, and
// every operation that does nothing in this audio build returns its fixed
// result or its index check and changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "comp/core/engine/engine_test_util.h"

namespace AVE {
namespace {

using engine_test::EngineHolder;
using engine_test::EngineLogCapture;
using engine_test::LinesWith;

// What an operation does in this build.
struct Expect {
  // Each row's kind selects how the stub test checks it: kWorking rows are skipped. The two index
  // kinds must return 0 for a channel index inside [0, count) and -1 outside, with the index
  // passed as the argument at `position`. kReturns rows must yield exactly the text in `result`.
  // kNothing rows are void and must simply return.
  enum Kind { kWorking, kPublishIndex, kPlayIndex, kReturns, kNothing } kind;
  // Counts from 1, so Pub(2) puts the channel index in the second parameter, and 0 means no
  // argument is set.
  int position = 0;    // 1-based argument of the index check
  // Built in the same form Describe prints, so the test can compare plain strings. For example,
  // Returns(1.0f) becomes "float:1.000000" through std::to_string.
  std::string result;  // for kReturns
};
// Working rows need no position or result; the stub test skips them and leaves them uncounted.
Expect Working() { return {Expect::kWorking, 0, ""}; }
Expect Pub(int position) { return {Expect::kPublishIndex, position, ""}; }
Expect Play(int position) { return {Expect::kPlayIndex, position, ""}; }
// Returns is overloaded on the literal's type, so Returns(0), Returns(1.0f) and Returns(false)
// give "int:0", "float:1.000000" and "bool:0". These match the Describe overload chosen by the
// operation's return type.
Expect Returns(int v) { return {Expect::kReturns, 0, "int:" + std::to_string(v)}; }
Expect Returns(float v) { return {Expect::kReturns, 0, "float:" + std::to_string(v)}; }
Expect Returns(bool v) { return {Expect::kReturns, 0, std::string("bool:") + (v ? "1" : "0")}; }
// Expects the caller's "void" text, so an operation with any return value would fail here.
Expect Nothing() { return {Expect::kNothing, 0, ""}; }

// One expected interface entry. The test checks that row i holds slot i, and that its name matches
// the i-th entry the engine's slot macro produces.
struct SlotRow {
  // Expected to equal the row's position in Rows(), which is checked for all 218 rows.
  int slot;
  const char* name;
  Expect expect;
};

// The interface's operations in slot order, as the interface is specified.
const std::vector<SlotRow>& Rows() {
  // A function-local static, built once on first call and shared by every test. The rows must stay
  // contiguous from 0 to 217, because tests index them by position alongside Slots().
  static const std::vector<SlotRow> rows = {
      {0, "GetIAudioDataInOutput", Working()},
      {1, "Init", Working()},
      {2, "SetStreamNotify", Working()},
      {3, "SetPreviewView", Pub(2)},
      {4, "SetPreviewViewMode", Pub(2)},
      {5, "SetPreviewRotation", Pub(2)},
      {6, "SetView", Returns(0)},
      {7, "SetViewMode", Returns(0)},
      {8, "SetViewRotation", Returns(0)},
      {9, "ReservedSlot9", Returns(0)},
      {10, "EnableViewMirror", Returns(0)},
      {11, "SetCaptureFrameRotation", Pub(2)},
      {12, "SetAppOrientation", Pub(2)},
      {13, "SetCapturePipelineScaleMode", Pub(2)},
      {14, "Start", Working()},
      {15, "Stop", Working()},
      {16, "UpdatePlayDecryptKey", Working()},
      {17, "SetPlayBufferLimit", Working()},
      {18, "StartPlay", Working()},
      {19, "StopPlay", Working()},
      {20, "SetPublishEncryptKey", Working()},
      {21, "StartPublish", Working()},
      {22, "StopPublish", Working()},
      {23, "EnableMic", Working()},
      {24, "EnableMicDevice", Working()},
      {25, "EnableSpk", Working()},
      {26, "SetSpeakerPhoneOn", Working()},
      {27, "SetVideoCodec", Pub(2)},
      {28, "SetVideoBitrate", Pub(2)},
      {29, "SetVideoFPS", Pub(2)},
      {30, "SetVideoEncodeResolution", Pub(3)},
      {31, "SetVideoCaptureResolution", Pub(3)},
      {32, "SetFrontCam", Pub(2)},
      {33, "SetVideoKeyFrameInterval", Pub(2)},
      {34, "StartPreview", Pub(1)},
      {35, "StopPreview", Pub(1)},
      {36, "EnableTorch", Pub(2)},
      {37, "EnableBeautifying", Pub(2)},
      {38, "SetPolishStep", Pub(2)},
      {39, "SetPolishFactor", Pub(2)},
      {40, "SetWhitenFactor", Pub(2)},
      {41, "SetSharpenFactor", Pub(2)},
      {42, "SetFilter", Pub(2)},
      {43, "ReservedSlot43", Pub(2)},
      {44, "EnablePreviewMirror", Pub(2)},
      {45, "SetWaterMarkImagePath", Pub(2)},
      {46, "SetPublishWaterMarkRect", Pub(5)},
      {47, "SetPreviewWaterMarkRect", Pub(5)},
      {48, "SetPreviewCropRect", Pub(7)},
      {49, "SetDummyCaptureImagePath", Pub(2)},
      {50, "Uninit", Working()},
      {51, "TakeSnapshotPreview", Pub(1)},
      {52, "TakeSnapshotRender", Play(1)},
      {53, "SetVideoDevice", Pub(2)},
      {54, "SetAudioDevice", Working()},
      {55, "SetAuxCallback", Working()},
      {56, "SetAuxCallback2", Working()},
      {57, "SetAuxPlayVolume", Working()},
      {58, "SetAuxPublishVolume", Working()},
      {59, "EnableAux", Working()},
      {60, "SetAudioCaptureShiftOnMix", Working()},
      {61, "SetAudioRecordCallback", Working()},
      {62, "EnableAudioRecord", Working()},
      {63, "SetAudioDataCallback", Working()},
      {64, "SetAudioDeviceLatencyCallback", Working()},
      {65, "MuteLocalBackground", Working()},
      {66, "EnableCamera", Pub(2)},
      {67, "ReservedSlot67", Pub(4)},
      {68, "EnableHardwareCodec", Working()},
      {69, "EnableAEC", Working()},
      {70, "SetAECMode", Working()},
      {71, "EnableNoiseSuppress", Working()},
      {72, "SetNoiseSuppressMode", Working()},
      {73, "EnableAGC", Working()},
      {74, "SetAudioCodecId", Working()},
      {75, "SetAudioCodec", Working()},
      {76, "SetCaptureVolume", Working()},
      {77, "SetPlayVolume", Working()},
      {78, "SetAudioBitrate", Working()},
      {79, "EnableDTX", Working()},
      {80, "EnableVAD", Working()},
      {81, "EnableTransientNS", Working()},
      {82, "EnableLoopback", Working()},
      {83, "SetLoopbackVolume", Working()},
      {84, "EnableCaptureStereo", Working()},
      {85, "EnableBandwidthEst", Working()},
      {86, "ReservedSlot86", Pub(2)},
      {87, "ReservedSlot87", Pub(2)},
      {88, "EnableMixEnginePlayout", Working()},
      {89, "SetMixEnginePlayoutVolume", Working()},
      {90, "MixSysPlayoutWithProperty", Working()},
      {91, "SetSystemPlayoutVolume", Working()},
      {92, "OnAudioDefaultDevStateChanged", Working()},
      {93, "OnAudioDevStateChanged", Working()},
      {94, "GetCaptureSoundLevel", Working()},
      {95, "GetRndSoundLevel", Working()},
      {96, "GetCaptureSoundLevelWithVAD", Working()},
      {97, "GetRndSoundLevelWithVAD", Working()},
      {98, "EnableMicVADStateMonitor", Working()},
      {99, "GetMicVADState", Working()},
      {100, "EnableExternalAudioVADStateMonitor", Working()},
      {101, "GetExternalAudioVADState", Working()},
      {102, "GetCaptureFreqSpectrum", Working()},
      {103, "GetFreqSpectrum", Working()},
      {104, "PauseModule", Working()},
      {105, "ResumeModule", Working()},
      {106, "SetPublishStreamOption", Working()},
      {107, "SetMediaSideFlags", Working()},
      {108, "SendMediaSideInfo", Working()},
      {109, "SendMediaSideInfoSyncWithCustomVideo", Returns(0)},
      {110, "SetMediaSideCallback", Working()},
      {111, "SetMediaSideCallback2", Working()},
      {112, "SendMediaSideInfoInnerDirectly", Working()},
      {113, "EnableRequestPoster", Working()},
      {114, "SetVideoEncoderRateControlConfig", Pub(3)},
      {115, "SetVideoEncodeMode", Pub(2)},
      {116, "SetVideoEncoderProfile", Pub(2)},
      {117, "EnableTrafficControl", Working()},
      {118, "ReservedSlot118", Returns(0)},
      {119, "SetMinVideoBitrateForTrafficControl", Returns(0)},
      {120, "EnableViewerTrafficControl", Working()},
      {121, "SetPlayStreamFocus", Returns(0)},
      {122, "SetAudioFramesPerPkt", Working()},
      {123, "ActivateAudioPlayStream", Working()},
      {124, "ActivateVideoPlayStream", Working()},
      {125, "GetMediaPlayer", Working()},
      {126, "ReleaseMediaPlayer", Working()},
      {127, "GetAudioEffectPlayer", Working()},
      {128, "ReleaseAudioEffectPlayer", Working()},
      {129, "EnableVirtualStereoAllRound", Working()},
      {130, "EnablePlayVirtualStereo", Working()},
      {131, "EnableVirtualStereo", Working()},
      {132, "EnableDynamic3DStereo", Working()},
      {133, "SetKeyShift", Working()},
      {134, "SetMicKeyShift", Working()},
      {135, "SetPitchCorrect", Working()},
      {136, "SetAudioEqualizerGain", Working()},
      {137, "EnableReverb", Working()},
      {138, "SetReverbParam", Working()},
      {139, "SetReverbConfig", Working()},
      {140, "GetReverbParam", Working()},
      {141, "SetAdvancedReverbConfig", Working()},
      {142, "GetReverbConfig", Working()},
      {143, "SetReverbEchoConfig", Working()},
      {144, "SetMuxerCallback", Working()},
      {145, "SetMuxerPathCallback", Working()},
      {146, "StartMuxer", Working()},
      {147, "StopMuxer", Working()},
      {148, "GetMuxerStatus", Working()},
      {149, "ReservedSlot149", Pub(2)},
      {150, "ReservedSlot150", Pub(3)},
      {151, "ReservedSlot151", Pub(3)},
      {152, "ReservedSlot152", Pub(2)},
      {153, "ReservedSlot153", Pub(3)},
      {154, "ReservedSlot154", Pub(3)},
      {155, "ReservedSlot155", Pub(2)},
      {156, "ReservedSlot156", Pub(2)},
      {157, "ReservedSlot157", Returns(1.0f)},
      {158, "ReservedSlot158", Returns(false)},
      {159, "ReservedSlot159", Returns(-1)},
      {160, "SetVideoMirrorMode", Returns(-1)},
      {161, "SetVolumesMixedPlayStreamCallback", Working()},
      {162, "GetAudioCaptureForAuxiliaryPublishChannel", Working()},
      {163, "ReservedSlot163", Returns(-1)},
      {164, "ReservedSlot164", Returns(-1)},
      {165, "CheckPublishState", Working()},
      {166, "CheckPlayState", Working()},
      {167, "TraceInterruptionInvokeTask", Working()},
      {168, "ReservedSlot168", Nothing()},
      {169, "ReservedSlot169", Nothing()},
      {170, "SetDecodedFrameHook", Working()},
      {171, "MuteMic", Working()},
      {172, "MuteVideoPublish", Returns(0)},
      {173, "MuteAudioPublish", Working()},
      {174, "SetChannelExtraParam", Nothing()},
      {175, "GetChannelExtraParam", Returns(0)},
      {176, "SetPreviewViewBackgroundColor", Pub(2)},
      {177, "SetViewBackgroundColor", Returns(0)},
      {178, "SetAudioPrepCallback", Working()},
      {179, "SetAudioPrepAfterLoopbackCallback", Working()},
      {180, "SetAudioPostpCallback", Working()},
      {181, "EnableAudioPostp", Working()},
      {182, "ReservedSlot182", Nothing()},
      {183, "ReservedSlot183", Nothing()},
      {184, "GetNetworkProbe", Working()},
      {185, "DestroyNetworkProbe", Working()},
      {186, "GetNetworkConnectivityProbe", Working()},
      {187, "RequireHardwareEncoder", Pub(2)},
      {188, "RequireHardwareDecoder", Play(2)},
      {189, "GetVideoCodecCapabilityList", Working()},
      {190, "StartPlayNetQualityInvestigator", Working()},
      {191, "StopPlayNetQualityInvestigator", Working()},
      {192, "StartPublishNetQualityInvestigator", Working()},
      {193, "StopPublishNetQualityInvestigator", Working()},
      {194, "SetAudioMixMode", Working()},
      {195, "GetFreeThroughput", Working()},
      {196, "ReservedSlot196", Pub(2)},
      {197, "SetVideoSource", Nothing()},
      {198, "QueryAudioDevice", Working()},
      {199, "SetAudioDeviceMode", Working()},
      {200, "ReservedSlot200", Nothing()},
      {201, "SetPublishTimeOffset", Working()},
      {202, "ReservedSlot202", Returns(0)},
      {203, "ReservedSlot203", Returns(0)},
      {204, "ReservedSlot204", Returns(0)},
      {205, "EnableSpatializer", Working()},
      {206, "UpdateSelfPosition", Working()},
      {207, "UpdatePosition", Working()},
      {208, "UpdateAudioRange", Working()},
      {209, "SendPublishUserData", Working()},
      {210, "SetRealtimeSequentialDataCallback", Working()},
      {211, "SetStreamAlignmentProperty", Working()},
      {212, "IsVideoEncoderSupported", Returns(false)},
      {213, "ReservedSlot213", Returns(false)},
      {214, "GetCurrentAudioDevice", Working()},
      {215, "SetEventFlag", Working()},
      {216, "SetPlayStreamsAlignmentProperty", Working()},
      {217, "EnableUltraLowLatency", Working()},
  };
  // Returns a reference to the single static table, so repeated calls do not copy it.
  return rows;
}

// Together with the float and bool overloads, turns an operation's result into the same texts the
// Returns helpers build, so the stub test compares strings.
std::string Describe(int v) { return "int:" + std::to_string(v); }
std::string Describe(float v) { return "float:" + std::to_string(v); }
std::string Describe(bool v) { return std::string("bool:") + (v ? "1" : "0"); }
// Pointer results become only "null" or "pointer", so addresses never enter a comparison.
template <typename T>
std::string Describe(T* p) {
  return p == nullptr ? "null" : "pointer";
}

// Writes the value only into integral, non-bool parameters. Pointers, floats, bools and class
// types keep their zero value even when `position` names them.
template <typename T>
void Assign(T& arg, int value) {
  // if constexpr drops the assignment for other types at compile time, so `value` need not convert
  // to them.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) arg = static_cast<T>(value);
}

// A fold over the parameter indices: only the element whose 1-based number I + 1 equals `position`
// is assigned. Position 0 matches none, since I + 1 is at least 1.
template <typename Tuple, size_t... I>
void SetArgument(Tuple& args, [[maybe_unused]] int position, [[maybe_unused]] int value,
                 std::index_sequence<I...>) {
  ((I + 1 == static_cast<size_t>(position) ? Assign(std::get<I>(args), value) : void()), ...);
}

// Calls an operation with every argument zero (null pointers, false), the
// argument at `position` (1-based; 0 none) set to `value`, and describes
// its result.
using Caller = std::function<std::string(CEngine*, int position, int value)>;

// Deduces the return type and parameter list from the member pointer, so one template serves every
// slot the macro lists.
template <typename R, typename... A>
Caller MakeCaller(R (CEngine::*fn)(A...)) {
  // Captures the member pointer by value, so the returned Caller can be stored in a Slot and
  // called after Slots() returns.
  return [fn](CEngine* engine, int position, int value) -> std::string {
    // decay_t strips references and const so the tuple can hold each parameter as a value. The
    // empty braces value-initialise it, giving 0, nullptr and false.
    std::tuple<std::decay_t<A>...> args{};
    SetArgument(args, position, value, std::index_sequence_for<A...>{});
    // Passes the tuple elements as lvalues, so parameters taken by reference bind to them. The
    // call goes through the member pointer, so it dispatches virtually.
    auto call = [&](auto&... a) { return (engine->*fn)(a...); };
    // Void operations have nothing to describe, so they report "void", the text kNothing rows
    // expect.
    if constexpr (std::is_void_v<R>) {
      std::apply(call, args);
      return "void";
    } else {
      // Overload resolution on R picks the Describe that formats the result.
      return Describe(std::apply(call, args));
    }
  };
}

// One operation as the slot macro declares it: its number, its stringified name, a caller with
// zeroed arguments, and the index read from its member pointer.
struct Slot {
  int slot;
  std::string name;
  Caller call;
  size_t vtable_index;
};

// Used for both CEngine and CEngine::IStreamNotify members. It assumes the member pointer's first
// pointer-sized word encodes the table entry.
template <typename F>
size_t VtableIndex(F fn) {
  // A pointer to a virtual member holds 1 + the byte offset of its entry.
  uintptr_t raw = 0;
  // Copies only the first pointer-sized word of the member pointer, not the whole object.
  std::memcpy(&raw, &fn, sizeof(raw));
  // For example, an entry at byte offset 40 with 8-byte pointers stores 41, and (41 - 1) / 8 gives
  // index 5.
  return (raw - 1) / sizeof(void*);
}

// Builds the slot list from the VEXO_ENGINE_SLOTS list, in that list's order. Only the slot number
// and the name of each entry are used; the return type, parameters, kind and value fields are
// ignored here.
std::vector<Slot> Slots() {
  // Filled only through the macro expansion below; nothing is added after it.
  std::vector<Slot> slots;
#define VEXO_TEST_SLOT(slot, ret, name, params, kind, value) \
  slots.push_back({slot, #name, MakeCaller(&CEngine::name), VtableIndex(&CEngine::name)});
  // Expands to one push_back per interface entry, so the vector order is the macro's order.
  VEXO_ENGINE_SLOTS(VEXO_TEST_SLOT)
#undef VEXO_TEST_SLOT
  return slots;
}

// Three agreements are checked at once: the macro numbers its entries 0 to 217 in order, the table
// does the same, and both name each slot alike. On x86_64 and aarch64 it also checks that each
// member's table index equals its slot.
TEST(EngineSlotsTest, EveryOperationSitsAtItsSlot) {
  const std::vector<Slot> slots = Slots();
  // ASSERT rather than EXPECT, so the loop below never indexes past either list.
  ASSERT_EQ(slots.size(), 218u);
  ASSERT_EQ(Rows().size(), 218u);
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].slot, static_cast<int>(i));
    EXPECT_EQ(Rows()[i].slot, static_cast<int>(i));
    EXPECT_EQ(slots[i].name, Rows()[i].name) << "slot " << i;
#if defined(__x86_64__) || defined(__aarch64__)
    // Guarded because VtableIndex relies on the member-pointer layout of these two targets;
    // elsewhere only numbers and names are compared.
    EXPECT_EQ(slots[i].vtable_index, i) << slots[i].name;
#endif
  }
}

// The expected order of the notification interface is the order of this list: entry i must sit at
// table index i, across all 28 callbacks.
TEST(EngineSlotsTest, TheStreamNotificationHasItsTwentyEightSlots) {
  using N = CEngine::IStreamNotify;
  const std::vector<size_t> slots = {
      VtableIndex(&N::OnPublishSuccess),
      VtableIndex(&N::OnPublishError),
      VtableIndex(&N::OnPlaySuccess),
      VtableIndex(&N::OnPlayError),
      VtableIndex(&N::OnVideoSizeChanged),
      VtableIndex(&N::OnPreviewSnapshot),
      VtableIndex(&N::OnRenderSnapshot),
      VtableIndex(&N::OnCaptureVideoSize),
      VtableIndex(&N::OnDeviceError),
      VtableIndex(&N::OnAudioRouteChanged),
      VtableIndex(&N::OnVideoPlayBreak),
      VtableIndex(&N::OnPlayReserved11),
      VtableIndex(&N::OnPlayReserved12),
      VtableIndex(&N::OnHTTPRedirect),
      VtableIndex(&N::OnPlayChannelNotice),
      VtableIndex(&N::OnRemoteCamOperation),
      VtableIndex(&N::OnRemoteMicOperation),
      VtableIndex(&N::OnRemoteSpeakerOperation),
      VtableIndex(&N::OnLocalCamOperation),
      VtableIndex(&N::OnPublishQualityGradeUpdate),
      VtableIndex(&N::OnPlayQualityGradeUpdate),
      VtableIndex(&N::OnPublishQualityElectionEnd),
      VtableIndex(&N::OnPlayQualityElectionEnd),
      VtableIndex(&N::OnPublishTraceEvent),
      VtableIndex(&N::OnPlayTraceEvent),
      VtableIndex(&N::OnInvokeTask),
      VtableIndex(&N::OnCodecError),
      VtableIndex(&N::OnFreeThroughput),
  };
#if defined(__x86_64__) || defined(__aarch64__)
  // Compared only on the two targets where VtableIndex's reading of member pointers is used.
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i);
#endif
}

// Calls every non-working operation on a fresh engine. It then checks three things: each returns
// what its row says, the engine state read by the snapshot is unchanged, and the only log lines
// come from the crop rectangle.
TEST(EngineSlotsTest, EveryStubReturnsItsResultAndChangesNothing) {
  EngineHolder engine;
  ASSERT_NE(engine.get(), nullptr);
  // The channel counts set the index bounds. With 3 publish channels, indexes 0 and 2 must return
  // 0, and 3 and -1 must return -1.
  const int publish = static_cast<int>(engine->publish_channel_count());
  const int play = static_cast<int>(engine->play_channel_count());
  ASSERT_EQ(publish, 3);
  ASSERT_EQ(play, 7);
  const std::vector<Slot> slots = Slots();

  // Reads engine flags and the settings of publish channel 0 and play channel 0. It returns them
  // as one vector so a single equality check catches any change.
  auto snapshot = [&engine] {
    CEngineImpl::PublishChannel* channel = engine->publish_channel(0);
    CEngineImpl::PlayChannel* player = engine->play_channel(0);
    return std::vector<int64_t>{engine->initialised(),
                                engine->started(),
                                engine->publishing(),
                                engine->device_working_mode(),
                                channel->bitrate,
                                channel->sink.settings().bitrate,
                                channel->sink.settings().frames_per_packet,
                                channel->sink.starts(),
                                player->source.starts(),
                                player->jitter.min_ms(),
                                player->jitter.max_ms(),
                                static_cast<int64_t>(engine->modules().size())};
  };
  // Taken before the calls, and before the log capture exists, so the snapshot's own reads cannot
  // add log lines.
  const std::vector<int64_t> before = snapshot();
  // Created after the snapshot; its constructor clears earlier lines, so only the stub calls are
  // captured.
  EngineLogCapture log;

  int stubs = 0;
  // Rows()[i] lines up with slots[i] only because the first test proves both are in slot order.
  for (size_t i = 0; i < slots.size(); ++i) {
    const Expect& expect = Rows()[i].expect;
    // Puts the operation's name into every failure message inside this iteration.
    SCOPED_TRACE(slots[i].name);
    switch (expect.kind) {
      case Expect::kWorking:
        // continue skips the ++stubs below, so only checked rows are counted.
        continue;
      case Expect::kPublishIndex:
      case Expect::kPlayIndex: {
        // The bound depends on the row's kind: publish rows use 3, play rows (TakeSnapshotRender,
        // RequireHardwareDecoder) use 7.
        const int count = expect.kind == Expect::kPublishIndex ? publish : play;
        // The two in-range ends (0 and count - 1) expect "int:0"; count and -1 expect "int:-1".
        // This checks both sides of each boundary.
        EXPECT_EQ(slots[i].call(engine.get(), expect.position, 0), "int:0");
        EXPECT_EQ(slots[i].call(engine.get(), expect.position, count - 1), "int:0");
        EXPECT_EQ(slots[i].call(engine.get(), expect.position, count), "int:-1");
        EXPECT_EQ(slots[i].call(engine.get(), expect.position, -1), "int:-1");
        break;
      }
      case Expect::kReturns:
        // Position 0 leaves every argument zero, so the fixed result must not depend on the
        // arguments.
        EXPECT_EQ(slots[i].call(engine.get(), 0, 0), expect.result);
        break;
      case Expect::kNothing:
        EXPECT_EQ(slots[i].call(engine.get(), 0, 0), "void");
        break;
    }
    ++stubs;
  }
  // 81 is the number of non-kWorking rows in Rows(). Changing a row's kind changes this count.
  EXPECT_EQ(stubs, 81);
  // Equal vectors mean none of the stubs touched the flags or channel settings read by the
  // snapshot.
  EXPECT_EQ(snapshot(), before);
  // Only the crop rectangle logs, for its two calls with a valid index.
  const std::vector<std::string> lines = LinesWith(log, "");
  // SetPreviewCropRect is Pub(7) and gets four calls. Only the two with in-range indexes (0 and 2)
  // may log, so exactly two lines are expected.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(LinesWith(log, "SetPreviewCropRect").size(), 2u);
}

// The seventh argument of SetPreviewCropRect is the publish channel. An in-range channel returns 0
// and logs the six values with "chn:"; an out-of-range one returns -1 and logs nothing.
TEST(EngineSlotsTest, CropRectangleLogsOnlyForAPublishIndex) {
  EngineHolder engine;
  EngineLogCapture log;
  EXPECT_EQ(engine->SetPreviewCropRect(1, 2, 3, 4, 5, 6, 2), 0);
  const std::vector<std::string> lines = LinesWith(log, "SetPreviewCropRect");
  ASSERT_EQ(lines.size(), 1u);
  // find instead of equality, because the line holds more text than the values the test checks.
  EXPECT_NE(lines[0].find("1, 2, 3, 4, 5, 6, chn: 2"), std::string::npos) << lines[0];
  // Cleared so the next check sees only what the failing call logs.
  log.Clear();
  // Channel 3 is one past the last of the 3 publish channels.
  EXPECT_EQ(engine->SetPreviewCropRect(1, 2, 3, 4, 5, 6, 3), -1);
  // The empty-pattern filter matches every line, so this requires the rejected call to log nothing
  // at all.
  EXPECT_TRUE(LinesWith(log, "").empty());
}

}  // namespace
}  // namespace AVE
