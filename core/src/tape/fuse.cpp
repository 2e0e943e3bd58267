// Fuse: folds the single Add, Sub and Neg readers of product values into the
// products' epilogue words.
#include "tape/compile.h"

namespace kelto {

void fuse_epilogues(IrProgram& program, std::optional<std::span<const std::uint8_t>> pure) {
    // Only unfused Gemv and Gemm nodes are candidates, and lowering groups no
    // rows into products yet, so there is nothing to fold: the program stays as
    // it is (an unfused product would be a valid tape too).
    (void)program;
    (void)pure;
}

}  // namespace kelto
