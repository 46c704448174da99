/*
 * Implements the code declared in fec_code.h. Field arithmetic comes from log, inverse and
 * bit-weight tables built at compile time. The multiplication table and the column values for m >=
 * 7 live in one heap FieldTables object, which is built once under g_tables_lock, published
 * through an atomic pointer and freed by FecCodeRelease. Encode writes recovery row 0 as a plain
 * XOR and adds every other row as matrix-entry products, sub-block by sub-block or through
 * per-block XOR combinations. Decode first removes the present data blocks from the recovery
 * blocks, then solves the remaining bit system by Gauss-Jordan elimination on sub-blocks.
 */
#include "comp/transport/fec_code.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "comp/transport/fec_code_tables.h"

namespace AVE {

namespace {

constexpr int kPolynomial = 0x187;

struct LogTables {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
};

constexpr LogTables MakeLogTables() {
  LogTables t;
  int x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if ((x & 0x100) != 0) x ^= kPolynomial;
  }
  // exp is repeated up to index 511 so that log[a] + log[b] (at most 508) and log[y] + 255 -
  // log[x] (at most 509) need no reduction mod 255.
  for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

constexpr LogTables kLog = MakeLogTables();

// Zero has no logarithm (log[0] is left at 0), so it is caught before the lookup.
constexpr uint8_t LogMul(uint8_t a, uint8_t b) {
  return a == 0 || b == 0 ? 0 : kLog.exp[kLog.log[a] + kLog.log[b]];
}

constexpr std::array<uint8_t, 256> MakeInverse() {
  std::array<uint8_t, 256> inv{};
  // For x = 1, log is 0 and exp[255], the wrapped copy of exp[0], gives 1. inv[0] stays 0, and Div
  // guards that case anyway.
  for (int x = 1; x < 256; ++x) inv[x] = kLog.exp[255 - kLog.log[x]];
  return inv;
}
constexpr std::array<uint8_t, 256> kInverse = MakeInverse();

// The weight of e is the count of ones in its 8 x 8 bit matrix, whose column t is e * 2^t.
// AddProduct does one sub-block XOR per one, so this is the cost of multiplying a block by e. For
// example, e = 1 is the identity, with weight 8.
constexpr std::array<uint8_t, 256> MakeBitWeights() {
  std::array<uint8_t, 256> w{};
  for (int e = 0; e < 256; ++e) {
    int ones = 0;
    for (int t = 0; t < 8; ++t) {
      for (int v = LogMul(static_cast<uint8_t>(e), static_cast<uint8_t>(1 << t)); v != 0; v >>= 1) {
        ones += v & 1;
      }
    }
    w[e] = static_cast<uint8_t>(ones);
  }
  return w;
}
constexpr std::array<uint8_t, 256> kBitWeight = MakeBitWeights();

// The process-wide tables: multiplication and division (128 KiB in one
// block) and the column values X of the matrices for m >= 7.
constexpr int kFirstBuiltM = 7;
constexpr int kLastM = 255;

struct FieldTables {
  // Multiplication takes the first 65536 bytes and division the next 65536; both give 0 when
  // either operand is 0.
  uint8_t* mul_div = nullptr;  // mul[x][y] at x * 256 + y; div [x][y] = y / x after 65536
  // x_offset[m] is where the 255 - m column values of m start in x_values; entry kLastM + 1 holds
  // the total.
  int x_offset[kLastM + 2] = {};
  std::vector<uint8_t> x_values;

