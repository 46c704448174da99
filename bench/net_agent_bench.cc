// The net agent's message path against OpenSSL's EVP AES-256-CBC alone (the
// ceiling: the cipher work every message needs):
// - one message each way at 100 B, 1 KB and 16 KB of payload: protobuf
//   serialise, link-stream encipher and frame on sending; cut, frame read,
//   decipher and protobuf parse on receiving. The EVP side enciphers and
//   deciphers the same padded payload with one reused context.
// - 10,000 small enciphered frames arriving in one read: cut, frame read and
//   decipher of each, against EVP deciphering the same 10,000 bodies.
// Each iteration runs a batch of both sides, alternating which goes first;
// the counters are the medians over iterations (ns per message, MB/s of
// payload) and ours / EVP.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/file/crypto_util.h"
#include "kernel/modules/net-agent/link_frame.h"
#include "kernel/modules/net-agent/link_stream.h"
#include "kernel/modules/net-agent/link_stub.h"
#include "kernel/modules/net-agent/protocol/accesshub.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSecret = "0123456789abcdef0123456789ABCDEF";
const std::string kRand = "bench-rand";

double Median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Frames what its streams send into `wire`, as the hub would see it: a
// rand in front of a first message is taken off.
class WireLink : public QCLinkStub {
 public:
  bool SendStreamData(uint32_t stream, uint16_t command, const std::string& data, uint8_t flags,
                      uint8_t pad) override {
    std::string_view body = data;
    if (flags == kLinkCipherWithRand) {
      body.remove_prefix(kRand.size());
      flags = kLinkCipherOn;
    }
    AppendLinkFrame(LinkFrameForm::kMultiTcp, stream, command, flags, pad, body, wire);
    return true;
  }

  std::string wire;
};

class ParsingDelegate : public QCLinkStreamDelegate {
 public:
  void OnRecvData(const std::shared_ptr<QCLinkStream>&, uint16_t command,
                  const std::string& body) override {
    if (command == kLinkCmdProxyUp) {
      proto::PCUpwardMessage message;
      if (message.ParseFromString(body)) bytes += message.data().size();
    } else {
      proto::PCDownwardMessage message;
      if (message.ParseFromString(body)) bytes += message.data().size();
    }
  }
  void OnStreamClose(const std::shared_ptr<QCLinkStream>&, uint32_t, uint32_t) override {}
  size_t bytes = 0;
};

// Our path: a sending stream and a receiving stream keyed alike, so the
// receiver's chain follows the sender's.
class OurPath {
 public:
  OurPath() : link_(std::make_shared<WireLink>()), cutter_(LinkFrameForm::kMultiTcp) {
    sender_ = QCLinkStream::Create(1, link_);
    sender_->SetSecretAndRand(kSecret, kRand);
    receiver_ = QCLinkStream::Create(1, link_);
    receiver_->SetSecretAndRand(kSecret, kRand);
    receiver_->SetDelegate(&delegate_);
  }

  void SendOne(const std::string& payload) {
    proto::PCUpwardMessage message;
    message.set_tx_id(++tx_);
    message.set_appid(1);
    message.set_biz_type(0);
    message.set_mode(proto::APP_MODE_ONLINE);
    message.set_user_id("user");
    message.set_service_type(proto::SERVICE_QIM);
    message.set_need_ack(false);
    message.set_data(payload);
    sender_->Send(kLinkCmdProxyUp, message.SerializeAsString());
  }

  // A serialised message as it is, through the sending stream's cipher.
  void SendBody(uint16_t command, const std::string& body) { sender_->Send(command, body); }

  // Cuts, reads and deciphers every frame on the wire.
  void ReceiveAll() {
    cutter_.Append(link_->wire.data(), link_->wire.size());
    link_->wire.clear();
    std::string_view bytes;
    while (cutter_.Next(&bytes) == LinkFrameCutter::Result::kFrame) {
      LinkFrame frame;
      if (ParseLinkFrame(LinkFrameForm::kMultiTcp, bytes, &frame, nullptr) !=
          LinkFrameStatus::kOk) {
        continue;
      }
      receiver_->OnRecv(frame.command, frame.cipher_flags, frame.pad_count,
                        std::string(frame.body));
    }
  }

  WireLink& link() { return *link_; }
  size_t received_bytes() const { return delegate_.bytes; }

