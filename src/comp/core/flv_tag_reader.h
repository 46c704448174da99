// CFlvTagReader: reads an FLV byte stream (the file header, then tags each
// preceded by its 4-byte previous-tag size) and hands audio (type 8) and
// video (type 9) tags to its callbacks with their 32-bit timestamps; other
// tag types are skipped. No thread and no lock: it runs on its owner's
// thread.
#ifndef VEXO_COMP_CORE_FLV_TAG_READER_H_
#define VEXO_COMP_CORE_FLV_TAG_READER_H_

#include <cstdint>

#include "comp/core/engine_callback.h"

namespace AVE {

class CFlvTagReader {
 public:
  // (context, tag data, data size, timestamp in ms).
  using TagCallback = CallbackOf<int, const uint8_t*, int, uint32_t>;
  // (context, event): 1 the file header was read, 2 the stream is not FLV.
  using EventCallback = CallbackOf<int, int>;
  enum Event : int { kHeaderRead = 1, kBadSignature = 2 };

  void SetCallbacks(TagCallback audio, TagCallback video, EventCallback event) {
    audio_ = audio;
    video_ = video;
    event_ = event;
  }
  // Forgets the header, so that the next bytes start a new stream.
  void Reset() { header_seen_ = false; }

  // Reads what is whole: returns the bytes of the header and whole tags
  // consumed (0 when more must arrive first), or -1 for a stream whose
  // signature is not "FLV".
  int Feed(const uint8_t* bytes, int length);

  bool header_seen() const { return header_seen_; }

 private:
  TagCallback audio_;
  TagCallback video_;
  EventCallback event_;
  bool header_seen_ = false;
};

}  // namespace AVE

#endif  // VEXO_COMP_CORE_FLV_TAG_READER_H_
