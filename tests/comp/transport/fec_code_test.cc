/*
 * Checks the erasure code over GF(2^8): field arithmetic, the fixed and generated coefficient
 * tables, and encoding with recovery of lost blocks. Each test runs between FecCodeInit(2) and
 * FecCodeRelease. The matrix tests rebuild the coefficient columns from MatrixEntry and compare
 * them with the rules they must follow, including that every square submatrix is invertible. The
 * round-trip tests use Group to make random data, encode m recovery blocks, and hand the decoder a
 * shuffled list of k survivors tagged with their rows. The decoder then rewrites lost blocks in
 * place and relabels their rows. Further tests require the table-combining and plain paths to
 * agree byte for byte, and check refusal of bad lists, size limits and rebuilding after release.
 */
#include "comp/transport/fec_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "comp/transport/fec_code_tables.h"

namespace {

using AVE::FecBlock;
using AVE::fec::BitWeight;
using AVE::fec::Div;
using AVE::fec::MatrixEntry;
using AVE::fec::Mul;
using Bytes = std::vector<uint8_t>;
using Column = std::vector<uint8_t>;

class FecCodeTest : public ::testing::Test {
 protected:
  // Every test needs FecCodeInit(2) to succeed first. The Field test shows that 1 and 3 are
  // refused.
  void SetUp() override { ASSERT_EQ(AVE::FecCodeInit(2), 0); }
  void TearDown() override { AVE::FecCodeRelease(); }
};

TEST_F(FecCodeTest, Field) {
  // Powers of the generator 2 under x^8 + x^7 + x^2 + x + 1.
  const uint8_t powers[] = {1, 2, 4, 8, 16, 32, 64, 128, 0x87, 0x89};
  uint8_t x = 1;
  for (uint8_t p : powers) {
    EXPECT_EQ(x, p);
    x = Mul(x, 2);
  }
  std::set<uint8_t> seen;
  x = 1;
  // 255 distinct powers means 2 reaches every non-zero element.
  for (int i = 0; i < 255; ++i, x = Mul(x, 2)) seen.insert(x);
  EXPECT_EQ(seen.size(), 255u);  // 2 generates the group
  // Multiplying by 0 and dividing by 0 both give 0. For every b other than 0, Div undoes Mul.
  for (int a = 0; a < 256; ++a) {
    EXPECT_EQ(Mul(static_cast<uint8_t>(a), 0), 0);
    EXPECT_EQ(Div(static_cast<uint8_t>(a), 0), 0);
    for (int b = 1; b < 256; ++b) {
      const uint8_t p = Mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      ASSERT_EQ(Div(p, static_cast<uint8_t>(b)), a) << a << " " << b;
    }
  }
  EXPECT_EQ(BitWeight(1), 8);  // the identity
  EXPECT_EQ(BitWeight(0), 0);
  EXPECT_EQ(BitWeight(2), 11);
  EXPECT_EQ(AVE::FecCodeInit(1), -1);
  EXPECT_EQ(AVE::FecCodeInit(3), -1);
}

// Sum of BitWeight over a column's entries. Ordered and the ascending-weight checks sort and
// compare columns by this value.
int Weight(const Column& c) {
  int w = 0;
  for (uint8_t e : c) w += BitWeight(e);
  return w;
}

// Column j holds rows 1 to m - 1 of MatrixEntry; row 0 is left out because it is all ones. j runs
// from 0 to 255 - m, giving 256 - m columns, one for each data block a group of k + m <= 256 can
// have.
std::vector<Column> Columns(int m) {
  std::vector<Column> cols;
  for (int j = 0; j <= 256 - m - 1; ++j) {
    Column c;
    for (int i = 1; i < m; ++i) c.push_back(MatrixEntry(m, i, j));
    cols.push_back(c);
  }
  return cols;
}

// The listed leading columns, then the rest of `family` by weight and then
// by entries.
std::vector<Column> Ordered(const std::vector<Column>& listed, std::vector<Column> family) {
  // Ties in weight are broken by comparing the entries as a byte sequence, so the order of the
  // rest is fully fixed.
  std::vector<Column> rest;
  for (const Column& c : family) {
    if (std::find(listed.begin(), listed.end(), c) == listed.end()) rest.push_back(c);
  }
  std::sort(rest.begin(), rest.end(), [](const Column& a, const Column& b) {
    return std::make_tuple(Weight(a), a) < std::make_tuple(Weight(b), b);
  });
  std::vector<Column> out = listed;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The columns c_i x / (x + y_i) for every x other than 0 and the y_i.
std::vector<Column> Family(const std::vector<std::pair<uint8_t, uint8_t>>& rows) {
  std::vector<Column> cols;
  // Addition in the field is XOR, so x + y is x ^ y. Any x equal to some y is skipped, leaving 255
  // minus the number of distinct y columns, which matches Columns(m) when m - 1 rows are given.
  for (int x = 1; x < 256; ++x) {
    bool is_row = false;
    for (const auto& [y, c] : rows) is_row = is_row || x == y;
    if (is_row) continue;
    Column col;
    for (const auto& [y, c] : rows) {
      col.push_back(Mul(c, Div(static_cast<uint8_t>(x), static_cast<uint8_t>(x ^ y))));
    }
    cols.push_back(col);
  }
  return cols;
}

TEST_F(FecCodeTest, ListedEntriesStandAsGiven) {
  // These leading columns are fixed values that the tables must reproduce exactly.
  const std::vector<Column> m2 = {{1}, {195}, {2}, {4}, {162}, {81}, {8}, {194}};
  const std::vector<Column> m3 = {{4, 16}, {16, 4}, {81, 6},   {6, 81},
                                  {5, 80}, {80, 5}, {162, 83}, {83, 162}};
  const std::vector<Column> m4 = {{195, 167, 81}, {2, 6, 154}, {1, 22, 192}};
  for (const auto& [m, listed] : {std::pair{2, m2}, std::pair{3, m3}, std::pair{4, m4}}) {
    const std::vector<Column> cols = Columns(m);
    for (size_t j = 0; j < listed.size(); ++j) EXPECT_EQ(cols[j], listed[j]) << m << " " << j;
  }
  const uint8_t y[] = {194, 3,   163, 5,  9,  80,  130, 131, 64,  128,
                       226, 221, 111, 54, 62, 127, 126, 179, 234, 255};
  // Index 0 of kRowValues is 0. Rows 1 onward carry the y values used by the m >= 5 construction.
  EXPECT_EQ(AVE::fec::kRowValues[0], 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(AVE::fec::kRowValues[i + 1], y[i]) << i;
  // The columns X_1 ... of m = 7 and m = 8 show in rows 1 ... m - 1.
  const uint8_t x7[] = {88, 49, 27, 7, 166, 118, 21, 45};
  const uint8_t x8[] = {88, 7, 118, 27, 42, 166, 49, 144};
  for (const auto& [m, xs] : {std::pair{7, x7}, std::pair{8, x8}}) {
    for (int i = 1; i < m; ++i) {
      const uint8_t yi = AVE::fec::kRowValues[i];
      // Column 0 takes x = 1, and the next eight columns take the listed x values in order.
      EXPECT_EQ(MatrixEntry(m, i, 0), Div(1, static_cast<uint8_t>(1 ^ yi)));
      for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(MatrixEntry(m, i, j + 1), Div(xs[j], static_cast<uint8_t>(xs[j] ^ yi)))
            << m << " " << i << " " << j;
      }
    }
  }
  // Columns(6) has 250 columns, j = 0 to 249, and row 0 is 1 in all of them.
  for (int j = 0; j < 250; ++j) EXPECT_EQ(MatrixEntry(6, 0, j), 1);  // row 0 all ones
}

TEST_F(FecCodeTest, GeneratedEntriesFollowTheirRules) {
  // m = 2: every non-zero element but 63, listed ones first.
  std::vector<Column> elements;
  for (int e = 1; e < 256; ++e) {
    if (e != 63) elements.push_back({static_cast<uint8_t>(e)});
  }
  const std::vector<Column> cols2 = Columns(2);
  EXPECT_EQ(cols2, Ordered({cols2.begin(), cols2.begin() + 8}, elements));
  // m = 3, 4: the rest of the scaled Cauchy family that holds the listed
  // columns.
  const std::vector<Column> cols3 = Columns(3);
  EXPECT_EQ(cols3, Ordered({cols3.begin(), cols3.begin() + 8}, Family({{1, 220}, {7, 157}})));
  const std::vector<Column> cols4 = Columns(4);
  EXPECT_EQ(cols4, Ordered({cols4.begin(), cols4.begin() + 3},
                           Family({{1, 133}, {190, 110}, {171, 248}})));
  // m = 5, 6: the construction of m >= 7, x = 1 included.
  for (int m = 5; m <= 6; ++m) {
    std::vector<std::pair<uint8_t, uint8_t>> rows;
    // For m = 5 and 6 the rows are kRowValues[1] to kRowValues[m - 1], each with scale 1, and no
    // columns are listed first.
    for (int i = 1; i < m; ++i) rows.emplace_back(AVE::fec::kRowValues[i], 1);
    EXPECT_EQ(Columns(m), Ordered({}, Family(rows))) << m;
  }
  // Y: every element but 0 and 1 once; 1 / (1 + Y_i) never gets lighter,
  // and after the listed twenty equal weights go by value.
  std::set<uint8_t> ys(AVE::fec::kRowValues + 1, AVE::fec::kRowValues + 255);
  EXPECT_EQ(ys.size(), 254u);
  EXPECT_EQ(ys.count(0) + ys.count(1), 0u);
  for (int i = 2; i < 255; ++i) {
    const uint8_t a = AVE::fec::kRowValues[i - 1], b = AVE::fec::kRowValues[i];
    const int wa = BitWeight(Div(1, static_cast<uint8_t>(1 ^ a)));
    const int wb = BitWeight(Div(1, static_cast<uint8_t>(1 ^ b)));
    EXPECT_LE(wa, wb) << i;
    // The tie rule applies only when both neighbours lie past index 20, the last of the listed
    // values checked above.
    if (i > 21 && wa == wb) {
      EXPECT_LT(a, b) << i;
    }
  }
  // Every table: columns distinct, entries non-zero, weights ascending.
  for (int m = 2; m <= 12; ++m) {
    const std::vector<Column> cols = Columns(m);
    EXPECT_EQ(std::set<Column>(cols.begin(), cols.end()).size(), cols.size()) << m;
    for (size_t j = 0; j < cols.size(); ++j) {
      for (uint8_t e : cols[j]) EXPECT_NE(e, 0) << m << " " << j;
      // For m >= 7 the check starts at column 1, leaving column 0 (x = 1) out of the order. For m
      // <= 6 it starts at column 8, the first column past the listed ones.
      if (j > 1 && m >= 7) {
        EXPECT_LE(Weight(cols[j - 1]), Weight(cols[j])) << m << " " << j;
      }
      if (j > 8 && m <= 6) {
        EXPECT_LE(Weight(cols[j - 1]), Weight(cols[j])) << m << " " << j;
      }
    }
  }
}

// The determinant test of every square submatrix over the first `columns`
// columns of M (row 0 included), by elimination over the field.
bool Invertible(std::array<std::array<uint8_t, 8>, 8> a, int n) {
  // The array is a copy, so the caller's matrix is untouched and only its top-left n by n part is
  // used. The 8 by 8 size caps n at 8, the largest m tested. Each column needs some remaining row
  // with a non-zero entry as pivot. Row swaps do not affect invertibility, and subtracting a
  // multiple of the pivot row is XOR with Mul.
  for (int c = 0; c < n; ++c) {
    int p = c;
    while (p < n && a[p][c] == 0) ++p;
    if (p == n) return false;
    std::swap(a[p], a[c]);
    for (int r = c + 1; r < n; ++r) {
      const uint8_t f = Div(a[r][c], a[c][c]);
      for (int i = c; i < n; ++i) a[r][i] ^= Mul(f, a[c][i]);
    }
  }
  return true;
}

// Calls f with every increasing index subset of the given size, in lexicographic order. `from`
// keeps indices ascending so that no subset repeats, and `pick` is a scratch stack that is
// restored on return.
void ForSubsets(int n, int size, std::vector<int>& pick, int from,
                const std::function<void(const std::vector<int>&)>& f) {
  if (static_cast<int>(pick.size()) == size) {
    f(pick);
    return;
  }
  for (int i = from; i < n; ++i) {
    pick.push_back(i);
    ForSubsets(n, size, pick, i + 1, f);
    pick.pop_back();
  }
}

TEST_F(FecCodeTest, EverySquareSubmatrixIsInvertible) {
  // All of them over the columns a group can use for m = 2 ... 4 (k <= 64),
  // over the first 24 columns for m = 5 and 6 and the first 16 for m = 8.
  for (const auto& [m, columns] : {std::pair{2, 64}, std::pair{3, 64}, std::pair{4, 64},
                                   std::pair{5, 24}, std::pair{6, 24}, std::pair{8, 16}}) {
    // Entries are fetched once per m so the nested subset loops only index into them.
    std::vector<std::vector<uint8_t>> entries(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < columns; ++j) entries[i].push_back(MatrixEntry(m, i, j));
    }
    int failures = 0;
    // A systematic code survives any m erasures exactly when every square submatrix of its
    // coefficient matrix is non-singular, so each size from 1 to m is tried with every choice of
    // rows and columns.
    for (int size = 1; size <= m; ++size) {
      std::vector<int> rows, cols;
      ForSubsets(m, size, rows, 0, [&](const std::vector<int>& r) {
        ForSubsets(columns, size, cols, 0, [&](const std::vector<int>& c) {
          std::array<std::array<uint8_t, 8>, 8> a{};
          for (int i = 0; i < size; ++i) {
            for (int j = 0; j < size; ++j) a[i][j] = entries[r[i]][c[j]];
          }
          if (!Invertible(a, size)) ++failures;
        });
      });
    }
    EXPECT_EQ(failures, 0) << "m = " << m;
  }
}

struct Group {
  // Makes k data blocks of `size` random bytes from the seed, so the same seed gives the same
  // group. Recovery block i occupies bytes i * size to (i + 1) * size of one zeroed buffer.
  Group(int k, int m, int size, uint32_t seed) : k(k), m(m), size(size) {
    std::mt19937 rng(seed);
    data.assign(static_cast<size_t>(k), Bytes(static_cast<size_t>(size)));
    for (Bytes& d : data) {
      for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
    }
    recovery.assign(static_cast<size_t>(m * size), 0);
  }
  int Encode() {
    std::vector<const uint8_t*> ptrs;
    for (const Bytes& d : data) ptrs.push_back(d.data());
    return AVE::FecCodeEncode(k, m, ptrs.data(), recovery.data(), size);
  }
  Bytes Recovery(int i) const {
    return Bytes(recovery.begin() + i * size, recovery.begin() + (i + 1) * size);
  }
  int k, m, size;
  std::vector<Bytes> data;
  Bytes recovery;
};

TEST_F(FecCodeTest, ErasuresUpToMDecodeExactly) {
  std::mt19937 rng(20261214);
  int groups = 0;
  for (int k = 2; k <= 64; ++k) {
    for (int m = 1; m <= std::min(k, 8); ++m) {
      for (int trial = 0; trial < 3; ++trial, ++groups) {
        // Sizes are 8, 16, 24 or 32 bytes. Every size that encodes here is a multiple of 8.
        const int size = 8 * (1 + static_cast<int>(rng() % 4));
        Group g(k, m, size, rng());
        ASSERT_EQ(g.Encode(), 0) << k << " " << m;
        // Erase e data blocks; fill their places with e recovery blocks,
        // chosen at random, in a shuffled list.
        const int e = 1 + static_cast<int>(rng() % m);
        // The first e list entries carry recovery blocks rec[0..e-1] with rows k + rec[i]. The
        // data blocks order[0..e-1] are left out, so exactly e data blocks are missing.
        std::vector<int> order(static_cast<size_t>(k)), rec(static_cast<size_t>(m));
        for (int i = 0; i < k; ++i) order[i] = i;
        for (int i = 0; i < m; ++i) rec[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::shuffle(rec.begin(), rec.end(), rng);
        std::vector<Bytes> store;
        store.reserve(static_cast<size_t>(k));
        std::vector<FecBlock> list;
        for (int i = 0; i < k; ++i) {
          if (i < e) {
            store.push_back(g.Recovery(rec[i]));
            list.push_back({nullptr, static_cast<uint8_t>(k + rec[i])});
          } else {
            store.push_back(g.data[order[i]]);
            list.push_back({nullptr, static_cast<uint8_t>(order[i])});
          }
        }
        // Pointers are taken only after store is complete, and they point at copies, so decoding
        // overwrites store and never g.data.
        for (int i = 0; i < k; ++i) list[i].data = store[i].data();
        std::shuffle(list.begin(), list.end(), rng);
        ASSERT_EQ(AVE::FecCodeDecode(k, m, list.data(), size), 0) << k << " " << m << " " << e;
        // With m = 1, rng() % m is 0, so e is always 1 and the single missing block is order[0].
        // Its bytes appear in the recovery entry, whose row stays at or above k.
        if (m == 1) {  // the single recovery entry keeps its row
          for (const FecBlock& b : list) {
            if (b.row >= k) {
              ASSERT_EQ(Bytes(b.data, b.data + size), g.data[order[0]]) << k;
            }
          }
          continue;
        }
        for (const FecBlock& b : list) {
          ASSERT_LT(b.row, k);
          ASSERT_EQ(Bytes(b.data, b.data + size), g.data[b.row]) << k << " " << m << " " << e;
        }
      }
    }
  }
  // Three trials for each of the 427 (k, m) pairs give 1281 groups.
  EXPECT_GT(groups, 1000);
}

// The XOR-table path (each source block's sub-blocks combined first) and the
// plain bit-matrix path must give the same bytes: the peer may use either.
// combine_from = 1 sends every call through the tables, 256 none.
TEST_F(FecCodeTest, CombinedTablesGiveTheSameBytesAsThePlainPath) {
  std::mt19937 rng(35142);
  std::vector<std::pair<int, int>> shapes;
  for (int k = 2; k <= 64; ++k) {
    for (int m = 1; m <= std::min(k, 8); ++m) shapes.emplace_back(k, m);
  }
  for (auto km : {std::pair{20, 10}, {64, 32}, {100, 40}, {200, 56}}) shapes.push_back(km);
  for (const auto& [k, m] : shapes) {
    // Sub-blocks of 1 to 33 bytes: the word loops and their byte tails.
    const int size = 8 * (1 + static_cast<int>(rng() % 33));
    Group g(k, m, size, rng());
    std::vector<const uint8_t*> ptrs;
    for (const Bytes& d : g.data) ptrs.push_back(d.data());
    // The two buffers start with different fill bytes, so any byte left unwritten by either path
    // makes them differ.
    Bytes plain(g.recovery.size(), 0xAA), combined(g.recovery.size(), 0x55);
    ASSERT_EQ(AVE::fec::Encode(k, m, ptrs.data(), plain.data(), size, 256), 0);
    ASSERT_EQ(AVE::fec::Encode(k, m, ptrs.data(), combined.data(), size, 1), 0);
    ASSERT_EQ(g.Encode(), 0);
    ASSERT_EQ(plain, combined) << k << " " << m << " " << size;
    ASSERT_EQ(g.recovery, plain) << k << " " << m << " " << size;
    // With m = 1 the recovery entry keeps its row, so the row < k checks below would not hold.
    if (m == 1) continue;

    // The same shuffled list of survivors decoded both ways.
    const int e = 1 + static_cast<int>(rng() % m);
    std::vector<int> order(static_cast<size_t>(k)), rec(static_cast<size_t>(m));
    for (int i = 0; i < k; ++i) order[i] = i;
    for (int i = 0; i < m; ++i) rec[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::shuffle(rec.begin(), rec.end(), rng);
    std::vector<uint8_t> rows;
    std::vector<Bytes> store_plain, store_combined;
    for (int i = 0; i < k; ++i) {
      rows.push_back(static_cast<uint8_t>(i < e ? k + rec[i] : order[i]));
      store_plain.push_back(i < e ? g.Recovery(rec[i]) : g.data[order[i]]);
    }
    std::vector<size_t> place(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) place[i] = static_cast<size_t>(i);
    std::shuffle(place.begin(), place.end(), rng);
    // Both decodes start from identical survivor bytes in separate buffers, laid out in the same
    // shuffled order.
    store_combined = store_plain;
    std::vector<FecBlock> list_plain, list_combined;
    for (size_t p : place) {
      list_plain.push_back({store_plain[p].data(), rows[p]});
      list_combined.push_back({store_combined[p].data(), rows[p]});
    }
    ASSERT_EQ(AVE::fec::Decode(k, m, list_plain.data(), size, 256), 0) << k << " " << m;
    ASSERT_EQ(AVE::fec::Decode(k, m, list_combined.data(), size, 1), 0) << k << " " << m;
    for (int i = 0; i < k; ++i) {
      ASSERT_EQ(list_plain[i].row, list_combined[i].row) << k << " " << m << " " << e;
      ASSERT_LT(list_plain[i].row, k);
      ASSERT_EQ(Bytes(list_combined[i].data, list_combined[i].data + size),
                g.data[list_combined[i].row])
          << k << " " << m << " " << e;
    }
    // The in-place writes of both paths left the same bytes in every survivor buffer.
    ASSERT_EQ(store_plain, store_combined) << k << " " << m << " " << e;
  }
}

TEST_F(FecCodeTest, MoreErasuresThanRecoveryAreRefused) {
  // With m + 1 data blocks lost only k - 1 distinct blocks remain: a list of
  // k must repeat one, and the decoder refuses it rather than guess.
  Group g(6, 2, 16, 7);
  ASSERT_EQ(g.Encode(), 0);
  const Bytes r0 = g.Recovery(0), r1 = g.Recovery(1);
  std::vector<Bytes> store = {r0, r1, r1, g.data[3], g.data[4], g.data[5]};
  std::vector<FecBlock> twice_recovery = {{store[0].data(), 6}, {store[1].data(), 7},
                                          {store[2].data(), 7}, {store[3].data(), 3},
                                          {store[4].data(), 4}, {store[5].data(), 5}};
  // Six entries but only five distinct rows: row 7 appears twice.
  EXPECT_EQ(AVE::FecCodeDecode(6, 2, twice_recovery.data(), 16), -1);
  store = {r0, r1, g.data[2], g.data[2], g.data[4], g.data[5]};
  std::vector<FecBlock> twice_data = {{store[0].data(), 6}, {store[1].data(), 7},
                                      {store[2].data(), 2}, {store[3].data(), 2},
                                      {store[4].data(), 4}, {store[5].data(), 5}};
  EXPECT_EQ(AVE::FecCodeDecode(6, 2, twice_data.data(), 16), -1);
  // Row 8 equals k + m, one past the last valid row 7.
  std::vector<FecBlock> bad_row = {{store[0].data(), 8}, {store[1].data(), 7},
                                   {store[2].data(), 2}, {store[3].data(), 3},
                                   {store[4].data(), 4}, {store[5].data(), 5}};
  EXPECT_EQ(AVE::FecCodeDecode(6, 2, bad_row.data(), 16), -1);
}

TEST_F(FecCodeTest, EdgeCases) {
  // k = 3, m = 1: the XOR of the three; D1 comes back in the recovery entry.
  Group x(3, 1, 12, 3);
  ASSERT_EQ(x.Encode(), 0);
  Bytes sum(12);
  for (int i = 0; i < 12; ++i) sum[i] = x.data[0][i] ^ x.data[1][i] ^ x.data[2][i];
  EXPECT_EQ(x.Recovery(0), sum);
  Bytes r = x.Recovery(0);
  std::vector<FecBlock> list = {{x.data[0].data(), 0}, {r.data(), 3}, {x.data[2].data(), 2}};
  ASSERT_EQ(AVE::FecCodeDecode(3, 1, list.data(), 12), 0);
  EXPECT_EQ(r, x.data[1]);
  EXPECT_EQ(list[1].row, 3);  // left as it was

  // k = 2, m = 2: M[1][0] = 1, so recovery block 1 is D0 as is block 0.
  Group two(2, 2, 8, 0);
  two.data[0].assign(8, 0x01);
  two.data[1].assign(8, 0x00);
  ASSERT_EQ(two.Encode(), 0);
  EXPECT_EQ(two.Recovery(0), Bytes(8, 0x01));
  EXPECT_EQ(two.Recovery(1), Bytes(8, 0x01));

  // S = 12: m = 3 fails after block 0, m = 1 succeeds.
  Group twelve(4, 3, 12, 5);
  EXPECT_EQ(twelve.Encode(), -1);
  Bytes xor4(12);
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 4; ++j) xor4[i] ^= twelve.data[j][i];
  }
  EXPECT_EQ(twelve.Recovery(0), xor4);
  Group twelve1(4, 1, 12, 5);
  EXPECT_EQ(twelve1.Encode(), 0);

  // k + m = 257 fails, 256 succeeds (and decodes).
  EXPECT_EQ(Group(251, 6, 8, 1).Encode(), -1);
  EXPECT_EQ(Group(200, 57, 8, 1).Encode(), -1);
  for (const auto& [k, m] : {std::pair{250, 6}, std::pair{200, 56}, std::pair{128, 128}}) {
    Group g(k, m, 8, 9);
    ASSERT_EQ(g.Encode(), 0) << k << " " << m;
    std::vector<Bytes> store;
    std::vector<FecBlock> blocks;
    // Data blocks 0 to m - 1 are replaced by recovery blocks in reverse order, with rows k + m - 1
    // - i. For 128 and 128 every survivor is a recovery block. After decoding, each entry's row
    // must name the data block its bytes now hold.
    for (int i = 0; i < k; ++i) store.push_back(i < m ? g.Recovery(m - 1 - i) : g.data[i]);
    for (int i = 0; i < k; ++i) {
      blocks.push_back({store[i].data(), static_cast<uint8_t>(i < m ? k + m - 1 - i : i)});
    }
    ASSERT_EQ(AVE::FecCodeDecode(k, m, blocks.data(), 8), 0) << k << " " << m;
    for (const FecBlock& b : blocks) ASSERT_EQ(Bytes(b.data, b.data + 8), g.data[b.row]);
  }

  // Nothing missing: the list stays as it is.
  Group full(5, 3, 8, 11);
  std::vector<FecBlock> all;
  for (int i = 0; i < 5; ++i) all.push_back({full.data[i].data(), static_cast<uint8_t>(i)});
  const std::vector<Bytes> before = full.data;
  // With every data row present, decoding succeeds and changes neither rows nor bytes.
  ASSERT_EQ(AVE::FecCodeDecode(5, 3, all.data(), 8), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].row, i);
    EXPECT_EQ(full.data[i], before[i]);
  }
  // A block size of 0 is refused.
  EXPECT_EQ(AVE::FecCodeDecode(5, 3, all.data(), 0), -1);
}

TEST_F(FecCodeTest, TablesComeBackAfterRelease) {
  Group g(10, 8, 16, 4);
  ASSERT_EQ(g.Encode(), 0);
  const Bytes before = g.recovery;
  // Release drops the tables. The next Encode must rebuild them and give the same recovery bytes
  // as before.
  AVE::FecCodeRelease();
  ASSERT_EQ(g.Encode(), 0);  // built again on demand
  EXPECT_EQ(g.recovery, before);
}

}  // namespace
