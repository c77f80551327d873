// The simulator's row paths (the optics' rows, the correction, the
// compressed encoder) take AVX-512 kernels where the processor has them, and
// portable loops with the same results elsewhere. Switching the kernels off
// lets the tests check the portable loops on any processor.
#pragma once

namespace sim {

void AllowVectorKernels(bool allow);
// The kernels are allowed and the processor has what they use (AVX-512
// F, DQ, BW, VL and CD).
bool VectorKernels();

}  // namespace sim
