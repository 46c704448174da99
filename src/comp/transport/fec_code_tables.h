// The fixed tables of the FEC group code; see fec_code_tables.cc for how
// they were made. Read-only; any thread.
#ifndef VEXO_COMP_TRANSPORT_FEC_CODE_TABLES_H_
#define VEXO_COMP_TRANSPORT_FEC_CODE_TABLES_H_

#include <cstdint>

namespace AVE {
namespace fec {

// Y_0 ... Y_254 of the matrices for m >= 7 (Y_0 = 0).
extern const uint8_t kRowValues[255];
// Rows 1 ... m - 1 of the matrices for m = 2 ... 6.
extern const uint8_t kMatrix2[1][254];
extern const uint8_t kMatrix3[2][253];
extern const uint8_t kMatrix4[3][252];
extern const uint8_t kMatrix5[4][251];
extern const uint8_t kMatrix6[5][250];

}  // namespace fec
}  // namespace AVE

#endif  // VEXO_COMP_TRANSPORT_FEC_CODE_TABLES_H_
