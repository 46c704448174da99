// The FEC group code beside Jerasure's Cauchy bit-matrix code (the same
// method: GF(2^8) elements as 8 x 8 bit matrices, blocks as 8 packets of
// S / 8 bytes) and ISA-L's ec_encode_data (table-driven GF multiplication
// with vector instructions, the ceiling), interleaved (ours, Jerasure, ISA-L,
// ours, ...) in one run on the same data. S = 1152; k data blocks, m
// recovery blocks. Encode: MB/s of data blocks encoded. Decode: the first
// min(m, k) data blocks lost, MB/s of the k blocks' worth of data restored;
// each side first copies its recovery blocks into work buffers (the code
// decodes in place), so all three pay the same copy. Medians of batches and
// the ratios ours / Jerasure and ours / ISA-L.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <jerasure.h>
#include <jerasure/cauchy.h>
}

#include "comp/transport/fec_code.h"

namespace {

using Clock = std::chrono::steady_clock;
// One block of S bytes.
constexpr int kSize = 1152;
constexpr int kW = 8;
// 1152 / 8 = 144 bytes per Jerasure packet, so S must divide evenly by kW.
constexpr int kPacket = kSize / kW;

// Takes a copy to sort. Returns the upper middle element for even sizes, and 0 when empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Fills k random blocks, seeded from the shape (k = 20, m = 5 gives seed 2005), and gives each
// library its own pointer view of the same bytes. Our encoder writes into one contiguous m × S
// buffer; Jerasure and ISA-L write into m separate buffers.
struct Setup {
  Setup(int k, int m) : k(k), m(m) {
    std::mt19937 rng(static_cast<uint32_t>(k * 100 + m));
    data.assign(static_cast<size_t>(k), std::vector<uint8_t>(kSize));
    for (auto& d : data) {
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    }
    for (auto& d : data) data_ptrs.push_back(d.data());
    for (auto& d : data) isal_data.push_back(d.data());
    ours_out.assign(static_cast<size_t>(m * kSize), 0);
    work.assign(static_cast<size_t>(m * kSize), 0);
    coding.assign(static_cast<size_t>(m), std::vector<uint8_t>(kSize));
    for (auto& c : coding) coding_ptrs.push_back(reinterpret_cast<char*>(c.data()));
    for (auto& d : data) jdata_ptrs.push_back(reinterpret_cast<char*>(d.data()));
    // The integer Cauchy matrix is needed only to build the bit matrix, so it is freed at once.
    // The bit matrix is freed in the destructor.
    int* matrix = cauchy_original_coding_matrix(k, m, kW);
    bitmatrix = jerasure_matrix_to_bitmatrix(k, m, kW, matrix);
    std::free(matrix);
    isal_matrix.assign(static_cast<size_t>((k + m) * k), 0);
    // A (k + m) × k generator whose first k rows are the identity. Only its last m rows, at offset
    // k × k, become encode tables.
    gf_gen_cauchy1_matrix(isal_matrix.data(), k + m, k);
    // ISA-L needs 32 bytes of tables per coefficient, hence 32 × k × m.
    isal_tables.assign(static_cast<size_t>(32 * k * m), 0);
    ec_init_tables(k, m, isal_matrix.data() + k * k, isal_tables.data());
    isal_out.assign(static_cast<size_t>(m), std::vector<uint8_t>(kSize));
    for (auto& c : isal_out) isal_out_ptrs.push_back(c.data());
  }
  ~Setup() { std::free(bitmatrix); }

