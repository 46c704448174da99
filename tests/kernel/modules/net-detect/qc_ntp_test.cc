// The network time sync service end to end on "net": against chronyd and
// against fake SNTP servers on loopback addresses of this process.
#include "kernel/modules/net-detect/qc_ntp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/modules/net-detect/net_detect_test_util.h"
#include "servers/ntp/chrony_server.h"
#include "servers/ntp/fake_sntp_server.h"
#include "servers/ntp/ntp_test_address.h"
#include "support/runtime_test_util.h"

namespace {

using ntp_fake::FakeSntpServer;
using ntp_fake::Reply;
using ntp_test::LoopbackForTest;
using vexo::test::WaitUntil;

// Every result the callback saw, in order.
class Results {
 public:
  QCNtpCallback Callback() {
    return [this](const QCNtpResult& r) {
      std::lock_guard<std::mutex> g(mutex_);
      all_.push_back(r);
    };
  }
  std::vector<QCNtpResult> all() {
    std::lock_guard<std::mutex> g(mutex_);
    return all_;
  }
  bool WaitFinal(int timeout_ms = 20000) {
    return WaitUntil(
        [&] {
          std::vector<QCNtpResult> a = all();
          return !a.empty() && a.back().bFinished;
        },
        timeout_ms);
  }
  QCNtpResult final_result() { return all().back(); }

 private:
  std::mutex mutex_;
  std::vector<QCNtpResult> all_;
};

// The service registered on "net" for one test.
class ScopedNtp {
 public:
  ScopedNtp() { QCNtp::GetInstance()->Init(); }
  ~ScopedNtp() { QCNtp::GetInstance()->Uninit(); }
  QCNtp* operator->() { return QCNtp::GetInstance().get(); }
};

QCNtpConfig FastConfig() {
  QCNtpConfig c;
  c.uMaxSamples = 8;
  c.uMinSamples = 8;
  c.uMinReplies = 5;
  c.uPollIntervalMs = 20;
  c.uReplyTimeoutMs = 1000;
  c.uSyncTimeoutMs = 30000;
  c.uEnoughServers = 10;
  c.uGoodDeviationMs = 50;
  return c;
}

TEST(NtpSyncTest, AgainstChronyd) {
  if (!ntp_test::ChronyServer::Installed()) GTEST_SKIP() << "chronyd is not installed";
  ntp_test::ChronyServer chrony(LoopbackForTest(0));
  ASSERT_TRUE(chrony.ok());
  net_detect_test::ScopedNames names({{"chrony.vexo.test", chrony.ip()}});
  ScopedNtp ntp;
  Results results;
  QCNtpConfig config = FastConfig();
  config.uPollIntervalMs = 100;
  ntp->StartNTPSync({"chrony.vexo.test"}, config, results.Callback());
  ASSERT_TRUE(results.WaitFinal());
  const QCNtpResult r = results.final_result();
  EXPECT_EQ(r.error, 0);
  EXPECT_LT(std::fabs(r.offset), 0.005);
  EXPECT_GT(r.maxDeviation, 0.0);
  EXPECT_EQ(chrony.Requests(), 8);
}

TEST(NtpSyncTest, OffsetOfAServerAheadBy200ms) {
  FakeSntpServer server(LoopbackForTest(0));
  ASSERT_TRUE(server.ok());
  server.SetOffset(0.2);
  server.SetDispersionMs(5);
  server.Start();
  net_detect_test::ScopedNames names({{"ahead.vexo.test", LoopbackForTest(0)}});
  ScopedNtp ntp;
  Results results;
  ntp->StartNTPSync({"ahead.vexo.test", "ahead.vexo.test"}, FastConfig(), results.Callback());
  ASSERT_TRUE(results.WaitFinal());
  std::vector<QCNtpResult> all = results.all();
  ASSERT_GE(all.size(), 2u);
  double previous = kNtpSentinel;
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_FALSE(all[i].bFinished);
    EXPECT_EQ(all[i].error, 0);
    // The offset is off by at most half the round trip, which the deviation
    // holds beside the server's 5 ms dispersion.
    EXPECT_NEAR(all[i].offset, 0.2, (all[i].maxDeviation - 5) / 1000 + 1e-4);
    EXPECT_LE(all[i].maxDeviation, previous);
    previous = all[i].maxDeviation;
  }
  EXPECT_EQ(all.back().error, 0);
  EXPECT_NEAR(all.back().offset, 0.2, 0.002);
  // One server for the name given twice.
  EXPECT_EQ(server.requests(), 8);
}

TEST(NtpSyncTest, NamesThatDoNotResolveFailAtOnce) {
  net_detect_test::ScopedNames names({});
  ScopedNtp ntp;
  const std::vector<std::vector<std::string>> lists = {
      {"a.vexo.invalid", "b.vexo.invalid"}, {"", ""}, {}};
  for (const auto& list : lists) {
    Results results;
    ntp->StartNTPSync(list, FastConfig(), results.Callback());
    ASSERT_TRUE(results.WaitFinal());
    std::vector<QCNtpResult> all = results.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].error, kNtpResolveFailed);
    EXPECT_EQ(all[0].offset, 0);
    EXPECT_EQ(all[0].maxDeviation, 0);
  }
}

