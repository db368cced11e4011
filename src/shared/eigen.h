// Eigen as every file of the library takes it: its products stay on the
// calling thread even in a build with OpenMP, so that no result depends on
// how many threads Eigen would start, and the pair-test workers do not each
// start a team of their own.
#pragma once

#ifndef EIGEN_DONT_PARALLELIZE
#define EIGEN_DONT_PARALLELIZE
#endif
#include <Eigen/Dense>
