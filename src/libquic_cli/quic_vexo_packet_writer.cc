/*
 * Sends each packet with one send() on the connected socket and turns EAGAIN into a blocked state.
 * The first block creates an EV_WRITE event on the worker's event base, which is reused
 * afterwards. That event is armed each time the writer becomes blocked. Without EV_PERSIST it
 * fires once; OnWritable then clears the flag and runs the writable notification. The packet and
 * byte counters count every attempt, including blocked and failed ones.
 */
#include "libquic_cli/quic_vexo_packet_writer.h"

#include <event2/event.h>
#include <sys/socket.h>

#include <cerrno>

#include "libquic_cli/common/network_helper.h"
#include "libquic_cli/common/quic_log.h"

namespace quic {

QuicVexoPacketWriter::QuicVexoPacketWriter(int fd, event_base* base,
                                           std::function<void()> on_writable)
    : fd_(fd), base_(base), on_writable_(std::move(on_writable)) {}

QuicVexoPacketWriter::~QuicVexoPacketWriter() {
  if (write_event_ != nullptr) {
    event_del(write_event_);
    event_free(write_event_);
  }
}

WriteResult QuicVexoPacketWriter::WritePacket(const uint8_t* data, size_t length) {
  VEXO_DCHECK_RUN_ON(&thread_checker_);
  ++packet_count_;
  byte_count_ += static_cast<int64_t>(length);
  ssize_t sent;
  do {
    sent = send(fd_, data, length, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return {WriteStatus::kOk, static_cast<int>(sent)};
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    // Arming only on the change to blocked keeps repeated blocked writes from adding the event
    // again.
    if (!write_blocked_) {
      write_blocked_ = true;
      if (write_event_ == nullptr) {
        write_event_ = event_new(base_, fd_, EV_WRITE, &QuicVexoPacketWriter::OnWritable, this);
        if (write_event_ == nullptr) {
          QLOG(ERROR) << "writer -- event_base_set failed, cid: " << connection_id_;
        }
      }
      if (write_event_ != nullptr && event_add(write_event_, nullptr) != 0) {
        QLOG(ERROR) << "writer -- event_add failed, cid: " << connection_id_;
      }
    }
    QLOG(INFO) << "writer -- send blocked, cid: " << connection_id_;
    return {WriteStatus::kBlocked, -1};
  }
  QLOG(ERROR) << "writer -- send err: " << ErrorName(err) << " (" << err << "), len: " << length
              << "cid: " << connection_id_;
  QLOG(INFO) << "writer -- packets: " << packet_count_ << ", total bytes: " << byte_count_;
  // Any other errno goes back to the caller, and the writer does not become blocked.
  return {WriteStatus::kError, err};
}

void QuicVexoPacketWriter::OnWritable(int /*fd*/, short /*what*/, void* arg) {
  auto* self = static_cast<QuicVexoPacketWriter*>(arg);
  self->write_blocked_ = false;
  if (self->on_writable_) self->on_writable_();
}

}  // namespace quic