  uint8_t MulOf(uint8_t a, uint8_t b) const { return mul_div[a * 256 + b]; }
  const uint8_t* Xs(int m) const { return x_values.data() + x_offset[m]; }
};

std::mutex g_tables_lock;
// Null until the first successful build, and null again after FecCodeRelease.
std::atomic<FieldTables*> g_tables{nullptr};

// For each m, the candidate column values are 2 ... 255 minus the m - 1 row values; x = 1 is kept
// for column 0 (see Entry). Candidates are sorted by the total bit weight of their entries x / (x
// ^ y), with ties broken by x. As a result, the first columns, which every k uses, cost the fewest
// sub-block XORs.
bool BuildXTables(FieldTables* t) {
  size_t total = 0;
  for (int m = kFirstBuiltM; m <= kLastM; ++m) {
    t->x_offset[m] = static_cast<int>(total);
    total += static_cast<size_t>(255 - m);
  }
  t->x_offset[kLastM + 1] = static_cast<int>(total);
  t->x_values.resize(total);
  std::vector<std::pair<int, uint8_t>> order;
  order.reserve(256);
  for (int m = kFirstBuiltM; m <= kLastM; ++m) {
    bool is_row[256] = {};
    for (int i = 1; i < m; ++i) is_row[fec::kRowValues[i]] = true;
    order.clear();
    for (int x = 2; x < 256; ++x) {
      if (is_row[x]) continue;
      int weight = 0;
      for (int i = 1; i < m; ++i) {
        const uint8_t y = fec::kRowValues[i];
        weight += kBitWeight[fec::Div(static_cast<uint8_t>(x), static_cast<uint8_t>(x ^ y))];
      }
      order.emplace_back(weight, static_cast<uint8_t>(x));
    }
    // The count holds only when the m - 1 row values are distinct and lie in 2 ... 255. For m = 7,
    // 254 candidates minus 6 rows leave 248 = 255 - 7. Otherwise the whole build fails.
    if (static_cast<int>(order.size()) != 255 - m) return false;
    std::sort(order.begin(), order.end());
    uint8_t* out = t->x_values.data() + t->x_offset[m];
    for (size_t i = 0; i < order.size(); ++i) out[i] = order[i].second;
  }
  return true;
}

// Returns null when either allocation or the column build fails. g_tables then stays null, so a
// later call to Tables tries again.
FieldTables* BuildTables() {
  auto* t = new (std::nothrow) FieldTables;
  if (t == nullptr) return nullptr;
  t->mul_div = new (std::nothrow) uint8_t[2 * 65536];
  if (t->mul_div == nullptr) {
    delete t;
    return nullptr;
  }
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      t->mul_div[x * 256 + y] = LogMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
      // Division entry [x][y] is y / x, computed as exp[log y - log x], with 255 added to keep the
      // index non-negative.
      t->mul_div[65536 + x * 256 + y] =
          x == 0 || y == 0 ? 0 : kLog.exp[kLog.log[y] + 255 - kLog.log[x]];
    }
  }
  if (!BuildXTables(t)) {
    delete[] t->mul_div;
    delete t;
    return nullptr;
  }
  return t;
}

// This is double-checked creation. The acquire load pairs with the release store, so a thread that
// sees the pointer also sees the filled tables. The reload under the lock can be relaxed because
// the mutex already orders it after any store made under that lock.
const FieldTables* Tables() {
  FieldTables* t = g_tables.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  std::lock_guard<std::mutex> lock(g_tables_lock);
  t = g_tables.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = BuildTables();
    g_tables.store(t, std::memory_order_release);
  }
  return t;
}

// dst ^= src over n bytes, eight at a time where it can.
inline void XorInto(uint8_t* dst, const uint8_t* src, int n) {
  // memcpy moves eight bytes as one 64-bit word with no alignment requirement on dst or src; the
  // tail loop covers an n that is not a multiple of 8.
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

// out += e (x) data: sub-block t of out takes every sub-block n of data for
// which bit n of e * 2^t is set. `sub` is S / 8.
inline void AddProduct(const FieldTables& t, uint8_t e, const uint8_t* data, uint8_t* out,
                       int sub) {
  // 1 has the identity bit matrix, so the product is a whole-block XOR.
  if (e == 1) {
    XorInto(out, data, 8 * sub);
    return;
  }
  // Example with e = 3: row 0 gets mask 3 (data sub-blocks 0 and 1), and row 1 gets mask 6
  // (sub-blocks 1 and 2). With e = 0 every mask is zero and nothing is added.
  for (int r = 0; r < 8; ++r) {
    const uint8_t mask = t.MulOf(e, static_cast<uint8_t>(1 << r));
    for (int c = 0; c < 8; ++c) {
      if ((mask >> c) & 1) XorInto(out + r * sub, data + c * sub, sub);
    }
  }
}

// dst ^= a ^ b over n bytes.
inline void XorInto2(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t d, x, y;
    std::memcpy(&d, dst + i, 8);
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d ^= x ^ y;
    std::memcpy(dst + i, &d, 8);
  }
  for (; i < n; ++i) dst[i] ^= a[i] ^ b[i];
}

