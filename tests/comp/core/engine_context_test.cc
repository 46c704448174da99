/*
 * Tests the engine context's tick fan-out, service registry and video clock table. The ticker from
 * GetTicker calls the added tick sinks in adding order, then extra tick one and extra tick two,
 * whatever order they were set in; the sink table takes 102 entries and logs one error on the
 * next. Services go into three slots, are found by exact, case-sensitive name and keep one
 * reference each until the context is destroyed. The video clock table takes 204 sinks and passes
 * each the given seconds.
 */
#include "comp/core/engine_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comp/core/core_test_util.h"

namespace {

using AVE::Callback;
using AVE::CEngineContext;

struct Trace {
  std::vector<int> calls;
};

// Appends its id on each tick, so the trace shows the call order.
struct ContextSink {
  Trace* trace;
  int id;
  static int Tick(void* self) {
    auto* s = static_cast<ContextSink*>(self);
    s->trace->calls.push_back(s->id);
    return 0;
  }
};

TEST(EngineContextTest, TickCallsSinksInOrderThenTheExtraTicks) {
  vexo::test::EngineLogCapture capture;
  CEngineContext context;
  Trace trace;
  std::vector<ContextSink> sinks;
  for (int i = 0; i < 103; ++i) sinks.push_back(ContextSink{&trace, i});
  ContextSink extra1{&trace, 1001}, extra2{&trace, 1002};

  Callback ticker;
  ASSERT_EQ(context.GetTicker(&ticker), 0);
  // With nothing registered the call makes no calls.
  ticker.Call();  // no sinks: the extra ticks do nothing yet
  EXPECT_TRUE(trace.calls.empty());

  for (int i = 0; i < 102; ++i) ASSERT_EQ(context.AddTickSink(Callback{&sinks[i], &ContextSink::Tick}), 0);
  // The 103rd sink is refused with -1 and exactly one error line.
  EXPECT_EQ(context.AddTickSink(Callback{&sinks[102], &ContextSink::Tick}), -1);
  EXPECT_EQ(capture.Count("[ERROR] context -- add tick sink failed\n"), 1);
  // Set in reverse order to show the call order does not depend on setting order.
  context.SetExtraTick2(Callback{&extra2, &ContextSink::Tick});
  context.SetExtraTick1(Callback{&extra1, &ContextSink::Tick});

  EXPECT_EQ(ticker.Call(), 0);
  std::vector<int> expected;
  for (int i = 0; i < 102; ++i) expected.push_back(i);
  expected.push_back(1001);
  expected.push_back(1002);
  EXPECT_EQ(trace.calls, expected);
}

class Service : public AVE::IService {
 public:
  explicit Service(const char* name) : name_(name) {}
  const char* GetName() override { return name_.c_str(); }

 private:
  std::string name_;
};

TEST(EngineContextTest, ServicesAreFoundByExactNameInThreeSlots) {
  AVE::CRefPtr<Service> tracer(new Service("EventTrace"));
  AVE::CRefPtr<Service> second(new Service("Second"));
  AVE::CRefPtr<Service> third(new Service("Third"));
  AVE::CRefPtr<Service> fourth(new Service("Fourth"));
  {
    CEngineContext context;
    context.AddService(tracer.Get());
    context.AddService(second.Get());
    context.AddService(third.Get());
    context.AddService(fourth.Get());
    EXPECT_EQ(tracer->RefCount(), 2);
    // The fourth service finds no free slot, so the context holds no reference to it and cannot
    // find it.
    EXPECT_EQ(fourth->RefCount(), 1);  // dropped, no reference kept
    EXPECT_EQ(context.GetService("EventTrace"), tracer.Get());
    EXPECT_EQ(context.GetService("eventtrace"), nullptr);
    EXPECT_EQ(context.GetService("Third"), third.Get());
    EXPECT_EQ(context.GetService("Fourth"), nullptr);
    EXPECT_EQ(context.GetService("EventTrace")->RefCount(), 2);  // none taken for the caller
  }
  EXPECT_EQ(tracer->RefCount(), 1);  // released with the context
}

TEST(EngineContextTest, VideoClockTableHolds204Sinks) {
  CEngineContext context;
  struct Video {
    double last = -1;
    int calls = 0;
    // Adds the second argument to the seconds, so last equals 2.5 only if that argument is passed
    // as zero.
    static int Tick(void* self, double seconds, double zero) {
      auto* v = static_cast<Video*>(self);
      v->last = seconds + zero;
      v->calls++;
      return 0;
    }
  } video;
  for (int i = 0; i < 204; ++i) {
    ASSERT_EQ(context.AddVideoClockSink(CEngineContext::VideoClockSink{&video, &Video::Tick}), 0);
  }
  // The 205th sink is refused and the count stays at 204.
  EXPECT_EQ(context.AddVideoClockSink(CEngineContext::VideoClockSink{&video, &Video::Tick}), -1);
  EXPECT_EQ(context.VideoClockSinkCount(), 204);
  context.RunVideoClockSinks(2.5);
  EXPECT_EQ(video.calls, 204);
  EXPECT_EQ(video.last, 2.5);
}

}  // namespace
