/*
 * Writes the publish and play parameter blocks and writes or reads the device status block. Each
 * Encode first writes the command head, then calls the matching EncodeParams at offset
 * kCmdHeadSize. EncodeParams can also be called alone to write a bare block. A fixed minimum size
 * is checked up front, and the CmdWriter's sticky failure flag catches any later shortfall, such
 * as a long text.
 */
#include "comp/lib_format/cmd_params.h"

#include "comp/core/cs_cmd_header.h"

namespace AVE {
namespace {

enum DeviceSelector : uint8_t { kSelectMic = 0, kSelectCamera = 1 };

// Five two-byte length fields plus each text's length with its NUL; five empty texts give 10 + 5 =
// 15 bytes.
int TextsSize(const CmdStreamTexts& t) {
  return 2 * 5 + TextFieldSize(t.app) + TextFieldSize(t.reserved_1) + TextFieldSize(t.stream) +
         TextFieldSize(t.query) + TextFieldSize(t.reserved_2);
}

bool WriteTexts(CmdWriter* w, const CmdStreamTexts& t) {
  return w->Text(t.app) && w->Text(t.reserved_1) && w->Text(t.stream) && w->Text(t.query) &&
         w->Text(t.reserved_2);
}

// Reads one byte, 0xFF when none is left.
uint8_t ByteOr0xFF(CmdReader* r) {
  uint8_t v = 0xFF;
  // Byte leaves v untouched when nothing is left, so the 0xFF default survives.
  r->Byte(&v);
  return v;
}

}  // namespace

// Both selector/state pairs come first, then the value bytes. For example, camera 0, mic 1 and
// speaker 0 write 01 00 00 01 cv 00 sv, seven bytes.
bool EncodeDeviceStatus(CmdWriter* w, const DeviceStatus& s) {
  w->Byte(kSelectCamera);
  w->Byte(s.camera_state);
  w->Byte(kSelectMic);
  w->Byte(s.mic_state);
  if (s.camera_state == 0) w->Byte(s.camera_value);
  if (s.mic_state == 0) w->Byte(s.mic_value);
  w->Byte(s.speaker_state);
  if (s.speaker_state == 0) w->Byte(s.speaker_value);
  return w->ok();
}

void DecodeDeviceStatus(CmdReader* r, DeviceStatus* s) {
  // Pairs are matched by selector, so their order does not matter and an unknown selector is
  // ignored. The loop stops early when fewer than two bytes are left.
  for (int pair = 0; pair < 2 && r->left() >= 2; ++pair) {
    uint8_t selector = 0;
    uint8_t state = 0;
    r->Byte(&selector);
    r->Byte(&state);
    if (selector == kSelectCamera) s->camera_state = state;
    if (selector == kSelectMic) s->mic_state = state;
  }
  // The state tested here may be the caller's preset value when no pair carried it.
  s->camera_value = s->camera_state == 0 ? ByteOr0xFF(r) : 0;
  s->mic_value = s->mic_state == 0 ? ByteOr0xFF(r) : 0;
  s->speaker_state = ByteOr0xFF(r);
  s->speaker_value = s->speaker_state == 0 ? ByteOr0xFF(r) : 0;
}

int CFmtCmdPublish::EncodeParams(uint8_t* buffer, int capacity, const CmdStreamTexts& texts,
                                 int8_t option_a, int8_t option_b) {
  // The +2 is for the two option bytes. This is only a first check; the writer's flag covers the
  // rest.
  FMT_ASSERT_RT(buffer != nullptr && capacity >= TextsSize(texts) + 2);
  CmdWriter w(buffer, capacity);
  WriteTexts(&w, texts);
  w.Byte(static_cast<uint8_t>(option_a));
  w.Byte(static_cast<uint8_t>(option_b));
  // Texts that overrun the capacity are caught here, because the writes above ignore their
  // results.
  FMT_ASSERT_RT(w.ok());
  return w.pos();
}

int CFmtCmdPublish::Encode(uint8_t* buffer, int capacity, const CmdStreamTexts& texts,
                           int8_t option_a, int8_t option_b) {
  // The head is written first; if it does not fit, no parameter is written.
  if (buffer == nullptr ||
      EncodeCmdHead(buffer, capacity, kCmdFlagRequest | kCmdFlagAckWanted, kCmdPublish) < 0) {
    return -1;
  }
  const int n =
      EncodeParams(buffer + kCmdHeadSize, capacity - kCmdHeadSize, texts, option_a, option_b);
  return n < 0 ? -1 : kCmdHeadSize + n;
}

int CFmtCmdPlay::EncodeParams(uint8_t* buffer, int capacity, const CmdStreamTexts& texts,
                              int8_t option_a, uint8_t option_b, uint32_t option_c,
                              const StreamPathInfo* paths, uint8_t play_mode) {
  // A null paths pointer is treated as zero paths.
  const int path_count = paths != nullptr ? paths->count : 0;
  FMT_ASSERT_RT(path_count >= 0 && path_count <= kMaxPaths);
  FMT_ASSERT_RT(path_count == 0 || paths->entries != nullptr);
  // This is a minimum-size precheck only; whether everything really fits is decided by w.ok()
  // below.
  FMT_ASSERT_RT(buffer != nullptr && capacity >= TextsSize(texts) + 4);
  CmdWriter w(buffer, capacity);
  WriteTexts(&w, texts);
  w.Byte(static_cast<uint8_t>(option_a));
  w.Byte(option_b);
  w.U32(option_c);
  w.Byte(static_cast<uint8_t>(path_count));
  if (path_count > 0) {
    w.Text(paths->description);
    w.Byte(paths->flag);
    for (int i = 0; i < path_count; ++i) {
      const StreamPathEntry& e = paths->entries[i];
      // The entry's first byte is its own wire size, counting that byte: 1 + 4 + 2 + 2 + 2 = 11,
      // or 15 with the extra u32.
      w.Byte(e.extra_flag != 0 ? 15 : 11);
      w.U32(e.value_0);
      w.U16(e.value_4);
      w.U16(e.value_6);
      w.U16(e.extra_flag);
      if (e.extra_flag != 0) w.U32(e.value_8);
    }
    // A path block that overran is refused before play_mode is written.
    FMT_ASSERT_RT(w.ok());
  }
  w.Byte(play_mode);
  FMT_ASSERT_RT(w.ok());
  return w.pos();
}

int CFmtCmdPlay::Encode(uint8_t* buffer, int capacity, const CmdStreamTexts& texts, int8_t option_a,
                        uint8_t option_b, uint32_t option_c, const StreamPathInfo* paths,
                        uint8_t play_mode) {
  if (buffer == nullptr ||
      EncodeCmdHead(buffer, capacity, kCmdFlagRequest | kCmdFlagAckWanted, kCmdPlay) < 0) {
    return -1;
  }
  const int n = EncodeParams(buffer + kCmdHeadSize, capacity - kCmdHeadSize, texts, option_a,
                             option_b, option_c, paths, play_mode);
  return n < 0 ? -1 : kCmdHeadSize + n;
}

}  // namespace AVE
