// The SNTP exchange with one server against the fake SNTP server, on the
// manual clock: the test moves time, lets the fake server answer what is
// waiting, and lets the answers arrive, so each exchange is in lock step.
#include "kernel/modules/net-detect/qc_ntpassi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/modules/net-detect/net_detect_test_util.h"
#include "servers/ntp/fake_sntp_server.h"
#include "servers/ntp/ntp_test_address.h"
#include "support/runtime_test_util.h"

namespace {

using ntp_fake::Reply;
using ntp_test::LoopbackForTest;

struct Owner : IQCNtpassiCallback {
  void OnServerDone(int32_t code) override { done.push_back(code); }
  void OnSample(double offset, double deviation) override { samples.push_back({offset, deviation}); }
  std::vector<int32_t> done;
  std::vector<std::pair<double, double>> samples;
};

class NtpassiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vexo::test::RunOnTask(io_.get(), [&] { ntp_.reset(); });
  }

  // A server for "ntp.vexo.test", started.
  void Make(uint32_t max, uint32_t min, uint32_t min_replies, uint32_t good = 101) {
    ASSERT_TRUE(server_.ok());
    bool started = false;
    vexo::test::RunOnTask(io_.get(), [&] {
      ntp_ = std::make_unique<QCNtpassi>("ntp.vexo.test", max, min, min_replies, 1000, 2000, good);
      ntp_->SetCallback(&owner_);
      started = ntp_->Start();
    });
    ASSERT_TRUE(started);
  }

  // Moves the clock, runs what fell due, lets the fake server answer every
  // waiting request and lets the answers arrive. A request already out (the
  // first one may leave at once) is answered before the clock moves.
  void Step(uint64_t ms, bool serve = true) {
    if (serve && server_.ServePending() > 0) {
      ASSERT_TRUE(vexo::test::SettleTask(io_.get()));
    }
    clock_.Advance(ms);
    ASSERT_TRUE(vexo::test::DrainDue(io_.get()));
    if (serve) server_.ServePending();
    ASSERT_TRUE(vexo::test::SettleTask(io_.get()));
  }

  // A copy of the samples, read on the task.
  std::vector<NtpSample> Samples() {
    std::vector<NtpSample> out;
    vexo::test::RunOnTask(io_.get(), [&] { out = ntp_->samples(); });
    return out;
  }

  vexo::test::ScopedManualClock clock_;
  net_detect_test::ScopedNames names_{{{"ntp.vexo.test", LoopbackForTest(0)}}};
  ntp_fake::FakeSntpServer server_{LoopbackForTest(0)};
  vexo::test::IoTask io_{"ntp_io"};
  Owner owner_;
  std::unique_ptr<QCNtpassi> ntp_;
};

enum Kind { kValid, kInvalid, kTimeout };

Kind KindOf(const NtpSample& s) {
  return s.IsTimeout() ? kTimeout : s.IsValid() ? kValid : kInvalid;
}

// Each misbehaviour of the server against the sample it gives; the next
// request follows in every case.
TEST_F(NtpassiTest, MisbehavingRepliesTable) {
  struct Case {
    const char* name;
    Reply reply;
    Kind kind;
  };
  const Case cases[] = {
      {"normal", Reply::kNormal, kValid},
      {"47 bytes", Reply::kShort, kInvalid},
      {"49 bytes", Reply::kLong, kInvalid},
      {"stratum 0", Reply::kStratum0, kInvalid},
      {"mode 3", Reply::kMode3, kInvalid},
      {"dispersion 100 ms", Reply::kBigDispersion, kInvalid},
      {"reference 4000 s old", Reply::kOldReference, kInvalid},
      {"stale originate", Reply::kStaleOriginate, kTimeout},
      {"silence", Reply::kSilent, kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_.requests();
    server_.Script({c.reply, Reply::kNormal});
    Make(2, 2, 1);
    Step(500);  // the first request goes out within 0-500 ms
    ASSERT_EQ(server_.requests(), before + 1);
    if (c.kind == kTimeout) {
      EXPECT_TRUE(Samples().empty());
      Step(1999);
      EXPECT_TRUE(Samples().empty());
      Step(1);  // the reply time-out
    }
    std::vector<NtpSample> s = Samples();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(KindOf(s[0]), c.kind);
    Step(1250);  // the next request within 750-1250 ms
    EXPECT_EQ(server_.requests(), before + 2);
    s = Samples();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(KindOf(s[1]), kValid);
    TearDown();
  }
}

TEST_F(NtpassiTest, OffsetOfTheServerAndTheDumpLine) {
  net_detect_test::LockedLogCapture log;
  server_.SetOffset(0.2);
  server_.SetDispersionMs(12.5);
  server_.Script({Reply::kNormal, Reply::kShort, Reply::kSilent});
  Make(3, 3, 1);
  Step(500);
  Step(1250);
  Step(1250);
  Step(2000);
  std::vector<NtpSample> s = Samples();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NEAR(s[0].offset, 0.2, 1e-6);
  EXPECT_NEAR(s[0].rtt, 0.0, 1e-6);
  EXPECT_NEAR(s[0].dispersion, 12.5, 0.01);
  ASSERT_EQ(owner_.samples.size(), 1u);
  EXPECT_NEAR(owner_.samples[0].second, 12.5, 0.01);
  EXPECT_EQ(owner_.done, std::vector<int32_t>{0});
  vexo::test::RunOnTask(io_.get(), [&] { ntp_->Dump(); });
  EXPECT_EQ(log.Count("ntp",
                      "Dump\\. m_domain:ntp\\.vexo\\.test, m_offset#rtt#dispersion: "
                      "\\[0\\.2000#0\\.000000#12\\.50\\], \\[INVALID\\], \\[TIMEOUT\\]"),
            1);
}

TEST_F(NtpassiTest, SendsExactlyTheMaximumWhateverTheAnswers) {
  server_.SetDefault(Reply::kSilent);
  Make(8, 8, 5);
  for (int i = 0; i < 60; ++i) Step(500);
  EXPECT_EQ(server_.requests(), 8);
  std::vector<NtpSample> s = Samples();
  ASSERT_EQ(s.size(), 8u);
  for (const NtpSample& x : s) EXPECT_TRUE(x.IsTimeout());
  EXPECT_EQ(owner_.done, std::vector<int32_t>{kNtpTooFewReplies});
}

// With a high maximum, sending goes on past the minimum until enough
// replies came.
TEST_F(NtpassiTest, ContinuesUntilEnoughReplies) {
  server_.Script({Reply::kSilent, Reply::kSilent, Reply::kSilent, Reply::kSilent, Reply::kSilent,
                  Reply::kSilent});
  Make(100, 8, 5);
  for (int i = 0; i < 80; ++i) Step(500);
  EXPECT_EQ(server_.requests(), 11);
  EXPECT_EQ(Samples().size(), 11u);
  EXPECT_EQ(owner_.done, std::vector<int32_t>{0});
}

TEST_F(NtpassiTest, ReplyFromAnotherAddressIsIgnored) {
  ASSERT_TRUE(server_.ReplyFrom(LoopbackForTest(1)));
  Make(1, 1, 1);
  Step(500);
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_TRUE(Samples().empty());
  Step(2000);
  std::vector<NtpSample> s = Samples();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].IsTimeout());
  EXPECT_EQ(owner_.done, std::vector<int32_t>{kNtpTooFewReplies});
}