  int k, m;
  std::vector<std::vector<uint8_t>> data;
  std::vector<const uint8_t*> data_ptrs;
  std::vector<uint8_t*> isal_data;
  std::vector<uint8_t> ours_out, work;
  std::vector<std::vector<uint8_t>> coding;
  std::vector<char*> coding_ptrs, jdata_ptrs;
  int* bitmatrix = nullptr;
  std::vector<uint8_t> isal_matrix, isal_tables;
  std::vector<std::vector<uint8_t>> isal_out;
  std::vector<uint8_t*> isal_out_ptrs;
};

// Times `calls` back-to-back calls. With k = 20, each batch counts 20 × 1152 × 200 bytes, about
// 4.6 MB, over its elapsed seconds.
template <typename F>
double MBps(int bytes_per_call, int calls, F f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(bytes_per_call) * calls / s / 1e6;
}

// About 4000 blocks' worth per batch: 800 calls for k = 5, 200 for 20, and 62 for 64. The floor of
// 20 applies only past k = 200.
int CallsFor(int k) { return std::max(20, 4000 / k); }

void BM_Encode_SideBySide(benchmark::State& state) {
  Setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int bytes = s.k * kSize, calls = CallsFor(s.k);
  std::vector<double> ours, jer, isal;
  for (auto _ : state) {
    ours.push_back(MBps(bytes, calls, [&] {
      AVE::FecCodeEncode(s.k, s.m, s.data_ptrs.data(), s.ours_out.data(), kSize);
    }));
    jer.push_back(MBps(bytes, calls, [&] {
      jerasure_bitmatrix_encode(s.k, s.m, kW, s.bitmatrix, s.jdata_ptrs.data(),
                                s.coding_ptrs.data(), kSize, kPacket);
    }));
    isal.push_back(MBps(bytes, calls, [&] {
      ec_encode_data(kSize, s.k, s.m, s.isal_tables.data(), s.isal_data.data(),
                     s.isal_out_ptrs.data());
    }));
  }
  state.counters["ours_MBps"] = Median(ours);
  state.counters["jerasure_MBps"] = Median(jer);
  state.counters["isal_MBps"] = Median(isal);
  state.counters["vs_jerasure"] = Median(ours) / Median(jer);
  state.counters["vs_isal"] = Median(ours) / Median(isal);
}

void BM_Decode_SideBySide(benchmark::State& state) {
  Setup s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Only min(m, k) blocks can be lost; with k = m = 5, all five data blocks come from recovery
  // blocks.
  const int lost = std::min(s.m, s.k);
  const int bytes = s.k * kSize, calls = CallsFor(s.k);
  // Encoded once before timing, so the recovery blocks exist for the decoders.
  AVE::FecCodeEncode(s.k, s.m, s.data_ptrs.data(), s.ours_out.data(), kSize);
  jerasure_bitmatrix_encode(s.k, s.m, kW, s.bitmatrix, s.jdata_ptrs.data(), s.coding_ptrs.data(),
                            kSize, kPacket);

  // Ours: recovery blocks 0 .. lost-1 stand in for data blocks 0 .. lost-1.
  std::vector<AVE::FecBlock> list(static_cast<size_t>(s.k));
  // Jerasure: the lost data blocks restored into their own buffers.
  std::vector<std::vector<uint8_t>> lost_data(static_cast<size_t>(lost),
                                              std::vector<uint8_t>(kSize));
  // Lost slots point at fresh buffers, so s.data keeps the originals for the check below.
  std::vector<char*> jdata = s.jdata_ptrs;
  for (int i = 0; i < lost; ++i) jdata[i] = reinterpret_cast<char*>(lost_data[i].data());
  std::vector<int> erasures;
  for (int i = 0; i < lost; ++i) erasures.push_back(i);
  // Jerasure reads the erasure list up to this -1.
  erasures.push_back(-1);
  // ISA-L: invert the rows of the survivors (recovery rows first), then
  // encode the lost rows from them.
  std::vector<uint8_t> rows(static_cast<size_t>(s.k * s.k)), inverse(rows.size());
  std::vector<uint8_t*> survivors;
  std::vector<std::vector<uint8_t>> isal_work(static_cast<size_t>(lost),
                                              std::vector<uint8_t>(kSize));
  // Survivor i uses recovery row k + i if block i is lost, else identity row i. For k = 5 with 2
  // lost, that gives rows 5, 6, 2, 3, 4.
  for (int i = 0; i < s.k; ++i) {
    const int src = i < lost ? s.k + i : i;  // row of the survivor
    std::memcpy(&rows[i * s.k], &s.isal_matrix[src * s.k], static_cast<size_t>(s.k));
  }
  gf_invert_matrix(rows.data(), inverse.data(), s.k);
  std::vector<uint8_t> isal_dec_tables(static_cast<size_t>(32 * s.k * lost));
  // The first `lost` rows of the inverse express the lost data blocks in terms of the survivors,
  // so encoding with them restores the blocks.
  ec_init_tables(s.k, lost, inverse.data(), isal_dec_tables.data());
  // Fills isal_out with ISA-L's recovery blocks, which are copied into isal_work on each call.
  ec_encode_data(kSize, s.k, s.m, s.isal_tables.data(), s.isal_data.data(), s.isal_out_ptrs.data());
  // Lost slots point at isal_work; the rest point at the original data blocks.
  for (int i = 0; i < s.k; ++i)
    survivors.push_back(i < lost ? isal_work[i].data() : s.data[i].data());
  std::vector<std::vector<uint8_t>> isal_restored(static_cast<size_t>(lost),
                                                  std::vector<uint8_t>(kSize));
  std::vector<uint8_t*> restored_ptrs;
  for (auto& r : isal_restored) restored_ptrs.push_back(r.data());

  std::vector<double> ours, jer, isal;
  bool ok = true;
  for (auto _ : state) {
    ours.push_back(MBps(bytes, calls, [&] {
      std::memcpy(s.work.data(), s.ours_out.data(), static_cast<size_t>(lost * kSize));
      // Pairs each buffer with its block index: k + i marks recovery block i standing in for data
      // block i.
      for (int i = 0; i < s.k; ++i) {
        list[i] = i < lost ? AVE::FecBlock{s.work.data() + i * kSize, static_cast<uint8_t>(s.k + i)}
                           : AVE::FecBlock{s.data[i].data(), static_cast<uint8_t>(i)};
      }
      AVE::FecCodeDecode(s.k, s.m, list.data(), kSize);
    }));
    jer.push_back(MBps(bytes, calls, [&] {
      // Zeroed first, so a restore that wrote nothing cannot pass the check.
      for (int i = 0; i < lost; ++i) std::memset(lost_data[i].data(), 0, kSize);
      jerasure_bitmatrix_decode(s.k, s.m, kW, s.bitmatrix, 0, erasures.data(), jdata.data(),
                                s.coding_ptrs.data(), kSize, kPacket);
    }));
    isal.push_back(MBps(bytes, calls, [&] {
      for (int i = 0; i < lost; ++i) std::memcpy(isal_work[i].data(), s.isal_out[i].data(), kSize);
      ec_encode_data(kSize, s.k, lost, isal_dec_tables.data(), survivors.data(),
                     restored_ptrs.data());
    }));
    // Checked after every iteration against the originals. Once any side restores wrong data, ok
    // stays false.
    for (int i = 0; i < lost; ++i) {
      ok = ok && std::memcmp(s.work.data() + i * kSize, s.data[i].data(), kSize) == 0 &&
           std::memcmp(lost_data[i].data(), s.data[i].data(), kSize) == 0 &&
           std::memcmp(isal_restored[i].data(), s.data[i].data(), kSize) == 0;
    }
  }
  if (!ok) state.SkipWithError("a decoder restored wrong data");
  state.counters["ours_MBps"] = Median(ours);
  state.counters["jerasure_MBps"] = Median(jer);
  state.counters["isal_MBps"] = Median(isal);
  state.counters["vs_jerasure"] = Median(ours) / Median(jer);
  state.counters["vs_isal"] = Median(ours) / Median(isal);
}

// k = 5 gives m = 1, 2, 5 (its k / 2 = 2 is a duplicate); k = 20 gives 1, 2, 5, 10; k = 64 gives
// 1, 2, 5, 32. That is eleven shapes in all.
void Shapes(benchmark::internal::Benchmark* b) {
  for (int k : {5, 20, 64}) {
    std::vector<int> ms = {1, 2, 5, k / 2};
    std::sort(ms.begin(), ms.end());
    ms.erase(std::unique(ms.begin(), ms.end()), ms.end());
    for (int m : ms) b->Args({k, m});
  }
}

// Fifteen batches per side for each shape; the counters report their medians.
BENCHMARK(BM_Encode_SideBySide)->Apply(Shapes)->Iterations(15)->UseRealTime();
BENCHMARK(BM_Decode_SideBySide)->Apply(Shapes)->Iterations(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
