#include "kernel/modules/dns/vexons-request/qns_addr_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/qc_capture_logger.h"

namespace {

QCQNSAddress U(const std::string& ip) { return {kQNSTransportUdp, ip, 2, 53}; }
QCQNSAddress T(const std::string& ip) { return {kQNSTransportTcp, ip, 2, 80}; }

// A group as text: "U1u,T1t" (ip and the transport it is tried over).
std::string Text(const std::vector<QCQNSAddress>& group) {
  std::string s;
  for (const QCQNSAddress& a : group) {
    if (!s.empty()) s += ",";
    s += a.ip + (a.transport == kQNSTransportUdp ? "u" : "t");
  }
  return s;
}

std::vector<std::string> Texts(const std::vector<std::vector<QCQNSAddress>>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(Text(g));
  return out;
}

struct GroupCase {
  const char* name;
  int32_t source;
  std::vector<QCQNSAddress> addresses;
  std::vector<std::string> groups;
};

TEST(QNSAddrMgrTest, GroupsBySource) {
  const GroupCase cases[] = {
      {"service U1..U3 T1..T3",
       2,
       {U("U1"), T("T1"), U("U2"), T("T2"), U("U3"), T("T3")},
       {"U1u", "U2u,T1t", "U3u,T2t"}},
      {"service one UDP two TCP", 2, {T("T1"), U("U1"), T("T2")}, {"U1u"}},
      {"service TCP only", 2, {T("T1"), T("T2")}, {}},
      {"service skips other kinds",
       2,
       {{7, "X", 2, 1}, U("U1"), U("U2"), T("T1")},
       {"U1u", "U2u,T1t"}},
      {"resolved R1 R2", 1, {T("R1"), T("R2")}, {"R1u", "R1u,R1t", "R2u,R2t"}},
      {"configured C1..C3", 0, {U("C1"), T("C2"), U("C3")}, {"C1u,C2u", "C1t,C2t"}},
      {"configured C1", 0, {U("C1")}, {"C1u", "C1t"}},
      {"unknown source", 5, {U("X")}, {}},
  };
  for (const GroupCase& c : cases) {
    QCQNSAddrMgr mgr;
    mgr.UpdateAddresses(c.addresses, c.source);
    EXPECT_EQ(Texts(mgr.Groups()), c.groups) << c.name;
    // A copy keeps the family and port of its entry.
    for (const auto& g : mgr.Groups()) {
      for (const QCQNSAddress& a : g) EXPECT_NE(a.port, 0) << c.name;
    }
  }
}

TEST(QNSAddrMgrTest, SourcesAreOrderedServiceResolvedConfigured) {
  QCQNSAddrMgr mgr;
  vexo::test::QCCaptureLogger log;
  mgr.UpdateAddresses({U("C1")}, 0);
  EXPECT_EQ(log.Count("total count:2"), 1);
  mgr.UpdateAddresses({T("R1")}, 1);
  mgr.UpdateAddresses({U("S1")}, 2);
  EXPECT_EQ(Texts(mgr.Groups()), (std::vector<std::string>{"S1u", "R1u", "R1u,R1t", "C1u", "C1t"}));
  // Clearing a source rebuilds without it; no configured list, no count.
  log.Clear();
  mgr.UpdateAddresses({}, 0);
  EXPECT_EQ(Texts(mgr.Groups()), (std::vector<std::string>{"S1u", "R1u", "R1u,R1t"}));
  EXPECT_EQ(log.Count("total count"), 0);
}

TEST(QNSAddrMgrTest, SuccessPinsTheAddressUntilItFails) {
  QCQNSAddrMgr mgr;
  EXPECT_TRUE(mgr.GetCurrentGroup().empty());
  mgr.UpdateAddresses({T("R1"), T("R2")}, 1);  // [R1u] [R1u,R1t] [R2u,R2t]
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "R1u");

  mgr.ReportSuccess(T("R2"));
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "R2t");
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "R2t");
  // Another address failing leaves the pin: it is not in the current group.
  mgr.ReportFailure(U("elsewhere"));
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "R2t");
  // The pinned one failing unpins it and moves on from group 0 to group 1.
  mgr.ReportFailure(T("R2"));
  EXPECT_EQ(mgr.index(), 1u);
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "R1u,R1t");

  // A failure of the current group's address moves on, with the transport
  // compared too; after the last group comes the first.
  mgr.ReportFailure(T("R2"));  // R2 over TCP is not in [R1u,R1t]
  EXPECT_EQ(mgr.index(), 1u);
  mgr.ReportFailure(T("R1"));
  EXPECT_EQ(mgr.index(), 2u);
  mgr.ReportFailure(U("R2"));
  EXPECT_EQ(mgr.index(), 0u);
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "R1u");

  // An update starts again at group 0 without a pin.
  mgr.ReportSuccess(U("R1"));
  mgr.UpdateAddresses({U("S1")}, 2);
  EXPECT_EQ(Text(mgr.GetCurrentGroup()), "S1u");
  EXPECT_EQ(mgr.index(), 0u);
}

}  // namespace
