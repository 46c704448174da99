/*
 * Holds one stream's cipher state and moves its messages between the link and the stream's
 * delegate. SetSecretAndRand must come before the first Send for that message to be enciphered.
 * Send enciphers with the send-direction IV and passes the frame to the link through
 * SendStreamData. OnRecv deciphers with the receive-direction IV, then routes by command either to
 * the link or to the delegate. Recycle and Close hand the stream back to its link by id, and
 * NotifyClose relays a link-wide close to the delegate.
 */
#include "kernel/modules/net-agent/link_stream.h"

#include <cstring>

#include "base/file/crypto_util.h"
#include "base/thread/vexo_clock.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/na_log.h"

namespace {

constexpr const char kClass[] = "QCLinkStream";

// These are the key lengths of AES-128, AES-192 and AES-256.
bool UsableKeyLength(size_t length) { return length == 16 || length == 24 || length == 32; }

}  // namespace

std::shared_ptr<QCLinkStream> QCLinkStream::Create(uint32_t stream_id, std::weak_ptr<QCLink> link) {
  // The constructor is private, so the object is made with plain new rather than std::make_shared.
  return std::shared_ptr<QCLinkStream>(new QCLinkStream(stream_id, std::move(link)));
}

void QCLinkStream::SetSecretAndRand(const std::string& secret, const std::string& rand) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (secret.empty() || rand.empty()) {
    NA_LOG(kVexoLogError, kClass, "secret or rand is empty");
    return;
  }
  if (!UsableKeyLength(secret.size())) {
    NA_LOG(kVexoLogError, kClass, "streamid:%u, secret length %zu is not 16, 24 or 32", stream_id_,
           secret.size());
  }
  secret_ = secret;
  rand_ = rand;
  keyed_ = true;
  // Both directions start from the same 16-byte MD5 of the secret, then advance independently.
  GetMD5(send_iv_.data(), secret_.data(), static_cast<int32_t>(secret_.size()));
  recv_iv_ = send_iv_;
}

bool QCLinkStream::Send(uint16_t command, const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  // An empty body is refused before any cipher work, so the send IV does not move for it.
  if (body.empty()) return false;
  std::string data;
  uint8_t flags = kLinkCipherPlain;
  uint8_t pad = 0;
  if (keyed_) {
    int pad_count = 0;
    if (!AESEncryptCBCZeroPad(data, body, reinterpret_cast<const unsigned char*>(secret_.data()),
                              static_cast<int>(secret_.size()), send_iv_.data(), &pad_count)) {
      NA_LOG(kVexoLogError, kClass,
             "streamid:%u, command:%u, encrypt failed, body:%zu, secret length:%zu", stream_id_,
             command, body.size(), secret_.size());
      return false;
    }
    // The last 16 ciphertext bytes become the IV of the next message, chaining CBC across
    // messages.
    std::memcpy(send_iv_.data(), data.data() + data.size() - 16, 16);
    pad = static_cast<uint8_t>(pad_count);
    flags = kLinkCipherOn;
    // first_send_ is cleared here, before the link accepts the frame. Any later message, a resend
    // included, therefore goes without the rand and with flags 1.
    if (first_send_) {
      first_send_ = false;
      data.insert(0, rand_);
      flags = kLinkCipherWithRand;
    }
  } else {
    data = body;
  }
  // If the link is gone, false is returned after the IV has already advanced.
  std::shared_ptr<QCLink> link = link_.lock();
  if (!link) return false;
  return link->SendStreamData(stream_id_, command, data, flags, pad);
}

void QCLinkStream::OnRecv(uint16_t command, uint8_t cipher_flags, uint8_t pad_count,
                          const std::string& body) {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::string plain;
  // Only bit 0 is tested, so bodies flagged 1 and 3 are both deciphered here.
  if ((cipher_flags & kLinkCipherOn) != 0) {
    // These checks run before deciphering. Example: a 40-byte body fails the multiple-of-16 test,
    // and returning here leaves recv_iv_ unchanged.
    if (!keyed_ || !UsableKeyLength(secret_.size()) || body.size() % 16 != 0 ||
        pad_count > body.size()) {
      NA_LOG(kVexoLogError, kClass,
             "streamid:%u, command:%u, cannot decrypt, keyed:%d, body:%zu, pad:%u, "
             "secret length:%zu; frame dropped",
             stream_id_, command, keyed_ ? 1 : 0, body.size(), pad_count, secret_.size());
      return;
    }
    if (!AESDecryptCBCTrim(plain, body, reinterpret_cast<const unsigned char*>(secret_.data()),
                           static_cast<int>(secret_.size()), recv_iv_.data(), pad_count)) {
      NA_LOG(kVexoLogError, kClass, "streamid:%u, command:%u, decrypt failed; frame dropped",
             stream_id_, command);
      return;
    }
    // The receive IV advances only after a successful decipher, to the last ciphertext block.
    if (body.size() >= 16) std::memcpy(recv_iv_.data(), body.data() + body.size() - 16, 16);
  } else {
    plain = body;
  }

  // Link-control commands return early. They neither refresh the link's last-receive time nor
  // reach the delegate.
  std::shared_ptr<QCLink> link = link_.lock();
  switch (command) {
    case kLinkCmdCloseConnection:
      if (link) link->RecvLinkCloseStreamData(stream_id_, plain);
      return;
    case kLinkCmdHeartbeatRsp:
      if (link) link->HandleHeartbeatRsp(stream_id_);
      return;
    case kLinkCmdGetConfigRsp:
      if (link) link->HandleConfigRsp(stream_id_, plain);
      return;
    default:
      break;
  }
  // Only business messages refresh the idle clock, so heartbeat and configuration replies alone do
  // not keep an idle link open.
  if (link) link->SetLastRecvTime(GetMonotonicMs());
  // shared_from_this is valid because Create is the only way to make a stream, and it always owns
  // the stream through a shared_ptr.
  if (delegate_ != nullptr) delegate_->OnRecvData(shared_from_this(), command, plain);
}

void QCLinkStream::Recycle() {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCLink> link = link_.lock();
  // When the link is gone, Recycle does nothing: the delegate stays set and last-used is not
  // stamped.
  if (!link) return;
  delegate_ = nullptr;
  last_used_ms_ = GetMonotonicMs();
  link->RecycleStream(stream_id_);
}

void QCLinkStream::Close() {
  VEXO_DCHECK_RUN_ON(&thread_);
  std::shared_ptr<QCLink> link = link_.lock();
  if (!link) return;
  // The delegate is cleared before the link closes the stream, so nothing from that closing
  // reaches it.
  delegate_ = nullptr;
  link->CloseStream(stream_id_);
}

void QCLinkStream::NotifyClose(uint32_t action, uint32_t error) {
  VEXO_DCHECK_RUN_ON(&thread_);
  if (delegate_ != nullptr) delegate_->OnStreamClose(shared_from_this(), action, error);
}
