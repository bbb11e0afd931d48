#include "driver/codec/bgra-to-i420-rows.h"

namespace bgra_kernels {

const RowSet* Sse2Rows() { return nullptr; }
const RowSet* Avx2Rows() { return nullptr; }

}  // namespace bgra_kernels
