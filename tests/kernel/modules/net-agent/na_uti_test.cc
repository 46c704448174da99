// Node texts, node lists, local-DNS groups and the agent state names.
#include "kernel/modules/net-agent/na_uti.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/qc_capture_logger.h"

namespace {

// Each row pins one parse outcome: spaces around host and port are trimmed, brackets around an
// IPv6 host are stripped, an unbracketed "::1:443" splits at its last colon, and the port must be
// plain digits from 1 to 65535, so "80x", "-80", "0", "65536" and the 13-digit "0000000000080" all
// fail.
TEST(NAUtiTest, GetAddressFromNode) {
  struct {
    const char* node;
    const char* host;
    uint32_t port;
  } cases[] = {
      {"1.2.3.4:8000", "1.2.3.4", 8000},
      {" host :80", "host", 80},
      {"host: 443 ", "host", 443},
      {"[::1]:443", "::1", 443},
      {" [ ::1 ] :443", "::1", 443},
      {"[]:443", "", 0},
      {"::1:443", "::1", 443},
      {"host:65535", "host", 65535},
      {"host", "", 0},
      {"host:0", "", 0},
      {"host:", "", 0},
      {"host:99999", "", 0},
      {"host:65536", "", 0},
      {"host:80x", "", 0},
      {"host:-80", "", 0},
      {"host:0000000000080", "", 0},
      {":80", "", 0},
      {" :80", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    // Both outputs start with junk so that a failed parse is seen to clear them: every failing row
    // expects host "" and port 0, not the values passed in.
    std::string host = "stale";
    uint32_t port = 7;
    bool ok = QCNAUti::GetAddressFromNode(c.node, host, port);
    // Success is read off the expected port, so every failing row has to list port 0 and every
    // passing row a nonzero one.
    EXPECT_EQ(ok, c.port != 0) << '"' << c.node << '"';
    EXPECT_EQ(host, c.host) << '"' << c.node << '"';
    EXPECT_EQ(port, c.port) << '"' << c.node << '"';
  }
}

TEST(NAUtiTest, NodeWithoutColonIsLogged) {
  vexo::test::QCCaptureLogger log;
  std::string host;
  uint32_t port = 0;
  // Only this call, with no colon at all, may log; "host:0" also fails but must stay silent, which
  // the single captured line checks.
  QCNAUti::GetAddressFromNode("host", host, port);
  QCNAUti::GetAddressFromNode("host:0", host, port);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "GetAddressFromNode failed");
  EXPECT_EQ(lines[0].module, "QCNAUti");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].tags, LogTags{"NetAgent"});
}

// The output is as long as the longer of the two lists and both are cycled, so hosts {a,b} with
// ports {1,2,3} give a:1, b:2, a:3; an empty list on either side adds nothing.
TEST(NAUtiTest, MakeNodeList) {
  using Strings = std::vector<std::string>;
  struct {
    Strings hosts;
    std::vector<uint32_t> ports;
    Strings nodes;
  } cases[] = {
      {{"a", "b"}, {80}, {"a:80", "b:80"}},
      {{"a"}, {1, 2, 3}, {"a:1", "a:2", "a:3"}},
      {{"a", "b"}, {1, 2, 3}, {"a:1", "b:2", "a:3"}},
      {{}, {80}, {}},
      {{"a"}, {}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty list shows that MakeNodeList appends and never clears what the
    // caller already had.
    Strings nodes = {"kept"};
    QCNAUti::MakeNodeList(c.hosts, c.ports, nodes);
    Strings expected = {"kept"};
    expected.insert(expected.end(), c.nodes.begin(), c.nodes.end());
    EXPECT_EQ(nodes, expected);
  }
}

TEST(NAUtiTest, BuildLocalDNSGroups) {
  QCNADispatchInfo info;
  info.groups.push_back({"first", {"x:1"}, {}});
  // One "localdns" group is appended per address, after the existing "first" group, each with one
  // QUIC node on 8000 and one MTCP node on 8080; the integer paired with each address (2, 23)
  // shows up in none of the node texts.
  QCNAUti::BuildLocalDNSGroups(info, {{"10.0.0.1", 2}, {"fe80::1", 23}});
  ASSERT_EQ(info.groups.size(), 3u);
  EXPECT_EQ(info.groups[0].group, "first");
  EXPECT_EQ(info.groups[1].group, "localdns");
  EXPECT_EQ(info.groups[1].quic_nodes, std::vector<std::string>{"10.0.0.1:8000"});
  EXPECT_EQ(info.groups[1].mtcp_nodes, std::vector<std::string>{"10.0.0.1:8080"});
  EXPECT_EQ(info.groups[2].group, "localdns");
  // The IPv6 address is written without brackets, so "fe80::1:8000" relies on the last-colon split
  // to read back.
  EXPECT_EQ(info.groups[2].quic_nodes, std::vector<std::string>{"fe80::1:8000"});
  EXPECT_EQ(info.groups[2].mtcp_nodes, std::vector<std::string>{"fe80::1:8080"});
  // Building the groups leaves the dispatch info's rand and secret untouched and empty.
  EXPECT_TRUE(info.rand.empty() && info.secret.empty());

  // The node texts read back to the addresses they were built from.
  std::string host;
  uint32_t port = 0;
  ASSERT_TRUE(QCNAUti::GetAddressFromNode(info.groups[2].mtcp_nodes[0], host, port));
  EXPECT_EQ(host, "fe80::1");
  EXPECT_EQ(port, 8080u);
}

TEST(NAUtiTest, AgentStateNames) {
  // Known states map to their own names; 8 and -1, above and below the known range, both give the
  // fallback text exactly as spelled here.
  EXPECT_STREQ(GetAgentStateName(AgentUnInit), "AgentUnInit");
  EXPECT_STREQ(GetAgentStateName(AgentDispatchSucceed), "AgentDispatchSucceed");
  EXPECT_STREQ(GetAgentStateName(AgentDisconnected), "AgentDisconnected");
  EXPECT_STREQ(GetAgentStateName(8), "unkown");
  EXPECT_STREQ(GetAgentStateName(-1), "unkown");
}

}  // namespace
