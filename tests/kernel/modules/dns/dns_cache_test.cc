/*
 * Tests QCDNSCache on its own: how GetResult orders and cuts the ips of the local and name-service
 * lists, how answers of the two sources merge per ip, how AdjustShare moves the local share, how
 * ip reports change state and freshness on the manual clock, and how each source's ttl expires.
 * Each test builds a fresh cache named "d", fills it through UpdateLocalResult and
 * UpdateVexoNSResult, and reads it back through GetResult or ips(). The helpers only turn ip texts
 * into family-2 addresses and results into plain ip lists.
 */
#include "kernel/modules/dns/dns_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/qc_capture_logger.h"
#include "support/runtime_test_util.h"

namespace {

// Keeps the given order; every address gets family 2.
std::vector<QCIPAddress> V4(std::initializer_list<const char*> ips) {
  std::vector<QCIPAddress> out;
  for (const char* ip : ips) out.push_back(QCIPAddress{ip, 2});
  return out;
}

QCQNSDomainRecord Record(const char* name) {
  QCQNSDomainRecord r;
  r.host = name;
  return r;
}

std::vector<std::string> CacheIps(const QCDNSResult& r) {
  std::vector<std::string> out;
  for (const QCDNSResultIp& ip : r.ips) out.push_back(ip.ip);
  return out;
}

// `local` and `vexons` are the places asked of each source, so a zero on one side asks nothing of
// it.
QCDNSResult Get(const QCDNSCache& c, int local, int vexons) {
  QCDNSResult r;
  c.GetResult(local, vexons, &r);
  return r;
}

// Local ips L1 L2 L3 (L3 also from the name service), name-service ips N1 N2;
// `reports` says how each fared (ip, report type: 1 unreachable, 2 TLS
// failure, 3 reached).
struct OrderCase {
  const char* name;
  std::vector<std::pair<const char*, int32_t>> reports;
  int local;
  int vexons;
  std::vector<std::string> want;  // local part sorted: the local list is shuffled
  size_t local_prefix;            // how many leading entries are compared as a set
};

TEST(DNSCacheTest, ResultOrdersReachedUntestedUnreachableTlsFailed) {
  const OrderCase cases[] = {
      {"all untested: local, then name service", {}, 5, 5, {"L1", "L2", "L3", "N1", "N2"}, 3},
      {"local only", {}, 5, 0, {"L1", "L2", "L3"}, 3},
      {"name service only; L3 counts as one of its places", {}, 0, 2, {"L3", "N1"}, 0},
      {"reached first, then untested, unreachable, TLS-failed",
       {{"N2", 3}, {"L1", 1}, {"N1", 2}, {"L2", 2}},
       5,
       5,
       {"N2", "L3", "L1", "L2", "N1"},
       0},
      {"reached known from both sources is listed once and uses a place of each",
       {{"L3", 3}},
       2,
       2,
       {"L3", "L1|L2", "N1"},
       0},
      {"unreachable local before unreachable name service, TLS last",
       {{"L1", 2}, {"L2", 2}, {"L3", 2}, {"N1", 2}, {"N2", 2}},
       5,
       5,
       {"L1", "L2", "L3", "N1", "N2"},
       3},
      {"counts cut each side", {{"N1", 3}}, 1, 1, {"N1", "L1|L2|L3"}, 0},
  };
  // Every case starts from the same cache, where L3 is in both lists, so reports of one case never
  // leak into the next.
  for (const OrderCase& c : cases) {
    QCDNSCache cache("d");
    cache.UpdateLocalResult(V4({"L1", "L2", "L3"}), 1000);
    cache.UpdateVexoNSResult(V4({"N1", "L3", "N2"}), Record("rec"), 7, 1000);
    for (const auto& [ip, type] : c.reports) cache.UpdateIpState(ip, type);
    std::vector<std::string> got = CacheIps(Get(cache, c.local, c.vexons));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    // Only the leading local part is sorted before comparing, since its order is shuffled; the
    // wanted prefix is written already sorted.
    std::vector<std::string> got_prefix(got.begin(), got.begin() + c.local_prefix);
    std::vector<std::string> want_prefix(c.want.begin(), c.want.begin() + c.local_prefix);
    std::sort(got_prefix.begin(), got_prefix.end());
    EXPECT_EQ(got_prefix, want_prefix) << c.name;
    // Wrapping both texts in bars makes only whole entries match, so "L1" cannot match inside a
    // longer ip.
    for (size_t i = c.local_prefix; i < got.size(); ++i) {
      // "a|b" accepts either (a place filled from the shuffled local list).
      EXPECT_NE(("|" + c.want[i] + "|").find("|" + got[i] + "|"), std::string::npos)
          << c.name << " at " << i << ": " << got[i];
    }
  }
}

TEST(DNSCacheTest, MergesAnswersOfBothSources) {
  vexo::test::QCCaptureLogger log;
  QCDNSCache cache("d");
  cache.UpdateVexoNSResult(V4({"N1"}), Record("first"), 1, 1000);
  cache.UpdateLocalResult(V4({"L1", "N1"}), 1000);
  // A name-service answer: an ip known only from the name service keeps what
  // it had; a local ip gains the bit, the tag, the value and the family.
  cache.UpdateVexoNSResult({QCIPAddress{"N1", 23}, QCIPAddress{"L1", 23}}, Record("second"), 2,
                           1000);
  // 3 is both source bits: N1 gained the local one and L1 the name-service one.
  for (const QCDNSCacheIp& e : cache.ips()) {
    EXPECT_EQ(e.sources, 3) << e.ip;
    if (e.ip == "L1") {
      EXPECT_EQ(e.tag, "second");
      EXPECT_EQ(e.value, 2);
      EXPECT_EQ(e.family, 23);
    }
  }
  // Two name-service answers and no local one: the first answer's tag, value and family stay.
  QCDNSCache only_ns("d");
  only_ns.UpdateVexoNSResult(V4({"N1"}), Record("first"), 1, 1000);
  only_ns.UpdateVexoNSResult({QCIPAddress{"N1", 23}}, Record("second"), 2, 1000);
  ASSERT_EQ(only_ns.ips().size(), 1u);
  EXPECT_EQ(only_ns.ips()[0].tag, "first");
  EXPECT_EQ(only_ns.ips()[0].value, 1);
  EXPECT_EQ(only_ns.ips()[0].family, 2);
  // Local-only requests see none of the name-service ips.
  EXPECT_TRUE(Get(only_ns, 5, 0).ips.empty());

  // L1 is already known, so the local update adds nothing and logs a count of zero.
  log.Clear();
  cache.UpdateLocalResult(V4({"L1"}), 1000);
  EXPECT_EQ(log.Count("new ip count:0"), 1);
  // The result carries the source bits, tag and value.
  const QCDNSResult r = Get(cache, 0, 5);
  ASSERT_FALSE(r.ips.empty());
  EXPECT_EQ(r.ips[0].sources, 3);
}

TEST(DNSCacheTest, AdjustShare) {
  struct Case {
    int local_ips;
    int vexons_ips;
    int share;
    int want;
  } cases[] = {
      {1, 4, 3, 1},  // fewer local ips than the share
      {4, 1, 3, 4},  // too few name-service ips for the rest
      {3, 2, 3, 3},  // both suffice
      {0, 0, 3, 0}, {5, 5, 5, 5},
  };
  for (const Case& c : cases) {
    QCDNSCache cache("d");
    std::vector<QCIPAddress> l;
    std::vector<QCIPAddress> n;
    for (int i = 0; i < c.local_ips; ++i) l.push_back({"L" + std::to_string(i), 2});
    for (int i = 0; i < c.vexons_ips; ++i) n.push_back({"N" + std::to_string(i), 2});
    cache.UpdateLocalResult(l, 1000);
    cache.UpdateVexoNSResult(n, Record("r"), 0, 1000);
    int share = c.share;
    // With 5 places and a share of 3, 4 local but 1 name-service ip leave 1 of the 2 other places
    // filled, so the share grows to 4; with 1 local ip it falls to 1.
    cache.AdjustShare(5, &share);
    EXPECT_EQ(share, c.want) << c.local_ips << "/" << c.vexons_ips;
  }
}

TEST(DNSCacheTest, ReachedIpMovesFirstAndStaysFreshFor600Seconds) {
  vexo::test::ScopedManualClock clock;
  QCDNSCache cache("d");
  cache.UpdateLocalResult(V4({"A", "B", "C"}), 1000);
  cache.UpdateIpState("A", 3);
  cache.UpdateIpState("B", 3);  // A back to untested, B reached
  int reached = 0;
  // State 1 is the reached state; only one ip may hold it.
  for (const QCDNSCacheIp& e : cache.ips()) reached += e.state == 1 ? 1 : 0;
  EXPECT_EQ(reached, 1);
  QCDNSResult r = Get(cache, 5, 0);
  EXPECT_EQ(r.ips[0].ip, "B");
  EXPECT_EQ(r.ips[0].state, 1);
  EXPECT_TRUE(r.reachedFresh);

  // Exactly 600000 ms after the report is still fresh; one more ms is not, yet B stays first.
  clock.Advance(600000);
  EXPECT_TRUE(Get(cache, 5, 0).reachedFresh);
  clock.Advance(1);
  r = Get(cache, 5, 0);
  EXPECT_EQ(r.ips[0].ip, "B");
  EXPECT_FALSE(r.reachedFresh);

  // Report type 1 gives state 2 and type 2 gives state 3; a report for an ip the cache lacks
  // changes nothing.
  cache.UpdateIpState("C", 1);
  cache.UpdateIpState("A", 2);
  cache.UpdateIpState("unknown", 3);
  cache.UpdateIpState("B", 9);  // only the time moves
  for (const QCDNSCacheIp& e : cache.ips()) {
    const int want = e.ip == "C" ? 2 : e.ip == "A" ? 3 : 1;
    EXPECT_EQ(e.state, want) << e.ip;
  }
  // The type-9 report on B moved its time, so the reached ip is fresh again.
  EXPECT_TRUE(Get(cache, 5, 0).reachedFresh);
}

TEST(DNSCacheTest, ExpiryFollowsEachSourcesTtlAndClearKeepsIt) {
  vexo::test::ScopedManualClock clock;
  QCDNSCache cache("d");
  // Before any answer neither source counts as expired.
  EXPECT_FALSE(cache.IsLocalExpired());
  EXPECT_FALSE(cache.IsVexoNSExpired());
  cache.UpdateLocalResult(V4({"A"}), 300000);
  cache.UpdateVexoNSResult(V4({"B"}), Record("r"), 0, 60000);
  // An answer expires only once strictly more than its ttl has passed: 60000 ms is not, 60001 ms
  // is; the local one follows at 300001 ms.
  clock.Advance(60000);
  EXPECT_FALSE(cache.IsVexoNSExpired());
  clock.Advance(1);
  EXPECT_TRUE(cache.IsVexoNSExpired());
  EXPECT_FALSE(cache.IsLocalExpired());
  clock.Advance(240000);
  EXPECT_TRUE(cache.IsLocalExpired());

  // ClearIps drops every ip but keeps the backup domain and ip, and leaves the local side expired.
  cache.SetBackup("backup.example", "1.2.3.4");
  cache.ClearIps();
  QCDNSResult r = Get(cache, 5, 5);
  EXPECT_TRUE(r.ips.empty());
  EXPECT_EQ(r.backupDomain, "backup.example");
  EXPECT_EQ(r.backupIp, "1.2.3.4");
  EXPECT_TRUE(cache.IsLocalExpired());
}

}  // namespace