// A late answer to a request that timed out, arriving after the server has
// reported, changes nothing.
TEST_F(NtpassiTest, AnswerAfterTheEndIsIgnored) {
  Make(2, 1, 0);
  Step(500, false);
  Step(2000, false);
  ASSERT_EQ(Samples().size(), 1u);
  ASSERT_EQ(owner_.done, std::vector<int32_t>{kNtpInconsistent});
  EXPECT_EQ(server_.ServePending(), 1);
  ASSERT_TRUE(vexo::test::SettleTask(io_.get()));
  EXPECT_EQ(Samples().size(), 1u);
  EXPECT_TRUE(owner_.samples.empty());
  EXPECT_EQ(owner_.done.size(), 1u);
}

TEST_F(NtpassiTest, UnknownNameDoesNotStart) {
  bool started = true;
  vexo::test::RunOnTask(io_.get(), [&] {
    ntp_ = std::make_unique<QCNtpassi>("nowhere.vexo.test", 8, 8, 5, 1000, 2000, 101);
    started = ntp_->Start();
  });
  EXPECT_FALSE(started);
}

// Samples with chosen offsets and dispersions (the rtt is 0 on the manual
// clock, so the deviation is the dispersion): consistency, score and result.
TEST_F(NtpassiTest, ConsistencyScoreAndResultTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> samples;  // offset s, dispersion ms
    uint32_t threshold;
    bool consistent;
    double score, offset, deviation;
  };
  const Case cases[] = {
      {"offsets about 0.2 s agree",
       {{0.200, 10}, {0.203, 10}, {0.198, 10}, {0.201, 10}, {0.199, 10}},
       101, true, 10, 0.199, 10},
      {"offsets alternating +0.3 and -0.1 do not",
       {{0.3, 10}, {-0.1, 10}, {0.3, 10}, {-0.1, 10}},
       101, false, 10, -0.1, 10},
      {"a mean below 50 ms agrees however scattered",
       {{0.2, 10}, {-0.2, 10}, {0.1, 10}, {-0.08, 10}},
       101, true, 10, -0.08, 10},
      {"the best sample within the threshold is the result",
       {{0.2, 12.5}, {0.3, 5}, {0.25, 40}},
       101, true, 5, 0.3, 5},
      {"beyond the threshold the means are",
       {{0.2, 12.5}, {0.3, 5}, {0.25, 40}},
       1, true, 57.5 / 3, 0.25, 57.5 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.samples.size());
    server_.SetOffset(c.samples[0].first);
    server_.SetDispersionMs(c.samples[0].second);
    Make(n, n, n, c.threshold);
    Step(500);
    for (uint32_t i = 1; i < n; ++i) {
      server_.SetOffset(c.samples[i].first);
      server_.SetDispersionMs(c.samples[i].second);
      Step(1250);
    }
    ASSERT_EQ(Samples().size(), n);
    bool consistent = false;
    double score = 0, offset = 0, deviation = 0;
    vexo::test::RunOnTask(io_.get(), [&] {
      consistent = ntp_->IsConsistent();
      score = ntp_->GetScore();
      offset = ntp_->GetResult(&deviation);
    });
    EXPECT_EQ(consistent, c.consistent);
    EXPECT_NEAR(score, c.score, 0.02);
    EXPECT_NEAR(offset, c.offset, 1e-4);
    EXPECT_NEAR(deviation, c.deviation, 0.02);
    ASSERT_EQ(owner_.done.size(), 1u);
    EXPECT_EQ(owner_.done[0], c.consistent ? 0 : kNtpInconsistent);
    owner_.done.clear();
    TearDown();
  }
}

}  // namespace