// dst = a ^ b over n bytes.
inline void XorOf(uint8_t* dst, const uint8_t* a, const uint8_t* b, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) dst[i] = a[i] ^ b[i];
}

// Every XOR combination of a source block's sub-blocks 0-3 and of its
// sub-blocks 4-7, so that one output sub-block of e (x) data costs one XOR
// of at most two inputs into it: the low four bits of e * 2^t pick from the
// first half, the high four from the second. The sets of one sub-block are
// the sub-blocks themselves; the other 11 of each half (22 in all) live in
// the owned buffer. XOR being associative and commutative, the output is
// byte for byte that of AddProduct.
class Combinations {
 public:
  // 22 = 11 multi-bit sets per half (16 masks minus the empty set and the four single sub-blocks),
  // each of sub bytes.
  explicit Combinations(int sub) : sub_(sub), store_(static_cast<size_t>(22) * sub) {}

  // Fills the combinations of `data` (8 sub-blocks of `sub` bytes).
  void Load(const uint8_t* data) {
    uint8_t* next = store_.data();
    for (int half = 0; half < 2; ++half) {
      const uint8_t** set = sets_[half];
      // Null marks the empty set, which AddProduct skips. The single-bit entries point into
      // `data`, so it must stay valid until the next Load.
      set[0] = nullptr;
      for (int c = 0; c < 4; ++c) set[1 << c] = data + (half * 4 + c) * sub_;
      // Ascending order: both parts of a set (its lowest bit and the rest)
      // come before it.
      for (int mask = 3; mask < 16; ++mask) {
        if ((mask & (mask - 1)) == 0) continue;
        // low is the lowest set bit; mask ^ low is smaller than mask and so already filled. For
        // example, mask 7 is set[1] ^ set[6], and set[6] was built from set[2] and set[4].
        const int low = mask & -mask;
        XorOf(next, set[low], set[mask ^ low], sub_);
        set[mask] = next;
        next += sub_;
      }
    }
  }

  // out += e (x) the loaded block.
  void AddProduct(const FieldTables& t, uint8_t e, uint8_t* out) const {
    for (int r = 0; r < 8; ++r) {
      const uint8_t mask = t.MulOf(e, static_cast<uint8_t>(1 << r));
      const uint8_t* lo = sets_[0][mask & 15];
      const uint8_t* hi = sets_[1][mask >> 4];
      uint8_t* o = out + r * sub_;
      // Both halves empty means the mask is 0 and nothing is added.
      if (lo != nullptr && hi != nullptr) {
        XorInto2(o, lo, hi, sub_);
      } else if (lo != nullptr || hi != nullptr) {
        XorInto(o, lo != nullptr ? lo : hi, sub_);
      }
    }
  }

 private:
  int sub_;
  std::vector<uint8_t> store_;
  const uint8_t* sets_[2][16] = {};
};

// Row 0 is 1 in every column. For m = 2 ... 6, `t` is not read and may be null. For m >= 7 the
// entry is x / (x ^ y), where y is the row's value and x is either 1 (column 0) or the column's
// sorted value. Callers keep column within 0 ... 255 - m.
uint8_t Entry(const FieldTables* t, int m, int row, int column) {
  if (row == 0) return 1;
  switch (m) {
    case 2:
      return fec::kMatrix2[row - 1][column];
    case 3:
      return fec::kMatrix3[row - 1][column];
    case 4:
      return fec::kMatrix4[row - 1][column];
    case 5:
      return fec::kMatrix5[row - 1][column];
    case 6:
      return fec::kMatrix6[row - 1][column];
    default: {
      const uint8_t y = fec::kRowValues[row];
      const uint8_t x = column == 0 ? 1 : t->Xs(m)[column - 1];
      return fec::Div(x, static_cast<uint8_t>(x ^ y));
    }
  }
}

