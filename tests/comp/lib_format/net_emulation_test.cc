/*
 * Checks that the network emulation builder fills a parameter list with forty keys in a fixed
 * order and with set defaults. Also checks that rebuilding after RecycleAll reuses the same
 * records and name strings without any allocation, and that applying the list hands every key to a
 * target and then releases the list's whole pool.
 */
#include "comp/lib_format/net_emulation.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "comp/core/core_test_util.h"

namespace {

// Expected order: send side, then receive side, each with twelve model keys, then four pre keys
// and four post keys. The six enable keys are the only booleans.
const char* const kNames[] = {
    "send-model-enable",
    "send-model-prob_low_to_high",
    "send-model-prob_high_to_low",
    "send-model-prob_jitter_low",
    "send-model-prob_jitter_high",
    "send-model-prob_loss_low",
    "send-model-prob_loss_high",
    "send-model-delay",
    "send-model-jitter_burst",
    "send-model-jitter",
    "send-model-prob_reorder",
    "send-model-reorder_delay",
    "send-pre-enable",
    "send-pre-bps",
    "send-pre-max_queue_byte",
    "send-pre-max_queue_pkt",
    "send-post-enable",
    "send-post-bps",
    "send-post-max_queue_byte",
    "send-post-max_queue_pkt",
    "recv-model-enable",
    "recv-model-prob_low_to_high",
    "recv-model-prob_high_to_low",
    "recv-model-prob_jitter_low",
    "recv-model-prob_jitter_high",
    "recv-model-prob_loss_low",
    "recv-model-prob_loss_high",
    "recv-model-delay",
    "recv-model-jitter_burst",
    "recv-model-jitter",
    "recv-model-prob_reorder",
    "recv-model-reorder_delay",
    "recv-pre-enable",
    "recv-pre-bps",
    "recv-pre-max_queue_byte",
    "recv-pre-max_queue_pkt",
    "recv-post-enable",
    "recv-post-bps",
    "recv-post-max_queue_byte",
    "recv-post-max_queue_pkt",
};

TEST(NetEmulationTest, ListHoldsTheFortyKeysInOrder) {
  AVE::CParamList list;
  // Before any build the pool already holds 10 records; by the end of a build it holds 40, as the
  // reuse test shows after RecycleAll.
  EXPECT_EQ(list.AllocatedCount(), 10);  // the spare records made up front
  AVE::BuildNetworkEmulationList(&list);
  ASSERT_EQ(list.Count(), 40);
  int i = 0;
  for (const AVE::CParamKV* r = list.First(); r != nullptr; r = list.Next(r), ++i) {
    EXPECT_STREQ(r->name, kNames[i]);
  }
  EXPECT_EQ(i, 40);

  // Values are kept as doubles and narrowed to the record's type before comparing. Send and
  // receive defaults differ, for example delay 150 against 0 and pre bps 20000 against 150000.
  const struct {
    const char* name;
    int type;
    double value;
  } defaults[] = {
      {"send-model-enable", AVE::kParamBool, 0},
      {"send-model-prob_loss_low", AVE::kParamFloat, 0.2f},
      {"recv-model-prob_loss_high", AVE::kParamFloat, 0.2f},
      {"send-model-delay", AVE::kParamFloat, 150.0},
      {"recv-model-delay", AVE::kParamFloat, 0.0},
      {"send-pre-bps", AVE::kParamFloat, 20000},
      {"recv-pre-bps", AVE::kParamFloat, 150000},
      {"send-pre-max_queue_byte", AVE::kParamInt, 5000000},
      {"recv-pre-max_queue_byte", AVE::kParamInt, 3000000},
      {"recv-pre-max_queue_pkt", AVE::kParamInt, 2000},
      {"recv-post-enable", AVE::kParamBool, 0},
      {"send-post-bps", AVE::kParamFloat, 400000},
      {"recv-post-max_queue_byte", AVE::kParamInt, 600000},
      {"send-post-max_queue_pkt", AVE::kParamInt, 100},
  };
  for (const auto& d : defaults) {
    const AVE::CParamKV* r = list.Find(d.name);
    ASSERT_NE(r, nullptr) << d.name;
    EXPECT_EQ(r->type, d.type) << d.name;
    if (d.type == AVE::kParamFloat) {
      EXPECT_EQ(r->value.f, static_cast<float>(d.value)) << d.name;
    }
    if (d.type == AVE::kParamInt) {
      EXPECT_EQ(r->value.i, static_cast<int32_t>(d.value)) << d.name;
    }
    if (d.type == AVE::kParamBool) {
      // Booleans are only checked to be off, matching the switches all defaulting to off.
      EXPECT_FALSE(r->value.b) << d.name;
    }
  }
  // Every switch is off and every other key is a number.
  int booleans = 0;
  for (const AVE::CParamKV* r = list.First(); r != nullptr; r = list.Next(r)) {
    if (r->type == AVE::kParamBool) ++booleans;
  }
  EXPECT_EQ(booleans, 6);
}

// Record and name pointers from the first build go into one set, so the second build must hand out
// exactly those addresses again.
TEST(NetEmulationTest, SecondBuildReusesRecordsAndNames) {
  AVE::CParamList list;
  AVE::BuildNetworkEmulationList(&list);
  std::set<const void*> first;
  for (const AVE::CParamKV* r = list.First(); r != nullptr; r = list.Next(r)) {
    first.insert(r);
    first.insert(r->name);
  }
  list.RecycleAll();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.AllocatedCount(), 40);

