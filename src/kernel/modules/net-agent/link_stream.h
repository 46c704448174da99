// QCLinkStream: one logical request channel on an access-hub link, with its
// own AES-CBC cipher state keyed from the dispatch answer's secret and rand.
//
// A keyed stream zero-pads each body to a multiple of 16 bytes and enciphers
// it with AES-CBC (AES-128, -192 or -256 by the secret's length), the IV
// being MD5(secret) for the first message and the last ciphertext block of
// the previous message after that; each direction keeps its own chain. The
// first enciphered message carries the rand in clear in front of the
// ciphertext (cipher flags 3), later ones do not (flags 1).
//
// Thread rule: made, used and destroyed on the agent's task thread "ag"; not
// locked. Owned by std::shared_ptr (Create); holds only a weak reference to
// its link, so a stream that outlives its link sends and reports nothing.
#ifndef VEXO_KERNEL_MODULES_NET_AGENT_LINK_STREAM_H_
#define VEXO_KERNEL_MODULES_NET_AGENT_LINK_STREAM_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/modules/net-agent/link.h"
#include "platform/thread_check.h"

class QCLinkStream : public std::enable_shared_from_this<QCLinkStream> {
 public:
  static std::shared_ptr<QCLinkStream> Create(uint32_t stream_id, std::weak_ptr<QCLink> link);

  // Keys the stream. An empty secret or rand leaves it unkeyed (plain
  // messages) with the error "secret or rand is empty". A secret that is not
  // 16, 24 or 32 bytes long keys the stream all the same, and every
  // enciphered message on it is then refused with an error log.
  void SetSecretAndRand(const std::string& secret, const std::string& rand);
  void SetDelegate(QCLinkStreamDelegate* delegate) { delegate_ = delegate; }
  QCLinkStreamDelegate* delegate() const { return delegate_; }

  // Enciphers (when keyed) and hands the frame to the link. False for an
  // empty body, a failed cipher, a vanished link or a link that refused the
  // frame. The send IV advances once the message is enciphered, even when
  // the link then refuses it.
  bool Send(uint16_t command, const std::string& body);

  // One frame of this stream from the link. An enciphered body is
  // deciphered; link-control commands go to the link, others to the
  // delegate. A body that cannot be deciphered (length not a multiple of 16,
  // a pad count above its length, no key or an unusable one) is dropped with
  // an error log and leaves the receive IV as it was.
  void OnRecv(uint16_t command, uint8_t cipher_flags, uint8_t pad_count, const std::string& body);

  // The exchange completed: clears the delegate, stamps last-used and hands
  // the stream back to its link for reuse.
  void Recycle();
  // The exchange was abandoned: clears the delegate and has the link forget
  // the stream.
  void Close();
  // Calls the delegate's OnStreamClose when one is set.
  void NotifyClose(uint32_t action, uint32_t error);

  uint32_t GetStreamID() const { return stream_id_; }
  uint64_t GetLastUsedTime() const { return last_used_ms_; }
  void ClearLastUsedTime() { last_used_ms_ = 0; }
  bool IsKeyed() const { return keyed_; }

 private:
  QCLinkStream(uint32_t stream_id, std::weak_ptr<QCLink> link)
      : stream_id_(stream_id), link_(std::move(link)) {}

  uint32_t stream_id_;
  QCLinkStreamDelegate* delegate_ = nullptr;
  std::weak_ptr<QCLink> link_;
  bool first_send_ = true;
  bool keyed_ = false;
  std::string secret_;
  std::string rand_;
  std::array<unsigned char, 16> send_iv_{};
  std::array<unsigned char, 16> recv_iv_{};
  uint64_t last_used_ms_ = 0;  // monotonic ms on the base clock
  vexo::platform::ThreadChecker thread_;  // "ag", bound at first use
};

#endif  // VEXO_KERNEL_MODULES_NET_AGENT_LINK_STREAM_H_
