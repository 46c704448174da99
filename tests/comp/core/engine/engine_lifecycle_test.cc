// The engine object as a whole: creation with its module graph, the
// lifecycle operations and their misuse, and Start/Stop over the module list
// with the sound-card device behind the main device proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comp/core/engine/engine_process.h"
#include "comp/core/engine/engine_test_util.h"
#include "comp/device/device_impl.h"
#include "support/runtime_test_util.h"

extern "C" {
#include <libavutil/log.h>
}

namespace AVE {
namespace {

using device_test::InstalledMemoryBackend;
using device_test::Spec;
using engine_test::EngineHolder;
using engine_test::EngineLogCapture;
using engine_test::LinesWith;
using engine_test::ScopedConfig;
using vexo::platform::audio::Flow;

// Chomp removes every trailing newline and nothing else; an empty string comes back empty.
std::string Chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> Chomped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(Chomp(line));
  return out;
}

// The connection lines of a graph, written out from the graph's table.
std::vector<std::string> ExpectedConnections(int play, int publish) {
  // Each play channel adds four lines, and only the mixer input carries the channel number j; the
  // aux module takes the next mixer input, so with 7 play channels it connects to mix:7. Publish
  // channel 0 adds the eight-line capture and encode chain, and each further publish channel adds
  // two lines.
  const std::string p = "[INFO] engine -- connect module ";
  std::vector<std::string> out;
  for (int j = 0; j < play; ++j) {
    out.push_back(p + "[NetSrcProxy:0] => [vdj:0]");
    out.push_back(p + "[vdj] => [vdec]");
    out.push_back(p + "[NetSrcProxy:1] => [jitter:0]");
    out.push_back(p + "[jitter:0] => [mix:" + std::to_string(j) + "]");
  }
  out.push_back(p + "[aux:0] => [mix:" + std::to_string(play) + "]");
  out.push_back(p + "[mix] => [ADevProxy]");
  out.push_back(p + "[ADevProxy:1] => [prep:1]");
  out.push_back(p + "[ADevProxy:0] => [prep:0]");
  out.push_back(p + "[prep:2] => [enc:0]");
  out.push_back(p + "[enc:1] => [audio_recorder:0]");
  out.push_back(p + "[ADevProxy:2] => [audio_recorder:1]");
  out.push_back(p + "[enc:0] => [NetSinkProxy:1]");
  for (int k = 1; k < publish; ++k) {
    out.push_back(p + "[ADevProxy:0] => [enc:0]");
    out.push_back(p + "[enc:0] => [NetSinkProxy:1]");
  }
  return out;
}

// Module list order is every play channel's four modules, then the mixer, then each publish
// channel's four, then prep, aux and vclk-generic; with 7 play and 3 publish channels that is 28 +
// 1 + 12 + 3 = 44 names.
std::vector<std::string> ExpectedModuleNames(int play, int publish) {
  std::vector<std::string> out;
  for (int j = 0; j < play; ++j) {
    for (const char* name : {"vdj", "vdec", "NetSrcProxy", "jitter"}) out.push_back(name);
  }
  out.push_back("mix");
  for (int k = 0; k < publish; ++k) {
    for (const char* name : {"ADevProxy", "enc", "CapClock", "NetSinkProxy"}) out.push_back(name);
  }
  for (const char* name : {"prep", "aux", "vclk-generic"}) out.push_back(name);
  return out;
}

// Settings are config lines applied for one case; publish and play are the channel counts the
// engine must then create.
struct GraphCase {
  const char* name;
  std::vector<std::string> settings;
  int publish;
  int play;
};

TEST(EngineCreateTest, LogsTheGraphInTableOrder) {
  const std::vector<GraphCase> cases = {
      {"defaults", {}, 3, 7},
      {"twelve and four", {"max_channels=12", "max_publish_channels=4"}, 4, 12},
  };
  for (const GraphCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig config(c.settings, {"max_channels=7", "max_publish_channels=3"});
    EngineLogCapture log;
    EngineHolder engine;
    ASSERT_NE(engine.get(), nullptr);
    // The connection lines are compared in full and in order, so any change to the wiring order
    // breaks this test.
    EXPECT_EQ(Chomped(LinesWith(log, "connect module")), ExpectedConnections(c.play, c.publish));

    const std::vector<std::string> create = Chomped(LinesWith(log, "[INFO] engine -- create"));
    ASSERT_EQ(create.size(), 4u);
    EXPECT_EQ(create[0], "[INFO] engine -- create");
    EXPECT_EQ(create[1],
              "[INFO] engine -- create max publish channels:" + std::to_string(c.publish));
    EXPECT_EQ(create[2], "[INFO] engine -- create max channels:" + std::to_string(c.play));
    EXPECT_EQ(create[3], "[INFO] engine -- create done");
    const std::vector<std::string> made = LinesWith(log, "CreateEngine (stable-0-g67cf719fc4)");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_NE(made[0].find("video:0 evs:0, aac:1, quic: 1"), std::string::npos) << made[0];
    EXPECT_EQ(LinesWith(log, "[INFO] engine -- audio engine").size(), 1u);

    std::vector<std::string> names;
    for (CModuleBase* module : engine->modules()) names.push_back(module->GetName());
    EXPECT_EQ(names, ExpectedModuleNames(c.play, c.publish));
    // The mixer has one input per play channel plus one for aux, hence play + 1.
    EXPECT_EQ(engine->mixer().InputCount(), c.play + 1);
    EXPECT_EQ(engine->publish_channel_count(), static_cast<unsigned>(c.publish));
    EXPECT_EQ(engine->play_channel_count(), static_cast<unsigned>(c.play));
    // The event tracer is the context's "EventTrace" service.
    EXPECT_EQ(engine->context().GetService("EventTrace"), engine->event_tracer());
  }
}

TEST(EngineCreateTest, DefaultChannelSettings) {
  EngineHolder engine;
  ASSERT_NE(engine.get(), nullptr);
  for (unsigned k = 0; k < engine->publish_channel_count(); ++k) {
    SCOPED_TRACE(k);
    CEngineImpl::PublishChannel* channel = engine->publish_channel(k);
    const NetSinkSettings& settings = channel->sink.settings();
    EXPECT_EQ(settings.channel_index, static_cast<int>(k));
    // Only publish channel 0 has traffic control; all channels start at 48000 in the sink
    // settings, the channel and the encoder.
    EXPECT_EQ(settings.traffic_control, k == 0);
    EXPECT_TRUE(settings.bandwidth_estimation);
    EXPECT_EQ(settings.bitrate, 48000);
    EXPECT_EQ(channel->bitrate, 48000);
    EXPECT_EQ(channel->encoder->bitrate(), 48000);
    EXPECT_EQ(channel->encoder->channel_index(), static_cast<int>(k));
    // The sink holds the channel's own encoder pointer, so channel 0's sink feeds the engine's
    // main encoder.
    EXPECT_EQ(settings.encoder, channel->encoder);
    EXPECT_TRUE(channel->sink.events().publish_begin.IsSet());
    EXPECT_TRUE(channel->sink.events().publish_end.IsSet());
  }
  // Channel 0 uses the engine's own proxy and encoder; the others their own.
  EXPECT_EQ(engine->publish_channel(0)->proxy, &engine->device_proxy());
  EXPECT_EQ(engine->publish_channel(0)->encoder, &engine->encoder());
  EXPECT_NE(engine->publish_channel(1)->proxy, &engine->device_proxy());
  for (unsigned w = 0; w < engine->play_channel_count(); ++w) {
    CEngineImpl::PlayChannel* channel = engine->play_channel(w);
    EXPECT_EQ(channel->source.channel_index(), static_cast<int>(w));
    EXPECT_EQ(channel->vdec.index(), static_cast<int>(w));
    // A play channel's last_grade starts at -1, and its vdj shares the source's statistics object.
    EXPECT_EQ(channel->last_grade, -1);
    EXPECT_EQ(channel->vdj.statistics(), channel->source.statistics());
    EXPECT_TRUE(channel->source.events().play_begin.IsSet());
    EXPECT_FALSE(channel->source.events().unused3.IsSet());
  }
  // The mixer's step is extra tick 1 of the context.
  Callback ticker;
  // GetTicker fills in a callback; one call of it advances the mixer's tick count by exactly one.
  engine->context().GetTicker(&ticker);
  const int before = engine->mixer().ticks();
  ticker.Call();
  EXPECT_EQ(engine->mixer().ticks(), before + 1);
}

TEST(EngineCreateTest, NoPublishChannelMakesNoEngine) {
  ScopedConfig config({"max_publish_channels=0"}, {"max_publish_channels=3"});
  EngineLogCapture log;
  // Zero publish channels makes creation fail with an ENOMEM log and no CreateEngine line.
  EXPECT_EQ(CreateEngine(), nullptr);
  EXPECT_EQ(LinesWith(log, "create publish channels failed : ENOMEM").size(), 1u);
  EXPECT_EQ(LinesWith(log, "CreateEngine (").size(), 0u);
}

TEST(EngineCreateTest, DestroyingNothingOnlyLogs) {
  EngineLogCapture log;
  DestroyEngine(nullptr);
  const std::vector<std::string> lines = Chomped(LinesWith(log, "engine --"));
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 checks that the line starts with the DestroyEngine prefix; it must be
  // the only engine line.
  EXPECT_EQ(lines[0].rfind("[INFO] engine -- DestroyEngine (stable-0-g67cf719fc4): [", 0), 0u);
}

// One lifecycle step and its expected result.
struct Step {
  enum Op { kInit, kStart, kStop, kUninit } op;
  int result;
};

// Only the last step's log is checked: the loop clears the capture just before that step runs.
struct LifecycleCase {
  const char* name;
  std::vector<Step> steps;
  // A line the last step logs, and whether it visits the modules.
  const char* last_line;
  bool visits_modules;
  bool initialised_after;
  bool started_after;
};

TEST(EngineLifecycleTest, Table) {
  InstalledMemoryBackend backend;
  backend->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  backend->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
  using S = Step;
  // A repeated Start or Init still returns 0, only warns and visits no modules; Uninit while
  // started fails and leaves the engine started.
  const std::vector<LifecycleCase> cases = {
      {"start before init",
       {{S::kStart, -1}},
       "[WARNING] engine -- not initialized",
       false,
       false,
       false},
      {"start", {{S::kInit, 0}, {S::kStart, 0}}, "[INFO] engine -- started", true, true, true},
      {"second start",
       {{S::kInit, 0}, {S::kStart, 0}, {S::kStart, 0}},
       "[WARNING] engine -- already started",
       false,
       true,
       true},
      {"second init",
       {{S::kInit, 0}, {S::kInit, 0}},
       "[WARNING] engine -- already initialized",
       false,
       true,
       false},
      {"stop never started",
       {{S::kStop, -1}},
       "[WARNING] engine -- not started",
       false,
       false,
       false},
      {"stop after init only",
       {{S::kInit, 0}, {S::kStop, -1}},
       "[WARNING] engine -- not started",
       false,
       true,
       false},
      {"stop",
       {{S::kInit, 0}, {S::kStart, 0}, {S::kStop, 0}},
       "[INFO] engine -- stopped",
       true,
       true,
       false},
      {"uninit while started",
       {{S::kInit, 0}, {S::kStart, 0}, {S::kUninit, -1}},
       "[WARNING] engine -- started",
       false,
       true,
       true},
      {"uninit", {{S::kInit, 0}, {S::kUninit, 0}}, "[INFO] engine -- uninit", false, false, false},
      {"uninit twice",
       {{S::kInit, 0}, {S::kUninit, 0}, {S::kUninit, -1}},
       "[WARNING] engine -- not initialized",
       false,
       false,
       false},
      {"restart",
       {{S::kInit, 0}, {S::kStart, 0}, {S::kStop, 0}, {S::kStart, 0}},
       "[INFO] engine -- started",
       true,
       true,
       true},
  };
  for (const LifecycleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHolder engine;
    ASSERT_NE(engine.get(), nullptr);
    EngineLogCapture log;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (i + 1 == c.steps.size()) log.Clear();
      int result = 0;
      switch (c.steps[i].op) {
        case Step::kInit:
          result = engine->Init();
          break;
        case Step::kStart:
          result = engine->Start(0);
          break;
        case Step::kStop:
          result = engine->Stop();
          break;
        case Step::kUninit:
          result = engine->Uninit();
          break;
      }
      EXPECT_EQ(result, c.steps[i].result) << "step " << i;
    }
    EXPECT_EQ(LinesWith(log, c.last_line).size(), 1u);
    // Module visit lines appear exactly when the last step walks the module list, so a
    // warning-only step must log none.
    EXPECT_EQ(LinesWith(log, " module [").empty(), !c.visits_modules);
    EXPECT_EQ(engine->initialised(), c.initialised_after);
    EXPECT_EQ(engine->started(), c.started_after);
  }
}