// With one consistent server enough, the first to finish ends the sync
// while a silent one still waits, and nothing follows the final result.
TEST(NtpSyncTest, EnoughServersEndTheSyncEarly) {
  FakeSntpServer good(LoopbackForTest(0));
  FakeSntpServer silent(LoopbackForTest(1));
  ASSERT_TRUE(good.ok() && silent.ok());
  good.SetOffset(0.1);
  silent.SetDefault(Reply::kSilent);
  good.Start();
  silent.Start();
  net_detect_test::ScopedNames names(
      {{"good.vexo.test", LoopbackForTest(0)}, {"silent.vexo.test", LoopbackForTest(1)}});
  ScopedNtp ntp;
  Results results;
  QCNtpConfig config = FastConfig();
  config.uEnoughServers = 1;
  config.uReplyTimeoutMs = 2000;
  ntp->StartNTPSync({"silent.vexo.test", "good.vexo.test"}, config, results.Callback());
  ASSERT_TRUE(results.WaitFinal());
  const QCNtpResult r = results.final_result();
  EXPECT_EQ(r.error, 0);
  EXPECT_NEAR(r.offset, 0.1, 0.002);
  // The silent server had not finished its eight requests.
  EXPECT_LT(silent.requests(), 8);
  const size_t seen = results.all().size();
  ASSERT_TRUE(vexo::test::SettleTask(QCNetTaskHolder::GetInstance()->GetNetTask()));
  EXPECT_EQ(results.all().size(), seen);
}

// Five servers whose deviations are their dispersions (the loopback round
// trip adds well under a millisecond); uGoodDeviationMs 50.
TEST(NtpSyncTest, ChoosingTheResultTable) {
  struct Case {
    const char* name;
    std::vector<double> dispersions;  // server i runs 0.1 + i/100 s ahead
    double offset, deviation;
  };
  const Case cases[] = {
      {"the best below 50 ms alone", {60, 30, 20, 70, 80}, 0.12, 20},
      {"the mean of the three best", {90, 60, 70, 80, 95}, (0.12 + 0.13 + 0.11) / 3, 70},
      {"the mean of two", {70, 60}, 0.105, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeSntpServer>> servers;
    std::vector<std::pair<std::string, std::string>> names;
    std::vector<std::string> list;
    for (size_t i = 0; i < c.dispersions.size(); ++i) {
      servers.push_back(std::make_unique<FakeSntpServer>(LoopbackForTest(static_cast<int>(i))));
      ASSERT_TRUE(servers.back()->ok());
      servers.back()->SetOffset(0.1 + static_cast<double>(i) / 100);
      servers.back()->SetDispersionMs(c.dispersions[i]);
      servers.back()->Start();
      names.push_back({"s" + std::to_string(i) + ".vexo.test", LoopbackForTest(static_cast<int>(i))});
      list.push_back(names.back().first);
    }
    net_detect_test::ScopedNames scoped(names);
    ScopedNtp ntp;
    Results results;
    ntp->StartNTPSync(list, FastConfig(), results.Callback());
    ASSERT_TRUE(results.WaitFinal());
    const QCNtpResult r = results.final_result();
    EXPECT_EQ(r.error, 0);
    EXPECT_NEAR(r.offset, c.offset, 0.002);
    // Half the loopback round trip adds to each deviation; a wrong choice of
    // servers would be off by more than 3 ms.
    EXPECT_NEAR(r.maxDeviation, c.deviation, 3.0);
  }
}

// On the manual clock: the overall time-out ends a sync whose servers are
// silent, and a stopped sync says nothing more.
TEST(NtpSyncTest, SyncTimeoutAndStop) {
  vexo::test::ScopedManualClock clock;
  FakeSntpServer silent(LoopbackForTest(0));
  ASSERT_TRUE(silent.ok());
  silent.SetDefault(Reply::kSilent);
  net_detect_test::ScopedNames names({{"silent.vexo.test", LoopbackForTest(0)}});
  ScopedNtp ntp;
  QCNtpConfig config = FastConfig();
  config.uPollIntervalMs = 1000;
  config.uReplyTimeoutMs = 2000;
  config.uSyncTimeoutMs = 5000;
  CVEXOTaskBase* net = QCNetTaskHolder::GetInstance()->GetNetTask();

  Results timed_out;
  ntp->StartNTPSync({"silent.vexo.test"}, config, timed_out.Callback());
  ASSERT_TRUE(vexo::test::SettleTask(net));
  clock.Advance(4999);
  ASSERT_TRUE(vexo::test::DrainDue(net));
  EXPECT_TRUE(timed_out.all().empty());
  clock.Advance(1);
  ASSERT_TRUE(timed_out.WaitFinal());
  std::vector<QCNtpResult> all = timed_out.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].error, kNtpSyncTimeout);

  Results stopped;
  ntp->StartNTPSync({"silent.vexo.test"}, config, stopped.Callback());
  ASSERT_TRUE(vexo::test::SettleTask(net));
  ntp->StopNTPSync();
  ASSERT_TRUE(vexo::test::SettleTask(net));
  for (int i = 0; i < 10; ++i) {
    clock.Advance(1000);
    ASSERT_TRUE(vexo::test::DrainDue(net));
  }
  EXPECT_TRUE(stopped.all().empty());
}

}  // namespace
