// Packet encryption beside the raw work it wraps: OpenSSL's EVP AES-128-CBC
// (key schedule set once, the vector per packet) plus XXH32 of the clear
// payload, on the same packets into a reused output buffer. Batches of the
// two sides alternate (ours first on even rounds, raw first on odd ones) in
// one run; packets per second, medians of the batches and the ratio
// ours / raw (goal: at least 0.9). Encipher: an audio packet of 200 or 1122
// bytes to its enciphered form. Decipher: back, with the digest check.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "comp/transport/packet_crypto.h"

namespace {

using Clock = std::chrono::steady_clock;
// Times this transport's packet cipher against a hand-built equivalent of the same steps. Raw
// enciphers with OpenSSL AES-128-CBC, padding off, and appends an XXH32 digest, a pad count and a
// zero byte. Setup builds 64 clear packets, each carrying its sequence number at byte 18, and
// enciphers each once with the library so the decipher runs have input. Each benchmark iteration
// times one batch per side through PacketsPerSecond, with the order swapped by Alternate, and
// Report publishes the medians and their ratio.
constexpr int kHeader = 22;
constexpr int kBatch = 2000;
constexpr int kPackets = 64;  // distinct sequence numbers, cycled

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs both sides, `a` first on even rounds.
template <typename A, typename B>
void Alternate(int round, A a, B b) {
  if (round % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

template <typename F>
double PacketsPerSecond(F f) {
  const auto t0 = Clock::now();
  // Packets are cycled by index, so a batch of 2000 walks the 64 packets 31 full times plus 16.
  for (int i = 0; i < kBatch; ++i) f(i % kPackets);
  return kBatch / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Raw {
  explicit Raw(const uint8_t* key) {
    enc = EVP_CIPHER_CTX_new();
    dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(enc, 0);
    EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(dec, 0);
    out.resize(4096);
  }
  ~Raw() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  // The vector is all zeros but for packet bytes 17 and 18, so each Setup packet gets its own
  // vector from its sequence number.
  static void Vector(uint8_t iv[16], const uint8_t* p) {
    std::memset(iv, 0, 16);
    iv[0] = p[17];
    iv[1] = p[18];
  }
  int Encrypt(const uint8_t* p, int n) {
    // Pad rounds the payload up to whole 16-byte blocks: 200 bytes gives q 178 and pad 14; 1122
    // gives q 1100 and pad 4.
    const int q = n - kHeader, pad = (16 - q % 16) % 16;
    uint8_t iv[16];
    Vector(iv, p);
    std::memcpy(out.data(), p, static_cast<size_t>(n));
    std::memset(out.data() + n, 0, static_cast<size_t>(pad));
    // The digest covers only the clear payload, without padding, and is taken before the in-place
    // encryption overwrites it.
    const uint32_t digest = XXH32(p + kHeader, static_cast<size_t>(q), 0);
    int w = 0;
    // Passing only the vector keeps the key schedule from the constructor and restarts the CBC
    // chain for each packet.
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, out.data() + kHeader, &w, out.data() + kHeader, q + pad);
    uint8_t* t = out.data() + kHeader + q + pad;
    t[0] = static_cast<uint8_t>(digest >> 24);
    t[1] = static_cast<uint8_t>(digest >> 16);
    t[2] = static_cast<uint8_t>(digest >> 8);
    t[3] = static_cast<uint8_t>(digest);
    t[4] = static_cast<uint8_t>(pad);
    t[5] = 0;
    // The low bit of the first byte marks an enciphered packet; Decrypt clears it again, and
    // Setup's 0x20 leaves it clear on clear packets.
    out[0] |= 1;
    // Total length is the packet, its padding and the 6-byte trailer: 200 becomes 220.
    return n + pad + 6;
  }
  bool Decrypt(const uint8_t* p, int n) {
    const uint8_t* t = p + n - 6;
    const uint32_t digest = static_cast<uint32_t>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3];
    // The masked pad stays in 0..15, and the body is every byte between header and trailer,
    // padding included.
    const int pad = t[4] & 15, body = n - 6 - kHeader;
    uint8_t iv[16];
    Vector(iv, p);
    std::memcpy(out.data(), p, kHeader);
    int w = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, out.data() + kHeader, &w, p + kHeader, body);
    out[0] &= 0xFE;
    return XXH32(out.data() + kHeader, static_cast<size_t>(body - pad), 0) == digest;
  }
  EVP_CIPHER_CTX* enc;
  EVP_CIPHER_CTX* dec;
  std::vector<uint8_t> out;
};

struct Setup {
  explicit Setup(int length) {
    // One fixed key is shared by the library sender, the library receiver and Raw, so all three
    // agree.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
    ours.SetKey(key, 16);
    receiver.SetKey(key, 16);
    for (int s = 0; s < kPackets; ++s) {
      clear.push_back(std::make_unique<AVE::CDataFrame>());
      clear.back()->Reserve(length);
      clear.back()->length[0] = length;
      uint8_t* p = clear.back()->data[0];
      for (int i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + s);
      p[0] = 0x20;
      p[17] = 0;
      p[18] = static_cast<uint8_t>(s);
      // The result is copied into its own frame, giving one stored enciphered packet per sequence
      // number.
      AVE::CDataBufferImpl* e = ours.Encrypt(clear.back().get());
      enciphered.push_back(std::make_unique<AVE::CDataFrame>());
      enciphered.back()->Assign(e->data[0], e->length[0]);
    }
  }
  uint8_t key[16];
  AVE::CPacketCrypto ours;
  AVE::CPacketCrypto receiver;
  std::vector<std::unique_ptr<AVE::CDataFrame>> clear, enciphered;
};

void Report(benchmark::State& state, const std::vector<double>& ours,
            const std::vector<double>& raw) {
  state.counters["ours_pkt_per_s"] = Median(ours);
  state.counters["raw_pkt_per_s"] = Median(raw);
  state.counters["vs_raw"] = Median(ours) / Median(raw);
}

void BM_Encrypt_SideBySide(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  Setup s(length);
  Raw raw(s.key);
  std::vector<double> ours, anchor;
  int round = 0;
  size_t sink = 0;
  for (auto _ : state) {
    auto run_ours = [&] {
      ours.push_back(PacketsPerSecond([&](int i) {
        // Summing the lengths into sink, kept by DoNotOptimize below, keeps the work from being
        // dropped.
        sink += static_cast<size_t>(s.ours.Encrypt(s.clear[i].get())->length[0]);
      }));
    };
    auto run_raw = [&] {
      anchor.push_back(PacketsPerSecond(
          [&](int i) { sink += static_cast<size_t>(raw.Encrypt(s.clear[i]->data[0], length)); }));
    };
    Alternate(round++, run_ours, run_raw);
  }
  benchmark::DoNotOptimize(sink);
  // Both sides wrote the same bytes.
  AVE::CDataBufferImpl* e = s.ours.Encrypt(s.clear[3].get());
  const int n = raw.Encrypt(s.clear[3]->data[0], length);
  if (n != e->length[0] || std::memcmp(raw.out.data(), e->data[0], static_cast<size_t>(n)) != 0) {
    state.SkipWithError("the two sides enciphered differently");
  }
  Report(state, ours, anchor);
}

void BM_Decrypt_SideBySide(benchmark::State& state) {
  const int length = static_cast<int>(state.range(0));
  Setup s(length);
  Raw raw(s.key);
  std::vector<double> ours, anchor;
  int round = 0;
  int good = 0;
  for (auto _ : state) {
    auto run_ours = [&] {
      ours.push_back(PacketsPerSecond([&](int i) {
        // A packet counts as good when Decrypt returns something other than its input frame.
        good += s.receiver.Decrypt(s.enciphered[i].get(), nullptr) != s.enciphered[i].get();
      }));
    };
    auto run_raw = [&] {
      anchor.push_back(PacketsPerSecond([&](int i) {
        good += raw.Decrypt(s.enciphered[i]->data[0], s.enciphered[i]->length[0]);
      }));
    };
    Alternate(round++, run_ours, run_raw);
  }
  // Each round adds one batch from each side, so 40 rounds expect 2 × 2000 × 40 = 160000.
  if (good != 2 * kBatch * round) state.SkipWithError("a packet did not decipher");
  Report(state, ours, anchor);
}

// Forty iterations give each side twenty batches in each order.
BENCHMARK(BM_Encrypt_SideBySide)->Arg(200)->Arg(1122)->Iterations(40)->UseRealTime();
BENCHMARK(BM_Decrypt_SideBySide)->Arg(200)->Arg(1122)->Iterations(40)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