TEST(EngineLifecycleTest, InitQuietensTheMediaLibrary) {
  // The level is raised first so the test shows Init itself sets the media library to quiet.
  av_log_set_level(AV_LOG_INFO);
  EngineHolder engine;
  ASSERT_EQ(engine->Init(), 0);
  EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
}

TEST(EngineLifecycleTest, TheTlsStepRunsOncePerProcess) {
  EngineHolder first;
  EngineHolder second;
  EngineLogCapture log;
  ASSERT_EQ(first->Init(), 0);
  // At most once, since another engine in this process may already have done the step; the second
  // Init must not repeat it.
  EXPECT_LE(log.Count("[INFO] engine -- init openssl"), 1);
  log.Clear();
  ASSERT_EQ(second->Init(), 0);
  EXPECT_EQ(log.Count("init openssl"), 0);
}

// Runs in the child process of the test below: two engines of one process,
// each initialised.
TEST(EngineLifecycleTest, ChildInitialisesTwoEngines) {
  // Run directly, this test is skipped; only the child started by the next test runs it.
  if (!vexo::test::InChildProcess()) GTEST_SKIP() << "runs in a child process";
  EngineHolder first;
  EngineHolder second;
  ASSERT_EQ(first->Init(), 0);
  ASSERT_EQ(second->Init(), 0);
}

