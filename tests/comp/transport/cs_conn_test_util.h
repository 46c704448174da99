// Helpers of the control connection tests: a transport that records what is
// sent and lets the test play its worker (connect, packets, close), and the
// media server's packets written with the local server's own packet code.
#ifndef VEXO_TESTS_COMP_TRANSPORT_CS_CONN_TEST_UTIL_H_
#define VEXO_TESTS_COMP_TRANSPORT_CS_CONN_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "comp/core/client_conn.h"
#include "comp/core/cs_test_util.h"
#include "servers/avertp/avertp_server_wire.h"

namespace vexo::test {

class FakeTransport : public AVE::CClientConn {
 public:
  explicit FakeTransport(int kind) : CClientConn(kind) {}
  int ClearSendQueue() override { return 0; }
  int Start(const char* name) override {
    started_as = name;
    return 0;
  }
  int SetFailFast() override { return 0; }
  int Stop() override { return 0; }
  int Send(const uint8_t* data, int len) override {
    if (fail_sends) return -1;
    sent.emplace_back(data, data + len);
    return len;
  }
  int MarkClosing() override {
    ++closing;
    return 0;
  }
  void Wake() override { woken = true; }
  const AVE::ClientConnCallbacks& callbacks() const { return callbacks_; }

  // Sent control packets of `command`.
  std::vector<Bytes> Sent(uint32_t command) const {
    std::vector<Bytes> out;
    for (const Bytes& p : sent) {
      if (p.size() >= 24 && U24At(p, 13) == command) out.push_back(p);
    }
    return out;
  }

  std::vector<Bytes> sent;
  bool fail_sends = false;
  bool woken = false;
  int closing = 0;
  std::string started_as;
};

// A server request (flags 2) with `payload`, session id `sid`, channel id
// `cid`.
inline Bytes ServerCmd(uint32_t command, const avertp_server::Bytes& payload, uint32_t sid = 0,
                       uint8_t cid = 0, uint32_t request_id = 1) {
  avertp_server::Writer w = avertp_server::ServerPacket(0, cid, sid, 0, 0x02, command, request_id);
  w.Raw(payload);
  return w.bytes();
}

inline uint64_t U64At(const Bytes& p, size_t at) {
  return (static_cast<uint64_t>(U32At(p, at)) << 32) | U32At(p, at + 4);
}

}  // namespace vexo::test

#endif  // VEXO_TESTS_COMP_TRANSPORT_CS_CONN_TEST_UTIL_H_
