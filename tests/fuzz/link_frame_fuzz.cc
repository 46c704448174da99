// Link frames out of received bytes: the cutter over arbitrary reads, the
// frame reader in the three head forms, and a keyed link stream deciphering
// what they give. Every frame the cutter gives reads back whole and encodes
// to the same bytes (byte 1 aside, which is not examined).
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/link_stub.h"

namespace {

constexpr LinkFrameForm kForms[] = {LinkFrameForm::kAccessHub, LinkFrameForm::kDispatch,
                                    LinkFrameForm::kMultiTcp};

class NullDelegate : public QCLinkStreamDelegate {
 public:
  void OnRecvData(const std::shared_ptr<QCLinkStream>&, uint16_t, const std::string&) override {}
  void OnStreamClose(const std::shared_ptr<QCLinkStream>&, uint32_t, uint32_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const LinkFrameForm form = kForms[in.Byte() % 3];
  const uint8_t secret_length = static_cast<uint8_t>(in.Byte() % 40);
  auto link = std::make_shared<QCLinkStub>();
  auto stream = QCLinkStream::Create(1, link);
  stream->SetSecretAndRand(std::string(secret_length, 'k'), "rand");
  NullDelegate delegate;
  stream->SetDelegate(&delegate);

  LinkFrameCutter cutter(form, 1u << 16);
  while (!in.empty()) {
    std::string chunk = in.Bytes(1 + in.Byte());
    // Any bytes at all go through the reader on their own.
    LinkFrame loose;
    (void)ParseLinkFrame(form, chunk, &loose, nullptr);

    cutter.Append(chunk.data(), chunk.size());
    std::string_view bytes;
    LinkFrameCutter::Result result;
    while ((result = cutter.Next(&bytes)) == LinkFrameCutter::Result::kFrame) {
      LinkFrame frame;
      FUZZ_CHECK(ParseLinkFrame(form, bytes, &frame, nullptr) == LinkFrameStatus::kOk,
                 "a cut frame reads whole: " + fuzz::Hex(bytes));
      std::string again;
      AppendLinkFrame(form, frame.stream_id, frame.command, frame.cipher_flags, frame.pad_count,
                      frame.body, again);
      FUZZ_CHECK(again.size() == bytes.size() && again.substr(2) == bytes.substr(2) &&
                     again[0] == bytes[0],
                 "a read frame encodes to its bytes: " + fuzz::Hex(bytes));
      stream->OnRecv(frame.command, frame.cipher_flags, frame.pad_count, std::string(frame.body));
    }
    if (result == LinkFrameCutter::Result::kTooLong) break;  // the link would close
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  for (uint8_t form = 0; form < 3; ++form) {
    std::string frames;
    AppendLinkFrame(kForms[form], 7, 21, 0, 0, "plain body", frames);
    AppendLinkFrame(kForms[form], 7, 21, 1, 15, std::string(16, 'c'), frames);
    AppendLinkFrame(kForms[form], 7, 20, 0, 0, "", frames);
    Writer w;
    w.Byte(form).Byte(32).Byte(3).Bytes("xyz");  // a secret of 32 bytes, garbage first
    for (size_t at = 0; at < frames.size(); at += 20) {
      std::string piece = frames.substr(at, 20);
      w.Byte(static_cast<uint8_t>(piece.size() - 1)).Bytes(piece);
    }
    seeds.Add(w);
  }
}
