// The access-hub address manager: the walk through groups and nodes per link
// type, the wrap with its one exhaustion report, the link type the reports
// leave behind, and the fixed hosts' group.
#include "kernel/modules/net-agent/na_addr_mgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct CountingSink : QCNAAddrMgrSink {
  void OnAddressExhausted() override { ++exhausted; }
  int exhausted = 0;
};

QCNADispatchGroup Group(std::string name, std::vector<std::string> quic,
                        std::vector<std::string> mtcp) {
  QCNADispatchGroup g;
  g.group = std::move(name);
  g.quic_nodes = std::move(quic);
  g.mtcp_nodes = std::move(mtcp);
  return g;
}

std::string Node(const QCNANodeAddress& a) {
  return a.empty() ? std::string("-") : a.ip + ":" + std::to_string(a.port);
}

class AddrMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { mgr_.SetSink(&sink_); }
  QCNAAddrMgr mgr_;
  CountingSink sink_;
};

// Each step: an operation on the manager, then the QUIC and multi-TCP
// addresses it hands out next and the exhaustion reports so far.
TEST_F(AddrMgrTest, AddressWalkPerLinkType) {
  ASSERT_TRUE(
      mgr_.SetNetAgentAddress({Group("A", {"10.0.0.1:8000", "10.0.0.2:8000"}, {"10.1.0.1:8080"}),
                               Group("B", {}, {"10.1.0.2:8080"})},
                              {}));
  struct Step {
    const char* what;
    std::function<void()> op;
    const char* quic;
    const char* mtcp;
    int exhausted;
  } steps[] = {
      {"start", [] {}, "10.0.0.1:8000", "10.1.0.1:8080", 0},
      {"quic a1 fails", [&] { mgr_.AddressConnectFailed(1, "10.0.0.1", 0); }, "10.0.0.2:8000",
       "10.1.0.1:8080", 0},
      {"late report on a1 ignored", [&] { mgr_.AddressConnectFailed(1, "10.0.0.1", 0); },
       "10.0.0.2:8000", "10.1.0.1:8080", 0},
      {"quic a2 fails: wraps once", [&] { mgr_.AddressConnectFailed(1, "10.0.0.2", 0); },
       "10.0.0.1:8000", "10.1.0.1:8080", 1},
      // Group B has no QUIC node; the multi-TCP walk reaches it.
      {"mtcp b1 fails", [&] { mgr_.AddressConnectFailed(2, "10.1.0.1", 0); }, "10.0.0.1:8000",
       "10.1.0.2:8080", 1},
      {"mtcp b2 fails: wraps", [&] { mgr_.AddressConnectFailed(2, "10.1.0.2", 0); },
       "10.0.0.1:8000", "10.1.0.1:8080", 2},
      {"hub moves quic to the next group: wraps past B",
       [&] { mgr_.UseNextGroupAddress(1, "10.0.0.1"); }, "10.0.0.1:8000", "10.1.0.1:8080", 3},
      // A host that is only a prefix of the current node's host is not it.
      {"prefix of the current host ignored", [&] { mgr_.AddressConnectFailed(1, "10.0.0", 0); },
       "10.0.0.1:8000", "10.1.0.1:8080", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.op();
    EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), s.quic);
    EXPECT_EQ(Node(mgr_.GetConnectAddress(2)), s.mtcp);
    EXPECT_EQ(sink_.exhausted, s.exhausted);
  }
}

