// The erasure code under the avertp forward error correction: from k data
// blocks of S bytes it computes m recovery blocks of S bytes such that any k
// of the k + m blocks give back the k data blocks (k + m <= 256, S a
// multiple of 8). A systematic Cauchy Reed-Solomon code over GF(2^8)
// (polynomial x^8 + x^7 + x^2 + x + 1, generator 2) evaluated as a bit
// matrix: each block is 8 sub-blocks of S / 8 bytes and each field element an
// 8 x 8 bit matrix, so coding is XOR of sub-blocks. Row 0 of the code matrix
// is all ones (recovery block 0 is the XOR of the data blocks); the other
// rows come from fixed tables for m = 2 ... 6 and from a Cauchy construction
// for m >= 7. Senders and receivers must agree on every table: the output
// travels unchanged in FEC packets.
//
// Threads: encode and decode share only the field tables, read-only. The
// tables are made by FecCodeInit (or on demand by the first encode or
// decode) and freed by FecCodeRelease; callers keep them alive while any
// thread codes (the FEC encoders and decoders count their users under one
// lock, fec.h). Init and release are serialised internally.
#ifndef VEXO_COMP_TRANSPORT_FEC_CODE_H_
#define VEXO_COMP_TRANSPORT_FEC_CODE_H_

#include <cstdint>

namespace AVE {

constexpr int kFecCodeVersion = 2;
constexpr int kFecCodeMaxBlocks = 256;  // k + m

// Builds the field tables when they do not exist. 0, or -1 when `version`
// is not 2 or the tables cannot be allocated.
int FecCodeInit(int version);
// Frees the field tables. 0.
int FecCodeRelease();

// Encodes k data blocks (`data[0 .. k-1]`, S bytes each) into m recovery
// blocks written back to back at `output` (recovery block i at i * S).
// k <= 1: every recovery block is a copy of data block 0. Otherwise recovery
// block 0 is the XOR of the data blocks; with m = 1 that is all. -1 (after
// recovery block 0 has been written) when k + m > 256 or S is not a
// multiple of 8.
int FecCodeEncode(int k, int m, const uint8_t* const* data, uint8_t* output, int size);

// One of the k blocks handed to the decoder: row r < k is data block r, row
// r >= k is recovery block r - k.
struct FecBlock {
  uint8_t* data;
  uint8_t row;
};

// Decodes in place: on success every entry that held a recovery block holds
// the data block named by its new row, taken in order from the data numbers
// that no entry carried. m = 1: the first recovery entry receives the XOR of
// the others (its row is left as it was). -1 for S <= 0, k + m > 256, S not
// a multiple of 8, a row outside 0 ... k + m - 1, a data row listed twice,
// or a set of blocks that does not determine the missing ones.
int FecCodeDecode(int k, int m, FecBlock* blocks, int size);

namespace fec {
// Field arithmetic (from fixed logarithm tables; no state).
uint8_t Mul(uint8_t a, uint8_t b);
uint8_t Div(uint8_t a, uint8_t b);  // a / b; 0 for b = 0
// The number of ones in the 8 x 8 bit matrix of e.
int BitWeight(uint8_t e);
// Entry (row, column) of the code matrix for m (row 0 is all ones); 0 for
// a position outside it. For m >= 7 this needs the tables (FecCodeInit).
uint8_t MatrixEntry(int m, int row, int column);

// FecCodeEncode and FecCodeDecode with the point where each source block's
// sub-blocks are first combined into XOR tables (one XOR of at most two
// table entries per output sub-block and source block, instead of up to
// eight plain ones): encoding with m >= combine_from, decoding with
// combine_from or more erasures. The output is the same bytes either way;
// the public calls use kCombineFrom, tests and benches pass other values to
// compare the two paths.
constexpr int kCombineFrom = 5;
int Encode(int k, int m, const uint8_t* const* data, uint8_t* output, int size,
           int combine_from);
int Decode(int k, int m, FecBlock* blocks, int size, int combine_from);
}  // namespace fec

}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_FEC_CODE_H_
