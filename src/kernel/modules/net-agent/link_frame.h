// The frame that carries every message on an access-hub link, in its three
// head forms, the commands it carries, and the cutter that takes whole frames
// out of received bytes.
//
//   access-hub form (10-byte head): AF 00 <command:2> <body length:4>
//                                   <cipher flags:1> <pad count:1> <body>
//   dispatch form (8-byte head):    AF 00 <command:2> <body length:4> <body>
//   multi-TCP form (14-byte head):  AF 00 <command:2> <body length:4>
//                                   <stream id:4> <cipher flags:1>
//                                   <pad count:1> <body>
// Numbers are big-endian. Byte 1 is written 0 and not examined on reading.
//
// Functions are stateless; a LinkFrameCutter belongs to one thread (its
// link's task thread) and is not locked.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_LINK_FRAME_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_LINK_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Commands of the link frame; the body is the access-hub message named.
enum LinkCommand : uint16_t {
  kLinkCmdStreamClosed = 2,       // StreamClosed, to the hub
  kLinkCmdCloseConnection = 3,    // CloseConnection, from the hub (link control)
  kLinkCmdHttpRequest = 4,        // HTTPRequest
  kLinkCmdHttpResponse = 5,       // HTTPResponse
  kLinkCmdHttpRequestDroped = 6,  // HTTPRequestDroped
  kLinkCmdHeartbeat = 12,         // HBRequest
  kLinkCmdHeartbeatRsp = 13,      // body not read (link control)
  kLinkCmdGetConfig = 14,         // GetConfigRequest
  kLinkCmdGetConfigRsp = 15,      // GetConfigResponse (link control)
  kLinkCmdProxyUp = 17,           // PCUpwardMessage
  kLinkCmdProxyUpAck = 18,        // PCUpwardMessageAck
  kLinkCmdProxyEstablished = 19,  // PCEstablished
  kLinkCmdProxyBroken = 20,       // PCBroken
  kLinkCmdProxyDown = 21,         // PCDownwardMessage
  kLinkCmdRedirect = 22,          // Redirect
  kLinkCmdGetAppConfig = 23,      // GetAppConfigRequest
  kLinkCmdGetAppConfigRsp = 24,   // GetAppConfigResponse
  kLinkCmdPushAppConfig = 25,     // PushAppConfig
  kLinkCmdDispatch = 26,          // AccesshubDispatchRequest
  kLinkCmdDispatchRsp = 27,       // AccesshubDispatchResponse
  kLinkCmdGetIMConfig = 28,       // GetIMConfigRequest
  kLinkCmdGetIMConfigRsp = 29,    // GetAppConfigResponse
};

// Commands a stream hands to its link rather than to its delegate.
inline bool IsLinkControlCommand(uint16_t command) {
  return command == kLinkCmdCloseConnection || command == kLinkCmdHeartbeatRsp ||
         command == kLinkCmdGetConfigRsp;
}

// Cipher flags: 0 plain, 1 enciphered, 3 enciphered with the stream's rand in
// front of the ciphertext.
enum LinkCipherFlags : uint8_t {
  kLinkCipherPlain = 0,
  kLinkCipherOn = 1,
  kLinkCipherWithRand = 3,
};

enum class LinkFrameForm { kAccessHub, kDispatch, kMultiTcp };

inline constexpr uint8_t kLinkFrameStx = 0xAF;
// The largest body a receiver buffers; a frame declaring more is an error
// that ends the link.
inline constexpr uint32_t kLinkFrameMaxBody = 4u << 20;

constexpr size_t LinkFrameHeadSize(LinkFrameForm form) {
  return form == LinkFrameForm::kAccessHub ? 10 : form == LinkFrameForm::kDispatch ? 8 : 14;
}

// One parsed frame. `body` points into the bytes it was parsed from.
struct LinkFrame {
  uint16_t command = 0;
  uint32_t stream_id = 0;  // multi-TCP form only
  uint8_t cipher_flags = 0;
  uint8_t pad_count = 0;
  std::string_view body;
};

// Appends one frame of `form` to `out`. The dispatch form has no stream id,
// flags or pad count; the access-hub form no stream id.
void AppendLinkFrame(LinkFrameForm form, uint32_t stream_id, uint16_t command, uint8_t cipher_flags,
                     uint8_t pad_count, std::string_view body, std::string& out);

enum class LinkFrameStatus {
  kOk = 0,
  kTooShort,   // not longer than the head
  kBadLength,  // size differs from head plus body length
  kBadStart,   // byte 0 is not 0xAF
};
const char* LinkFrameStatusText(LinkFrameStatus status);

// Examines one whole frame (as the cutter gives it). On kOk fills `out`. When
// `log_class` is not null a failure is logged at error level under that
// class text.
LinkFrameStatus ParseLinkFrame(LinkFrameForm form, std::string_view frame, LinkFrame* out,
                               const char* log_class);

// Cuts whole frames out of a byte stream. Bytes before a frame's start byte
// are dropped; a frame waits until all its bytes have arrived. Consumed bytes
// are released in bulk, so many frames in one read cost linear time.
class LinkFrameCutter {
 public:
  enum class Result { kFrame, kNeedMore, kTooLong };

  explicit LinkFrameCutter(LinkFrameForm form, uint32_t max_body = kLinkFrameMaxBody)
      : head_size_(LinkFrameHeadSize(form)), max_body_(max_body) {}

  void Append(const char* data, size_t size);
  // kFrame: `*frame` is the next whole frame (head and body), valid until the
  // next Append or Clear. kTooLong: the frame at the front declares a body
  // above the cap; the cutter stays there until cleared.
  Result Next(std::string_view* frame);
  void Clear();

  size_t buffered() const { return buffer_.size() - offset_; }
  uint64_t dropped_bytes() const { return dropped_; }

 private:
  size_t head_size_;
  uint32_t max_body_;
  std::string buffer_;
  size_t offset_ = 0;  // start of the bytes not yet cut
  uint64_t dropped_ = 0;
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_LINK_FRAME_H_