TEST_F(AddrMgrTest, ReportsSetTheLinkType) {
  struct Case {
    const char* what;
    uint32_t type;
    const char* ip;
    int reason;  // -1: a success report
    uint32_t link_type;
  } cases[] = {
      {"quic success", 1, "10.0.0.1", -1, 1},
      {"mtcp success", 2, "10.1.0.1", -1, 2},
      {"success on another address", 1, "10.9.9.9", -1, 7},
      {"connect failure", 1, "10.0.0.1", 0, 0},
      {"heartbeat time-out", 2, "10.1.0.1", 1, 4},
      {"hub refused", 1, "10.0.0.1", 2, 0},
      {"failure on another address", 1, "10.9.9.9", 1, 7},
      {"empty ip", 1, "", 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QCNAAddrMgr mgr;
    ASSERT_TRUE(mgr.SetNetAgentAddress({Group("A", {"10.0.0.1:8000"}, {"10.1.0.1:8080"})}, {}));
    // A known starting value, to see which reports leave it alone.
    mgr.AddressConnectSuccess(1, "10.0.0.1");
    mgr.AddressConnectFailed(2, "10.1.0.1", 1);  // 4, and mtcp wraps to b1
    const uint32_t before = mgr.GetLinkType();
    ASSERT_EQ(before, 4u);
    if (c.reason < 0) {
      mgr.AddressConnectSuccess(c.type, c.ip);
    } else {
      mgr.AddressConnectFailed(c.type, c.ip, c.reason);
    }
    EXPECT_EQ(mgr.GetLinkType(), c.link_type == 7 ? before : c.link_type);
    if (c.reason < 0) {
      // A success leaves the position where it is.
      EXPECT_EQ(Node(mgr.GetConnectAddress(c.type)),
                c.type == 1 ? "10.0.0.1:8000" : "10.1.0.1:8080");
    }
  }
}

TEST_F(AddrMgrTest, FixedHostsFormTheHardCodeGroupAfterTheDispatchGroups) {
  ASSERT_TRUE(mgr_.SetNetAgentAddress({}, {"hub-a.test", "10.5.5.5"}));
  ASSERT_EQ(mgr_.groups().size(), 1u);
  const QCNADispatchGroup& fixed = mgr_.groups()[0];
  EXPECT_EQ(fixed.group, "hard_code_group");
  EXPECT_EQ(fixed.quic_nodes, (std::vector<std::string>{"hub-a.test:8000", "10.5.5.5:8000"}));
  EXPECT_EQ(fixed.mtcp_nodes, (std::vector<std::string>{"hub-a.test:8080", "10.5.5.5:8080"}));

  ASSERT_TRUE(mgr_.SetNetAgentAddress({Group("A", {"10.0.0.1:8000"}, {})}, {"10.5.5.5"}));
  ASSERT_EQ(mgr_.groups().size(), 2u);
  EXPECT_EQ(mgr_.groups()[1].group, "hard_code_group");
  EXPECT_EQ(Node(mgr_.GetConnectAddress(2)), "10.5.5.5:8080");
  mgr_.AddressConnectFailed(1, "10.0.0.1", 0);
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "10.5.5.5:8000");
}

TEST_F(AddrMgrTest, EmptySetsAreRefusedAndAnEmptyManagerReportsExhaustion) {
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "-");
  EXPECT_EQ(sink_.exhausted, 1);
  EXPECT_FALSE(mgr_.SkipCurrentNode(1));

  ASSERT_TRUE(mgr_.SetNetAgentAddress({Group("A", {"10.0.0.1:8000"}, {})}, {}));
  EXPECT_FALSE(mgr_.SetNetAgentAddress({}, {}));
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "10.0.0.1:8000");
}

// A node that does not parse is skipped like a failed address; the walk
// goes on to the good one behind it, and wraps (one report) past the end.
TEST_F(AddrMgrTest, MalformedNodeIsSkippedAsAFailedAddress) {
  ASSERT_TRUE(mgr_.SetNetAgentAddress(
      {Group("A", {"no-port-here", "10.0.0.1:0", "10.0.0.2:8000"}, {})}, {}));
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "-");
  EXPECT_EQ(sink_.exhausted, 0);  // the position does not move by itself
  EXPECT_TRUE(mgr_.SkipCurrentNode(1));
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "-");
  EXPECT_TRUE(mgr_.SkipCurrentNode(1));
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "10.0.0.2:8000");
  mgr_.AddressConnectFailed(1, "10.0.0.2", 0);
  EXPECT_EQ(sink_.exhausted, 1);
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "-");
  EXPECT_TRUE(mgr_.SkipCurrentNode(1));
  EXPECT_TRUE(mgr_.SkipCurrentNode(1));
  EXPECT_EQ(Node(mgr_.GetConnectAddress(1)), "10.0.0.2:8000");
}

}  // namespace
