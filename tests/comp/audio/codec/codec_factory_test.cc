// The two factories: which ids build which codec, which are refused, and the
// log lines of each.
#include <gtest/gtest.h>

#include <memory>

#include "comp/audio/codec/codec_test_util.h"

namespace vexo::test::codec {
namespace {

// Ids 0, 1, 4 and 5 should build an encoder, and their neighbours -1, 2, 3 and 6 should not. Every
// id must log its INFO create line exactly once, whether or not it is built. The ERROR line must
// appear only for refused ids.
TEST(CodecFactoryTest, EncoderIdsBuildTheirCodecsAndOthersAreRefused) {
  LogCapture log;
  struct Case {
    int id;
    bool built;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{4, true}, Case{5, true}, Case{-1, false},
                       Case{2, false}, Case{3, false}, Case{6, false}}) {
    SCOPED_TRACE(c.id);
    // Clearing before each id makes each Count see only that id's lines, so a line left from an
    // earlier case can't satisfy a check.
    log.Clear();
    std::unique_ptr<AVE::CAudioEncoder> enc(AVE::CreateAudioEncoder(c.id));
    EXPECT_EQ(
        log.Count("[INFO] AudioEncoder --- Create audio encoder:" + std::to_string(c.id) + "."), 1);
    EXPECT_EQ(enc != nullptr, c.built);
    EXPECT_EQ(log.Count("[ERROR] AudioEncoder --- Create audio encoder failed:" +
                        std::to_string(c.id) + "."),
              c.built ? 0 : 1);
    if (enc != nullptr) {
      // A built encoder must report the same id it was created with.
      EXPECT_EQ(enc->GetCodecId(), c.id);
    }
  }
}

TEST(CodecFactoryTest, DecoderIdsBuildTheirCodecsAndOthersAreRefused) {
  LogCapture log;
  for (int id = 0; id <= 10; ++id) {
    SCOPED_TRACE(id);
    log.Clear();
    // Of ids 0 through 10, only 1, 8 and 9 should yield a decoder; every other id must return null
    // and log the failure line once.
    const bool known = id == 1 || id == 8 || id == 9;
    std::unique_ptr<AVE::CAudioDecoder> dec(AVE::CAudioDecoder::Create(id, 16000, 1));
    EXPECT_EQ(log.Count("[INFO] AudioDecoder Create audio decoder :" + std::to_string(id) +
                        " samplerate:16000 channel:1."),
              1);
    EXPECT_EQ(dec != nullptr, known);
    EXPECT_EQ(
        log.Count("[ERROR] AudioDecoder Create audio decoder failed:" + std::to_string(id) + "."),
        known ? 0 : 1);
  }
}

}  // namespace
}  // namespace vexo::test::codec
