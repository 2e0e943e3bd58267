// Merge: joins independent calls of one body into one batched call.
#include "compile/phases.h"

namespace kelto {

void merge_calls(IrProgram& program) {
    // Runs only after a callee template was spliced in, which needs the call
    // machinery; until then a program is left as lowering made it, which is
    // always a valid (unbatched) program.
    (void)program;
}

}  // namespace kelto
