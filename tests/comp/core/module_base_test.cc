/*
 * Checks what a module gets from the base class and how ports wire two modules together. The bare
 * base answers 0 to every lifecycle call, returns an all-zero port for any input index and refuses
 * every Connect. A producer keeps a copy of the port it is given and, on each push, calls that
 * port's format, control and data callbacks in that order. A consumer fills in data and control
 * only for input 0, so the test also shows that calling a callback left unset does nothing and
 * returns 0.
 */
#include "comp/core/module_base.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comp/core/data_buffer.h"
#include "comp/core/media_format.h"

namespace {

TEST(ModuleBaseTest, BaseDefaults) {
  AVE::CModuleBase unnamed;
  // Without a name the base reports a fixed placeholder.
  EXPECT_STREQ(unnamed.GetName(), "<module>");
  AVE::CModuleBase named("vclk-generic");
  EXPECT_STREQ(named.GetName(), "vclk-generic");

  EXPECT_EQ(named.Create(), 0);
  EXPECT_EQ(named.AttachContext(nullptr), 0);
  EXPECT_EQ(named.Initialize(), 0);
  EXPECT_EQ(named.Start(), 0);
  EXPECT_EQ(named.Stop(), 0);
  EXPECT_EQ(named.Uninit(), 0);
  // The base handles an event without any visible effect; the call only has to return.
  named.OnEvent(1, 0, 0);

  const AVE::ModulePort zero{};
  // Negative and out-of-range indexes get the same zero port as valid ones, and Connect fails for
  // each with -1.
  for (int input : {0, 1, 7, -1}) {
    AVE::ModulePort port = named.GetInputPort(input);
    EXPECT_EQ(std::memcmp(&port, &zero, sizeof(port)), 0) << input;
    EXPECT_EQ(named.Connect(input, &port), -1);
  }
}

// A producer with one output that pushes through whatever port it was given.
class Producer : public AVE::CModuleBase {
 public:
  Producer() : CModuleBase("producer") {}
  int Connect(int output, const AVE::ModulePort* peer) override {
    if (output != 0) return -1;
    // The port is copied by value, so the producer keeps working after the caller's port goes out
    // of scope.
    out_ = *peer;
    return 0;
  }
  int Push(AVE::CDataBufferImpl* buffer) {
    AVE::MediaFormat format;
    // The consumer never sets the format callback, so this call is the empty case, and Push still
    // returns the data callback's result.
    out_.format.Call(&format);
    const AVE::ModuleControl reset{2, 0};
    out_.control.Call(&reset);
    return out_.data.Call(buffer);
  }

 private:
  AVE::ModulePort out_;
};

class Consumer : public AVE::CModuleBase {
 public:
  Consumer() : CModuleBase("consumer") {}
  AVE::ModulePort GetInputPort(int input) override {
    // Any index other than 0 yields a port whose callbacks are all unset.
    if (input != 0) return AVE::ModulePort{};
    AVE::ModulePort port;
    // The lambdas capture nothing, so each converts to a plain function pointer and gets its
    // object back through the context pointer.
    port.data = {this, [](void* self, AVE::CDataBufferImpl*) {
                   static_cast<Consumer*>(self)->data_calls++;
                   return 0;
                 }};
    port.control = {this, [](void* self, const AVE::ModuleControl* c) {
                      static_cast<Consumer*>(self)->last_control = c->code;
                      return 0;
                    }};
    return port;
  }
  int data_calls = 0;
  int last_control = -1;
};

TEST(ModuleBaseTest, WiringPassesThePortAndAnEmptyPortIsANoOp) {
  Producer producer;
  Consumer consumer;
  AVE::CDataBufferImpl buffer;
  AVE::ModulePort port = consumer.GetInputPort(0);
  ASSERT_EQ(producer.Connect(0, &port), 0);
  EXPECT_EQ(producer.Connect(1, &port), -1);
  EXPECT_EQ(producer.Push(&buffer), 0);
  EXPECT_EQ(consumer.data_calls, 1);
  // Push sent control code 2, which the consumer recorded.
  EXPECT_EQ(consumer.last_control, 2);

  Producer unconnected;
  AVE::ModulePort empty = consumer.GetInputPort(5);
  // Connecting an empty port succeeds; the failure would only show on use.
  ASSERT_EQ(unconnected.Connect(0, &empty), 0);
  EXPECT_EQ(unconnected.Push(&buffer), 0);
  // The empty port's data callback did nothing, so the count stays at 1 from the first push.
  EXPECT_EQ(consumer.data_calls, 1);
}

}  // namespace