// Rows 1 ... m - 1 (only those in `rows`, by index) of the first k columns,
// row-major at (row - 1) * k.
class Matrix {
 public:
  // Row 0 is not stored; it reads as 1. Up to 1024 entries fit in the inline array and larger
  // matrices go to the heap: m = 20, k = 60 needs 19 * 60 = 1140 entries and allocates.
  Matrix(const FieldTables* t, int m, int k) : k_(k) {
    const size_t n = static_cast<size_t>(m - 1) * static_cast<size_t>(k);
    if (n > sizeof(stack_)) {
      heap_.resize(n);
      entries_ = heap_.data();
    }
    for (int i = 1; i < m; ++i) {
      for (int j = 0; j < k; ++j) entries_[(i - 1) * k + j] = Entry(t, m, i, j);
    }
  }
  uint8_t At(int row, int column) const { return row == 0 ? 1 : entries_[(row - 1) * k_ + column]; }

 private:
  int k_;
  uint8_t stack_[1024];
  std::vector<uint8_t> heap_;
  uint8_t* entries_ = stack_;
};

}  // namespace

namespace fec {

uint8_t Mul(uint8_t a, uint8_t b) { return LogMul(a, b); }

// Division is a times the inverse of b; b = 0 has no inverse and yields 0.
uint8_t Div(uint8_t a, uint8_t b) { return a == 0 || b == 0 ? 0 : LogMul(a, kInverse[b]); }

int BitWeight(uint8_t e) { return kBitWeight[e]; }

// Positions out of range yield 0, as does a failed table build for m >= 7; the tables are created
// on demand here.
uint8_t MatrixEntry(int m, int row, int column) {
  if (m < 2 || m > kLastM || row < 0 || row >= m || column < 0 || column > 255 - m) return 0;
  if (row == 0) return 1;
  const FieldTables* t = m >= kFirstBuiltM ? Tables() : nullptr;
  if (m >= kFirstBuiltM && t == nullptr) return 0;
  return Entry(t, m, row, column);
}

}  // namespace fec

int FecCodeInit(int version) {
  // Any other version fails before the tables are touched.
  if (version != kFecCodeVersion) return -1;
  return Tables() != nullptr ? 0 : -1;
}

// The pointer is taken under the same lock used for creation. Pointers that Tables handed out
// earlier dangle afterwards, so no encode or decode may be running.
int FecCodeRelease() {
  std::lock_guard<std::mutex> lock(g_tables_lock);
  FieldTables* t = g_tables.exchange(nullptr, std::memory_order_acq_rel);
  if (t != nullptr) {
    delete[] t->mul_div;
    delete t;
  }
  return 0;
}

int FecCodeEncode(int k, int m, const uint8_t* const* data, uint8_t* output, int size) {
  return fec::Encode(k, m, data, output, size, fec::kCombineFrom);
}

int FecCodeDecode(int k, int m, FecBlock* blocks, int size) {
  return fec::Decode(k, m, blocks, size, fec::kCombineFrom);
}