TEST(EngineLifecycleTest, AProcessLogsTheTlsStepOnce) {
  int exit_code = -1;
  const std::string out = vexo::test::RunChildForDebugOutput(
      "EngineLifecycleTest.ChildInitialisesTwoEngines", &exit_code);
  ASSERT_EQ(exit_code, 0) << out;
  size_t count = 0;
  // The child is a fresh process, so its output must hold the openssl line exactly once across its
  // two Inits.
  for (size_t at = out.find("[INFO] engine -- init openssl"); at != std::string::npos;
       at = out.find("[INFO] engine -- init openssl", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << out.substr(0, 300);
}

TEST(EngineLifecycleTest, StartEngineViewerActsAsFeatureOne) {
  InstalledMemoryBackend backend;
  struct Case {
    const char* viewer;
    int feature;
    const char* line;
    int mode;  // audio device mode 3 (the default)
  };
  // Under the default audio device mode 3, feature 0 gives working mode 2 and feature 1 gives 1;
  // start_engine_viewer=true makes feature 0 log and behave as feature 1.
  const Case cases[] = {
      {"false", 0, "[INFO] engine -- feature: 0.", 2},
      {"false", 1, "[INFO] engine -- feature: 1.", 1},
      {"true", 0, "[INFO] engine -- feature: 1.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.viewer) + " " + std::to_string(c.feature));
    ScopedConfig config({std::string("start_engine_viewer=") + c.viewer},
                        {"start_engine_viewer=false"});
    EngineHolder engine;
    EngineLogCapture log;
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_EQ(engine->Start(c.feature), 0);
    EXPECT_EQ(LinesWith(log, c.line).size(), 1u);
    EXPECT_EQ(engine->device_working_mode(), c.mode);
  }
}

TEST(EngineLifecycleTest, StartAndStopVisitTheModulesInListOrder) {
  InstalledMemoryBackend backend;
  backend->AddEndpoint(Spec("spk", "Speakers", Flow::kRender), false);
  backend->AddEndpoint(Spec("mic", "Microphone", Flow::kCapture), false);
  EngineHolder engine;
  std::vector<std::string> names;
  for (CModuleBase* module : engine->modules()) names.push_back(module->GetName());
  auto visits = [&names](const std::string& verb) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      out.push_back("[INFO] engine -- " + verb + " module [" + name + "]");
    }
    return out;
  };

  EngineLogCapture log;
  ASSERT_EQ(engine->Init(), 0);
  ASSERT_EQ(engine->Start(0), 0);
  // Init and Start each walk the modules in list order, one log line per module.
  EXPECT_EQ(Chomped(LinesWith(log, "initializing module")), visits("initializing"));
  EXPECT_EQ(Chomped(LinesWith(log, "starting module")), visits("starting"));
  // The sections come in order: audio sources, feature, initialise, context, start.
  std::vector<std::string> order;
  for (const auto& line : log.Lines()) {
    const std::string text = Chomp(line.text);
    if (text.find("audio source[") != std::string::npos ||
        text.find("feature:") != std::string::npos ||
        text.find("start context") != std::string::npos ||
        text.find("engine -- started") != std::string::npos) {
      order.push_back(text);
    }
  }
  const std::vector<std::string> expected_order = {
      "[Info] engine -- audio source[0] 0", "[Info] engine -- audio source[1] 4",
      "[Info] engine -- audio source[2] 4", "[INFO] engine -- feature: 0.",
      "[INFO] engine -- start context",     "[INFO] engine -- started"};
  EXPECT_EQ(order, expected_order);

  // The main proxy made the sound-card device, which opens the endpoints.
  ASSERT_NE(dynamic_cast<CDeviceImpl*>(engine->device_proxy().device()), nullptr);
  // The wait allows the capture stream to open after Start has returned.
  EXPECT_TRUE(vexo::test::WaitUntil([&] { return backend->StreamCount("mic") == 1; }));

  log.Clear();
  // Stop stops and then uninitialises every module in list order, and releases the sound-card
  // device, closing both endpoints' streams.
  ASSERT_EQ(engine->Stop(), 0);
  EXPECT_EQ(Chomped(LinesWith(log, "stopping module")), visits("stopping"));
  EXPECT_EQ(Chomped(LinesWith(log, "uninit module")), visits("uninit"));
  EXPECT_EQ(engine->device_proxy().device(), nullptr);
  EXPECT_EQ(backend->StreamCount("mic"), 0);
  EXPECT_EQ(backend->StreamCount("spk"), 0);
}

TEST(EngineLifecycleTest, AudioSourcesFollowTheProcessSettings) {
  InstalledMemoryBackend backend;
  struct Case {
    const char* name;
    bool external;
    int aux;
    std::vector<int> codes;
    int prep_kind;
  };
  // External main capture turns source 0 into 4 and the prep kind into 2; aux values 0 and 2 set
  // source 1 to 1 and 2, an unlisted value such as 5 leaves it at 4, and source 2 stays 4 in every
  // case.
  const std::vector<Case> cases = {
      {"defaults", false, -1, {0, 4, 4}, 0},    {"external main", true, -1, {4, 4, 4}, 2},
      {"copy of main", false, 0, {0, 1, 4}, 0}, {"media player", false, 2, {0, 2, 4}, 0},
      {"other value", false, 5, {0, 4, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHolder engine;
    // The process settings are set before Init because the sources are logged and chosen during
    // Start.
    SetExternalDeviceFlag(c.external);
    SetAudioSrcForAuxiliaryPublishChannel(c.aux);
    EngineLogCapture log;
    ASSERT_EQ(engine->Init(), 0);
    ASSERT_EQ(engine->Start(0), 0);
    std::vector<std::string> expected;
    for (size_t k = 0; k < c.codes.size(); ++k) {
      expected.push_back("[Info] engine -- audio source[" + std::to_string(k) + "] " +
                         std::to_string(c.codes[k]));
      EXPECT_EQ(engine->publish_channel(k)->proxy->kind(), c.codes[k]);
    }
    EXPECT_EQ(Chomped(LinesWith(log, "audio source[")), expected);
    EXPECT_EQ(engine->prep().capture_source_kind(), c.prep_kind);
    ASSERT_EQ(engine->Stop(), 0);
  }
  // The destroy step put the process settings back.
  EXPECT_FALSE(GetProcessCaptureSettings().external_main);
  EXPECT_EQ(GetProcessCaptureSettings().aux_source, -1);
}

}  // namespace
}  // namespace AVE
