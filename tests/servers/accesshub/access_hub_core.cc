/*
 * Drives the fake hub's receive and send paths. Bytes fed for a transport stream go to that
 * stream's FrameReader, which cuts them into frames. A flagged frame is deciphered on its link
 * stream's inbound chain, then recorded, then passed to the command's handler and lastly to the
 * next scripted action for that command. Replies take the opposite path: Send seals the body on
 * the stream's outbound chain, Emit encodes a head in the chosen form, and the output callback
 * gets the bytes. All state is behind one recursive mutex, so a handler running inside Feed can
 * call Send or ScriptAfter again without deadlocking.
 */
#include "servers/accesshub/access_hub_core.h"

#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace hubtest {

AccessHubCore::AccessHubCore(HeadForm form, std::string secret, std::string rand)
    : form_(form), secret_(std::move(secret)), rand_(std::move(rand)) {}

void AccessHubCore::SetOutput(Output output) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  output_ = std::move(output);
}

void AccessHubCore::SetHandler(uint16_t command, Handler handler) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  handlers_[command] = std::move(handler);
}

void AccessHubCore::InstallDefaultHandlers(uint32_t hb_interval, uint32_t hb_timeout) {
  // The heartbeat reply 13 carries the request's deciphered body unchanged, sealed again on the
  // stream's outbound chain.
  SetHandler(12, [](AccessHubCore& hub, const Received& f) { hub.Send(f.stream, 13, f.plain); });
  SetHandler(14, [hb_interval, hb_timeout](AccessHubCore& hub, const Received& f) {
    proto::GetConfigResponse rsp;
    rsp.set_code(0);
    proto::GetConfigResponseData* data = rsp.mutable_data();
    data->set_libquic_hb_interval(hb_interval);
    data->set_libquic_hb_timeout(hb_timeout);
    data->set_hb_interval(hb_interval);
    data->set_hb_timeout(hb_timeout);
    data->set_max_timeout(hb_timeout);
    hub.Send(f.stream, 15, rsp.SerializeAsString());
  });
}

void AccessHubCore::ScriptAfter(uint16_t command, Handler action) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  script_[command].push_back(std::move(action));
}

// Created on first use with both chains keyed from the secret, so the first message each way on a
// stream starts from the secret-derived IV.
AccessHubCore::StreamState& AccessHubCore::State(uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) it = streams_.emplace(stream, StreamState(secret_)).first;
  return it->second;
}

bool AccessHubCore::Feed(uint32_t transport_stream, std::string_view bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Once a transport stream has declared an oversized body it stays refused, because its reader
  // still holds that head and would report kTooLong again.
  if (broken_[transport_stream]) return false;
  auto it = readers_.try_emplace(transport_stream, form_).first;
  it->second.Feed(bytes);
  for (;;) {
    HubFrame frame;
    // Loops until the reader needs more bytes, so one Feed may handle several frames, while a
    // partial frame waits in the reader for the next call.
    FrameReader::Status status = readers_.at(transport_stream).Next(&frame);
    if (status == FrameReader::Status::kMore) return true;
    if (status == FrameReader::Status::kTooLong) {
      broken_[transport_stream] = true;
      return false;
    }
    Handle(transport_stream, std::move(frame));
  }
}

void AccessHubCore::Handle(uint32_t transport_stream, HubFrame frame) {
  Received r;
  r.stream = form_ == HeadForm::kMultiTcp ? frame.stream : transport_stream;
  r.command = frame.command;
  r.flags = frame.flags;
  r.pad = frame.pad;
  r.wire_body = frame.body;
  if (frame.flags & 1) {
    StreamState& state = State(r.stream);
    std::string_view cipher = frame.body;
    // The rand is stripped only with flags 3 and only when the body really starts with it;
    // otherwise the whole body is treated as ciphertext and had_rand stays false.
    if (frame.flags == 3 && cipher.substr(0, rand_.size()) == rand_) {
      r.had_rand = true;
      cipher.remove_prefix(rand_.size());
    }
    // If Open fails, opened becomes false but the frame is still recorded and handled; the inbound
    // IV advances only when Open succeeds.
    r.opened = state.in.Open(cipher, frame.pad, &r.plain);
    state.seen_cipher = true;
  } else {
    r.plain = frame.body;
  }
  // Recorded before the handler runs, so handlers and actions already see this frame in
  // received().
  received_.push_back(r);
  auto handler = handlers_.find(r.command);
  if (handler != handlers_.end()) handler->second(*this, r);
  auto steps = script_.find(r.command);
  if (steps != script_.end() && !steps->second.empty()) {
    // The action is moved out and popped before it runs, so each one fires once, and an action
    // that scripts the same command again only fires on a later frame.
    Handler action = std::move(steps->second.front());
    steps->second.pop_front();
    action(*this, r);
  }
}

void AccessHubCore::Emit(uint32_t stream, const HubFrame& frame) {
  if (!output_) return;
  // Multi-TCP carries every link stream over one connection, so its output always goes to
  // transport 0 and the stream id travels in the head.
  uint32_t transport = form_ == HeadForm::kMultiTcp ? 0 : stream;
  output_(transport, EncodeFrame(form_, frame));
}

void AccessHubCore::Send(uint32_t stream, uint16_t command, std::string_view body, bool plain) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  HubFrame frame;
  frame.command = command;
  frame.stream = stream;
  // Dispatch heads have no flags or pad byte to mark a sealed body, so in that form Send always
  // sends plain.
  if (plain || form_ == HeadForm::kDispatch) {
    frame.body = std::string(body);
  } else {
    State(stream).out.Seal(body, &frame.body, &frame.pad);
    frame.flags = 1;
  }
  Emit(stream, frame);
}

// Leaves the chains untouched, so flags and pad can claim anything and the stream's outbound IV
// does not move.
void AccessHubCore::SendFrame(uint32_t stream, const HubFrame& frame) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Emit(stream, frame);
}

void AccessHubCore::SendRaw(uint32_t transport_stream, const std::string& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (output_) output_(transport_stream, bytes);
}

// Returns a copy taken under the lock, so the caller can read it while a transport thread keeps
// feeding.
std::vector<AccessHubCore::Received> AccessHubCore::received() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return received_;
}

size_t AccessHubCore::received_count(uint16_t command) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  size_t n = 0;
  for (const Received& r : received_) n += r.command == command ? 1 : 0;
  return n;
}

}  // namespace hubtest