  // Without working allocation hooks a count of zero would prove nothing, so the test stops here.
  ASSERT_TRUE(vexo::test::AllocationCounter::Works());
  long allocations = 0;
  {
    vexo::test::AllocationCounter counter;
    AVE::BuildNetworkEmulationList(&list);
    allocations = counter.Allocations();
  }
  EXPECT_EQ(allocations, 0);
  ASSERT_EQ(list.Count(), 40);
  EXPECT_EQ(list.AllocatedCount(), 40);
  int i = 0;
  for (const AVE::CParamKV* r = list.First(); r != nullptr; r = list.Next(r), ++i) {
    EXPECT_STREQ(r->name, kNames[i]);
    EXPECT_EQ(first.count(r), 1u);
    EXPECT_EQ(first.count(r->name), 1u);
  }
}

// Copies each name into a std::string, so the names can still be checked after
// ApplyNetworkEmulation has emptied the list. The target returns whatever result it was given.
class RecordingTarget : public AVE::INetEmulationTarget {
 public:
  explicit RecordingTarget(int result) : result_(result) {}
  int SetNetworkEmulation(const AVE::CParamList& list) override {
    for (const AVE::CParamKV* r = list.First(); r != nullptr; r = list.Next(r)) {
      names.emplace_back(r->name);
    }
    return result_;
  }
  std::vector<std::string> names;

 private:
  int result_;
};

// Apply builds the list itself and returns the target's result unchanged, both 0 and 7. Afterwards
// not even the 10 spare records remain allocated. A null target gives -1 and leaves the list
// empty.
TEST(NetEmulationTest, ApplyHandsTheListOverThenEmptiesThePool) {
  for (const int result : {0, 7}) {
    AVE::CParamList list;
    RecordingTarget target(result);
    EXPECT_EQ(AVE::ApplyNetworkEmulation(&list, &target), result);
    ASSERT_EQ(target.names.size(), 40u);
    EXPECT_EQ(target.names.front(), "send-model-enable");
    EXPECT_EQ(target.names.back(), "recv-post-max_queue_pkt");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.AllocatedCount(), 0);
  }
  AVE::CParamList list;
  EXPECT_EQ(AVE::ApplyNetworkEmulation(&list, nullptr), -1);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