namespace fec {

int Encode(int k, int m, const uint8_t* const* data, uint8_t* output, int size,
           int combine_from) {
  if (k < 1 || m < 1 || size <= 0) return -1;
  // k = 1 needs no table and no size check: each recovery block is the data block itself.
  if (k == 1) {
    for (int i = 0; i < m; ++i) std::memcpy(output + i * size, data[0], static_cast<size_t>(size));
    return 0;
  }
  // Row 0 is written before the k + m and size checks, so a -1 below still leaves recovery block 0
  // valid. With m = 1 neither check runs, so any positive size works.
  std::memcpy(output, data[0], static_cast<size_t>(size));
  for (int j = 1; j < k; ++j) XorInto(output, data[j], size);
  if (m == 1) return 0;
  if (k + m > kFecCodeMaxBlocks || size % 8 != 0) return -1;
  const FieldTables* t = Tables();
  if (t == nullptr) return -1;
  const Matrix matrix(t, m, k);
  const int sub = size / 8;
  // Rows 1 ... m - 1 accumulate products, so they start from zero.
  for (int i = 1; i < m; ++i) std::memset(output + i * size, 0, static_cast<size_t>(size));
  // The combined path builds each data block's XOR sets once and reuses them for every row. The
  // plain path instead XORs the sub-block of each set bit separately.
  if (m >= combine_from) {
    Combinations sets(sub);
    for (int j = 0; j < k; ++j) {
      sets.Load(data[j]);
      for (int i = 1; i < m; ++i) sets.AddProduct(*t, matrix.At(i, j), output + i * size);
    }
    return 0;
  }
  for (int i = 1; i < m; ++i) {
    uint8_t* out = output + i * size;
    for (int j = 0; j < k; ++j) AddProduct(*t, matrix.At(i, j), data[j], out, sub);
  }
  return 0;
}

int Decode(int k, int m, FecBlock* blocks, int size, int combine_from) {
  if (size <= 0) return -1;
  // With k = 1, the one block, whether data or recovery, equals data block 0 (Encode copies it),
  // so relabelling it as row 0 is the whole decode. With k = 0 nothing is done.
  if (k <= 1) {
    if (k == 1) blocks[0].row = 0;
    return 0;
  }
  // Recovery row 0 is the XOR of all data blocks. XORing the other k - 1 entries into the first
  // recovery entry therefore leaves the missing data block there. Its row is left unchanged, so
  // the caller must work out which data number it is.
  if (m == 1) {
    for (int i = 0; i < k; ++i) {
      if (blocks[i].row < k) continue;
      for (int j = 0; j < k; ++j) {
        if (j != i) XorInto(blocks[i].data, blocks[j].data, size);
      }
      return 0;
    }
    return 0;
  }
  int recovery[kFecCodeMaxBlocks];
  int recovery_count = 0;
  bool present[kFecCodeMaxBlocks] = {};
  // Splits the entries into recovery entries (by position) and data rows. A repeated data row is
  // refused here, while two entries with the same recovery row pass and later fail as a singular
  // system.
  for (int i = 0; i < k; ++i) {
    const int row = blocks[i].row;
    if (row >= k + m) return -1;
    if (row >= k) {
      recovery[recovery_count++] = i;
    } else if (present[row]) {
      return -1;
    } else {
      present[row] = true;
    }
  }
  if (recovery_count == 0) return 0;
  if (k + m > kFecCodeMaxBlocks || size % 8 != 0) return -1;
  int erased[kFecCodeMaxBlocks];
  int n = 0;
  // Erased data numbers are collected in ascending order, which is the order in which the recovery
  // entries receive them at the end.
  for (int r = 0; r < k; ++r) {
    if (!present[r]) erased[n++] = r;
  }
  if (n != recovery_count) return -1;
  const FieldTables* t = Tables();
  if (t == nullptr) return -1;
  const Matrix matrix(t, m, k);
  const int sub = size / 8;

  // Take the present data blocks out of the recovery blocks.
  if (n >= combine_from) {
    // Over GF(2^8), adding equals subtracting, so adding M[row][d] (x) D_d for each present block
    // d leaves every recovery block as a sum over the erased columns only. From here on, a -1
    // leaves the recovery entries already changed.
    Combinations sets(sub);
    for (int i = 0; i < k; ++i) {
      if (blocks[i].row >= k) continue;
      sets.Load(blocks[i].data);
      for (int a = 0; a < n; ++a) {
        FecBlock& r = blocks[recovery[a]];
        sets.AddProduct(*t, matrix.At(r.row - k, blocks[i].row), r.data);
      }
    }
  }
  // The n < combine_from condition makes this the plain path, which runs only when the combined
  // path above did not.
  for (int a = 0; a < n && n < combine_from; ++a) {
    FecBlock& r = blocks[recovery[a]];
    const int row = r.row - k;
    for (int i = 0; i < k; ++i) {
      if (blocks[i].row >= k) continue;
      AddProduct(*t, matrix.At(row, blocks[i].row), blocks[i].data, r.data, sub);
    }
  }

  // What remains is (used rows x erased columns) times the erased blocks, as
  // an 8n x 8n bit matrix over the sub-blocks; Gauss-Jordan brings it to the
  // identity, applying each step to the sub-blocks.
  const int bits = 8 * n;
  // Bit row q = 8a + r stands for sub-block r of recovery entry a, and bit column 8b + c for
  // sub-block c of erased block b. Rows are packed into 64-bit words; for example, n = 10 gives 80
  // bits in 2 words.
  const int words = (bits + 63) / 64;
  std::vector<uint64_t> rows(static_cast<size_t>(bits) * static_cast<size_t>(words), 0);
  std::vector<uint8_t*> subs(static_cast<size_t>(bits));
  for (int a = 0; a < n; ++a) {
    const int row = blocks[recovery[a]].row - k;
    for (int r = 0; r < 8; ++r) {
      const int q = a * 8 + r;
      subs[q] = blocks[recovery[a]].data + r * sub;
      uint64_t* bitrow = &rows[static_cast<size_t>(q) * words];
      for (int b = 0; b < n; ++b) {
        const uint8_t mask = t->MulOf(matrix.At(row, erased[b]), static_cast<uint8_t>(1 << r));
        for (int c = 0; c < 8; ++c) {
          if ((mask >> c) & 1) {
            const int col = b * 8 + c;
            bitrow[col / 64] |= uint64_t{1} << (col % 64);
          }
        }
      }
    }
  }
  std::vector<uint8_t> swap(static_cast<size_t>(sub));
  for (int col = 0; col < bits; ++col) {
    const int w = col / 64;
    const uint64_t bit = uint64_t{1} << (col % 64);
    int pivot = col;
    while (pivot < bits && (rows[static_cast<size_t>(pivot) * words + w] & bit) == 0) ++pivot;
    // A column with no set bit at or below the diagonal means the given recovery rows do not
    // determine the erased blocks.
    if (pivot == bits) return -1;
    // subs[] points at fixed places in the callers' buffers, so the sub-block bytes are swapped
    // along with the bit rows, not the pointers.
    if (pivot != col) {
      std::swap_ranges(rows.begin() + static_cast<ptrdiff_t>(pivot) * words,
                       rows.begin() + static_cast<ptrdiff_t>(pivot + 1) * words,
                       rows.begin() + static_cast<ptrdiff_t>(col) * words);
      std::memcpy(swap.data(), subs[pivot], static_cast<size_t>(sub));
      std::memcpy(subs[pivot], subs[col], static_cast<size_t>(sub));
      std::memcpy(subs[col], swap.data(), static_cast<size_t>(sub));
    }
    const uint64_t* prow = &rows[static_cast<size_t>(col) * words];
    for (int q = 0; q < bits; ++q) {
      uint64_t* qrow = &rows[static_cast<size_t>(q) * words];
      if (q == col || (qrow[w] & bit) == 0) continue;
      // Words before w are zero in the pivot row, because earlier columns were already cleared
      // from every row except their own pivot row.
      for (int i = w; i < words; ++i) qrow[i] ^= prow[i];
      XorInto(subs[q], subs[col], sub);
    }
  }
  // The system is now the identity, so sub-block 8a + r holds sub-block r of erased block a, and
  // entry recovery[a] holds data block erased[a].
  for (int a = 0; a < n; ++a) blocks[recovery[a]].row = static_cast<uint8_t>(erased[a]);
  return 0;
}

}  // namespace fec

}  // namespace AVE
