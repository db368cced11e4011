// Included first by the hull's sources: every floating-point operation there
// must round once as written. A fused multiply-add (which GCC forms by default
// where the target has one) would change fdlibm's results, break the exact
// products of the orientation test and move the hull's distances.
#pragma once

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