 private:
  std::shared_ptr<WireLink> link_;
  std::shared_ptr<QCLinkStream> sender_;
  std::shared_ptr<QCLinkStream> receiver_;
  ParsingDelegate delegate_;
  LinkFrameCutter cutter_;
  uint64_t tx_ = 0;
};

// The ceiling: one reused EVP context, zero padding done by the caller.
class EvpPath {
 public:
  EvpPath() : ctx_(EVP_CIPHER_CTX_new()) {
    GetMD5(iv_, kSecret.data(), static_cast<int32_t>(kSecret.size()));
  }
  ~EvpPath() { EVP_CIPHER_CTX_free(ctx_); }

  void Run(bool encrypt, const std::string& in, std::string& out) {
    out.resize(in.size());
    int n = 0;
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr,
                      reinterpret_cast<const unsigned char*>(kSecret.data()), iv_, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data()), &n,
                     reinterpret_cast<const unsigned char*>(in.data()),
                     static_cast<int>(in.size()));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  unsigned char iv_[16];
};

std::string Padded(size_t size) {
  std::string s(size, 'p');
  s.resize((size + 15) / 16 * 16, '\0');
  return s;
}

void Report(benchmark::State& state, std::vector<double>& ours_ns, std::vector<double>& evp_ns,
            double payload) {
  double ours = Median(ours_ns);
  double evp = Median(evp_ns);
  state.counters["ours_ns"] = ours;
  state.counters["evp_ns"] = evp;
  state.counters["ours_MBps"] = ours > 0 ? payload / ours * 1e3 : 0;
  state.counters["evp_MBps"] = evp > 0 ? payload / evp * 1e3 : 0;
  state.counters["ours_per_evp"] = evp > 0 ? ours / evp : 0;
}

// One message each way, per payload size.
void BM_MessageRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int batch = size >= 16384 ? 16 : 128;
  const std::string payload(size, 'p');
  const std::string padded = Padded(size);
  OurPath ours;
  EvpPath evp;
  std::string cipher, plain;
  std::vector<double> ours_ns, evp_ns;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      bool run_ours = (side == 0) == ours_first;
      auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) {
        if (run_ours) {
          ours.SendOne(payload);
          ours.ReceiveAll();
        } else {
          evp.Run(true, padded, cipher);
          evp.Run(false, cipher, plain);
          benchmark::DoNotOptimize(plain.data());
        }
      }
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch;
      (run_ours ? ours_ns : evp_ns).push_back(ns);
    }
    ours_first = !ours_first;
  }
  if (ours.received_bytes() != size * ours_ns.size() * batch) state.SkipWithError("lost bytes");
  Report(state, ours_ns, evp_ns, static_cast<double>(size));
}
BENCHMARK(BM_MessageRoundTrip)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

// 10,000 enciphered 32-byte bodies (a PCDownwardMessage of 24 payload bytes
// and its 6 bytes of padding) in one read.
void BM_TenThousandFramesInOneRead(benchmark::State& state) {
  constexpr int kFrames = 10000;
  const std::string body32(32, 'b');
  proto::PCDownwardMessage down;
  down.set_data(std::string(24, 'd'));
  const std::string message = down.SerializeAsString();
  std::vector<double> ours_ns, evp_ns;
  EvpPath evp;
  std::string out;
  bool ours_first = true;
  for (auto _ : state) {
    // A fresh sender and receiver pair per iteration; the wire is built
    // outside the timed part.
    OurPath ours;
    for (int i = 0; i < kFrames; ++i) ours.SendBody(kLinkCmdProxyDown, message);
    for (int side = 0; side < 2; ++side) {
      bool run_ours = (side == 0) == ours_first;
      auto t0 = Clock::now();
      if (run_ours) {
        ours.ReceiveAll();
      } else {
        for (int i = 0; i < kFrames; ++i) {
          evp.Run(false, body32, out);
          benchmark::DoNotOptimize(out.data());
        }
      }
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kFrames;
      (run_ours ? ours_ns : evp_ns).push_back(ns);
    }
    ours_first = !ours_first;
    if (ours.received_bytes() != 24u * kFrames) state.SkipWithError("lost frames");
  }
  Report(state, ours_ns, evp_ns, 24.0);
}
BENCHMARK(BM_TenThousandFramesInOneRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
