// Sends the connection's packets on the client's connected UDP socket. When
// the socket would block, the writer reports BLOCKED, waits (once) for the
// socket to become writable on the worker's event base and then calls the
// writable notification, after which the connection writes again. Used only
// on the worker thread (the first that writes; checked with
// VEXO_DCHECK_RUN_ON); does not own the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/thread_check.h"

struct event;
struct event_base;

namespace quic {

enum class WriteStatus : int { kOk = 0, kBlocked = 1, kError = 2 };

struct WriteResult {
  WriteStatus status;
  int bytes_or_error;  // bytes written (kOk), -1 (kBlocked), errno (kError)
};

class QuicVexoPacketWriter {
 public:
  static constexpr size_t kMaxPacketSize = 1452;

  QuicVexoPacketWriter(int fd, event_base* base, std::function<void()> on_writable);
  ~QuicVexoPacketWriter();
  QuicVexoPacketWriter(const QuicVexoPacketWriter&) = delete;
  QuicVexoPacketWriter& operator=(const QuicVexoPacketWriter&) = delete;

  WriteResult WritePacket(const uint8_t* data, size_t length);
  bool IsWriteBlocked() const { return write_blocked_; }
  void SetWritable() { write_blocked_ = false; }
  size_t GetMaxPacketSize() const { return kMaxPacketSize; }

  void set_connection_id(uint64_t id) { connection_id_ = id; }
  int32_t packet_count() const { return packet_count_; }
  int64_t byte_count() const { return byte_count_; }

 private:
  static void OnWritable(int fd, short what, void* arg);

  vexo::platform::ThreadChecker thread_checker_;
  int fd_;
  bool write_blocked_ = false;
  event_base* base_;
  event* write_event_ = nullptr;
  std::function<void()> on_writable_;
  int32_t packet_count_ = 0;
  int64_t byte_count_ = 0;
  uint64_t connection_id_ = 0;
};

}  // namespace quic
