// The link-control messages both links send and read: the heartbeat, the
// configuration request and reply, and the stream-closed notice, the ranges
// of the hub's heartbeat settings a link accepts, and the address a link
// connects to.
//
// Stateless: any thread may call these at once.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_LINK_CONTROL_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_LINK_CONTROL_H_

#include <cstdint>
#include <string>

#include "kernel/modules/net-agent/na_records.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

// Heartbeat defaults of a link after every reset, in seconds.
inline constexpr uint32_t kLinkHeartbeatIntervalS = 5;
inline constexpr uint32_t kLinkHeartbeatTimeoutS = 10;
// A link with no business message for this long is closed.
inline constexpr uint64_t kLinkIdleTimeoutMs = 90000;
// Streams in use at which a link counts as full.
inline constexpr size_t kLinkStreamLimit = 100;
// The configuration request's client kind.
inline constexpr uint32_t kLinkClientKind = 17;

// Hub settings outside these ranges are ignored: heartbeat (and QUIC ping)
// interval 1 to 10 s, heartbeat (and QUIC idle) time-out 3 to 30 s.
inline bool LinkIntervalAccepted(uint32_t seconds) { return seconds >= 1 && seconds <= 10; }
inline bool LinkTimeoutAccepted(uint32_t seconds) { return seconds >= 3 && seconds <= 30; }

// An HBRequest with the next sequence number and the wall-clock time in ms.
bool MakeHeartbeatBody(std::string* body);
// A GetConfigRequest for `app` (appid, biz_type, env name of its mode,
// user_id, a new request id, client kind 17; no tx_id).
bool MakeConfigRequestBody(const QCNAAppInfo& app, std::string* body);
// A StreamClosed with code 0 and an empty error_msg, both present.
bool MakeStreamClosedBody(std::string* body);
// The data of a GetConfigResponse body (all zeros when it has none); false
// for an empty body or one that does not parse.
bool ParseConfigResponse(const std::string& body, proto::GetConfigResponseData* data);

// The address a link connects to: the first address the system resolver
// gives for `host`, or `host` unchanged when it gives none (logged as
// "resolve error" under `log_class`). Blocks while the resolver runs.
std::string ResolveLinkAddress(const std::string& host, const char* log_class);

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_LINK_CONTROL_H_
