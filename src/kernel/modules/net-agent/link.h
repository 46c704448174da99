// The link to an access hub as the link launcher and the request managers
// see it, and the two delegate interfaces through which links and streams
// report back. Implementations: the QUIC link and the multi-TCP link.
//
// Thread rule: every operation and every delegate call runs on the agent's
// task thread "ag"; nothing here is locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_LINK_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_LINK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/modules/net-agent/na_records.h"

class QCLink;
class QCLinkStream;

// Link states (QCLink::GetLinkState). Streams exist only in kLinkConnected.
enum QCLinkState : uint32_t {
  kLinkNotConnected = 0,
  kLinkConnecting = 1,
  kLinkConnected = 2,
};

// Actions of QCLinkStreamDelegate::OnStreamClose.
enum QCStreamCloseAction : uint32_t {
  kStreamCloseLinkClosed = 1,  // the whole link closed under the stream (error 0)
  kStreamCloseTransport = 2,   // the transport closed this one stream (its error)
};

// Implemented by the link launcher.
class QCLinkDelegate {
 public:
  virtual void OnConnect(QCLink* link, bool ok, uint32_t error) = 0;
  virtual void OnConnectClose(QCLink* link, uint32_t error) = 0;
  virtual void OnRecvConnectAction(QCLink* link, uint32_t action) = 0;
  virtual void OnUpdateMaxTimeout(QCLink* link, uint32_t seconds) = 0;
  virtual ~QCLinkDelegate() = default;
};

// Implemented by each request manager.
class QCLinkStreamDelegate {
 public:
  virtual ~QCLinkStreamDelegate() = default;
  // A message for the stream's user (link-control commands never come here).
  // The stream stays alive for the duration of the call.
  virtual void OnRecvData(const std::shared_ptr<QCLinkStream>& stream, uint16_t command,
                          const std::string& body) = 0;
  virtual void OnStreamClose(const std::shared_ptr<QCLinkStream>& stream, uint32_t action,
                             uint32_t error) = 0;
};

// A link holds its streams by shared reference; streams hold only a weak
// reference to their link. Links are owned through std::shared_ptr and never
// deleted through this interface.
class QCLink {
 public:
  virtual void SetDelegate(QCLinkDelegate* delegate) = 0;
  // Kept and given to every stream the link creates. Never logged.
  virtual void SetSecretAndRand(const std::string& secret, const std::string& rand) = 0;
  virtual void SetAppInfo(const QCNAAppInfo& info) = 0;
  virtual uint32_t GetLinkState() = 0;
  virtual uint64_t GetLinkID() = 0;
  // False at once for an empty address or port 0; otherwise resets the link
  // and returns whether connecting started.
  virtual bool Connect(const std::string& host, uint32_t port) = 0;
  // Resets the link; streams are dropped without being notified.
  virtual void Disconnect() = 0;
  virtual std::shared_ptr<QCLinkStream> GetStream(uint32_t& error) = 0;
  virtual std::shared_ptr<QCLinkStream> CreateStream(uint32_t& error) = 0;
  virtual bool IsStreamFull(uint32_t& error) = 0;
  // Frames and sends one message; false without transport, for stream id 0
  // or for an empty body.
  virtual bool SendStreamData(uint32_t stream_id, uint16_t command, const std::string& body,
                              uint8_t cipher_flags, uint8_t pad_count) = 0;
  virtual void CloseStream(uint32_t stream_id) = 0;
  virtual void RecycleStream(uint32_t stream_id) = 0;
  virtual void RecvLinkCloseStreamData(uint32_t stream_id, const std::string& body) = 0;
  virtual void HandleHeartbeatRsp(uint32_t stream_id) = 0;
  virtual void HandleConfigRsp(uint32_t stream_id, const std::string& body) = 0;
  // Refreshes the idle clock (monotonic ms on the base clock).
  virtual void SetLastRecvTime(uint64_t now_ms) = 0;

 protected:
  ~QCLink() = default;
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_LINK_H_
