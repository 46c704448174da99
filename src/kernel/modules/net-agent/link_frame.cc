/*
 * Writes and reads the link frame in its three head forms, and cuts whole frames out of received
 * bytes. AppendLinkFrame builds the head field by field with big-endian helpers. ParseLinkFrame
 * checks one complete frame and reads the same fields back at the offsets its form gives.
 * LinkFrameCutter buffers appended bytes, skips ahead to the next start byte and yields a view of
 * each complete frame. Those views point into the cutter's own buffer, so the next Append or Clear
 * invalidates them.
 */
#include "kernel/modules/net-agent/link_frame.h"

#include <cstring>

#include "kernel/modules/net-agent/na_log.h"

namespace {

// The high byte is written first, so 0x1234 becomes the bytes 12 34.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint16_t GetU16(const char* p) {
  auto* b = reinterpret_cast<const unsigned char*>(p);
  // Bytes are read as unsigned char, so a byte such as 0xAF is not sign-extended into the high
  // bits of the result.
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t GetU32(const char* p) {
  auto* b = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened to uint32_t before shifting, so a leading byte above 0x7F cannot overflow
  // a signed int when shifted by 24.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

void AppendLinkFrame(LinkFrameForm form, uint32_t stream_id, uint16_t command, uint8_t cipher_flags,
                     uint8_t pad_count, std::string_view body, std::string& out) {
  // Head and body are reserved in one step, so the appends below do not reallocate.
  out.reserve(out.size() + LinkFrameHeadSize(form) + body.size());
  out.push_back(static_cast<char>(kLinkFrameStx));
  out.push_back('\0');
  PutU16(out, command);
  PutU32(out, static_cast<uint32_t>(body.size()));
  // The field order fixes the offsets ParseLinkFrame reads. The stream id sits at offset 8 only in
  // the multi-TCP form. Flags and pad count are always the last two head bytes: offsets 8 and 9 in
  // the access-hub form, 12 and 13 in the multi-TCP form.
  if (form == LinkFrameForm::kMultiTcp) PutU32(out, stream_id);
  if (form != LinkFrameForm::kDispatch) {
    out.push_back(static_cast<char>(cipher_flags));
    out.push_back(static_cast<char>(pad_count));
  }
  out.append(body);
}

const char* LinkFrameStatusText(LinkFrameStatus status) {
  switch (status) {
    case LinkFrameStatus::kOk:
      return "ok";
    case LinkFrameStatus::kTooShort:
      return "frame shorter than its head";
    case LinkFrameStatus::kBadLength:
      return "frame size differs from its body length";
    case LinkFrameStatus::kBadStart:
      return "frame does not start with 0xAF";
  }
  return "unknown";
}

LinkFrameStatus ParseLinkFrame(LinkFrameForm form, std::string_view frame, LinkFrame* out,
                               const char* log_class) {
  const size_t head = LinkFrameHeadSize(form);
  const bool mtcp = form == LinkFrameForm::kMultiTcp;
  // The size check comes first, because every later read indexes into the head.
  if (frame.size() < head) {
    if (log_class != nullptr) {
      NA_LOG(kVexoLogError, log_class,
             mtcp ? "head data too short, size:%lu" : "data len too short, size:%lu",
             static_cast<unsigned long>(frame.size()));
    }
    return LinkFrameStatus::kTooShort;
  }
  // The body length sits at offset 4 in all three forms, so it can be read before any
  // form-specific field.
  uint32_t body_length = GetU32(frame.data() + 4);
  // The subtraction cannot underflow because size is at least head here. Example: a 30-byte
  // multi-TCP frame has a 14-byte head and must declare a body length of exactly 16.
  if (frame.size() - head != body_length) {
    if (log_class != nullptr) {
      NA_LOG(kVexoLogError, log_class,
             mtcp ? "stream data size invalid, size:%lu, bodyLength:%u, headLength:%u"
                  : "data len invalid, size:%lu, bodyLength:%u, headLength:%u",
             static_cast<unsigned long>(frame.size()), body_length, static_cast<unsigned>(head));
    }
    return LinkFrameStatus::kBadLength;
  }
  auto stx = static_cast<unsigned char>(frame[0]);
  // The start byte is checked after both length checks, so a short frame reports kTooShort even
  // when its first byte is also wrong.
  if (stx != kLinkFrameStx) {
    if (log_class != nullptr) {
      NA_LOG(kVexoLogError, log_class, mtcp ? "head invalid, stx:%x" : "head data invalid, stx:%x",
             stx);
    }
    return LinkFrameStatus::kBadStart;
  }
  LinkFrame f;
  f.command = GetU16(frame.data() + 2);
  if (mtcp) f.stream_id = GetU32(frame.data() + 8);
  if (form != LinkFrameForm::kDispatch) {
    // head - 2 and head - 1 fit both forms that carry flags.
    f.cipher_flags = static_cast<uint8_t>(frame[head - 2]);
    f.pad_count = static_cast<uint8_t>(frame[head - 1]);
  }
  // The body is a view into `frame`, so the caller must keep those bytes alive while it uses
  // `out`.
  f.body = frame.substr(head);
  *out = f;
  return LinkFrameStatus::kOk;
}

void LinkFrameCutter::Append(const char* data, size_t size) {
  // Release what was cut once it is at least half the buffer: each byte is
  // moved at most once per doubling, so cutting stays linear.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  if (size > 0) buffer_.append(data, size);
}

LinkFrameCutter::Result LinkFrameCutter::Next(std::string_view* frame) {
  // A buffer holding less than one head is kept untouched, with no search and no dropping, until
  // more bytes arrive.
  if (buffered() < head_size_) return Result::kNeedMore;
  const char* begin = buffer_.data() + offset_;
  const void* stx = std::memchr(begin, kLinkFrameStx, buffered());
  // With no start byte anywhere, every buffered byte is counted as dropped and marked as cut. The
  // next Append then releases them, since offset_ equals the buffer size.
  if (stx == nullptr) {
    dropped_ += buffered();
    offset_ = buffer_.size();
    return Result::kNeedMore;
  }
  size_t skip = static_cast<size_t>(static_cast<const char*>(stx) - begin);
  dropped_ += skip;
  offset_ += skip;
  // Skipping to the start byte may leave less than a head, so the check is repeated before the
  // length is read.
  if (buffered() < head_size_) return Result::kNeedMore;
  begin = buffer_.data() + offset_;
  uint32_t body_length = GetU32(begin + 4);
  // The length is checked before waiting for the body, so a bad length cannot make the buffer grow
  // without bound. offset_ stays on this frame, so every later call returns kTooLong until Clear.
  if (body_length > max_body_) return Result::kTooLong;
  size_t total = head_size_ + body_length;
  // Example: with a 14-byte head and a body length of 100, the frame needs 114 bytes. With 60
  // bytes buffered the call waits, and offset_ stays on the start byte.
  if (buffered() < total) return Result::kNeedMore;
  *frame = std::string_view(begin, total);
  offset_ += total;
  return Result::kFrame;
}

void LinkFrameCutter::Clear() {
  // dropped_ is not reset, so the count of dropped bytes carries across clears.
  buffer_.clear();
  offset_ = 0;
}
