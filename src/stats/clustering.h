// Clustering factors: per target type and image, the median over the pairs
// with that target of the HAC variance over the labelling variance of the
// pair's regression, never below 1. The only statistics that query the store.
#pragma once

#include <vector>

#include "index/dataset.h"

namespace raravuzi {

// Pairs (from[k], to[k]); counts: m * T + t; result: t * B + m. The radius or
// k-NN relation, plain or at-least-one counts.
std::vector<double> label_clustering_factor(const Dataset& ds, const std::vector<int>& from,
                                            const std::vector<int>& to,
                                            const std::vector<double>& counts, int n_types,
                                            int n_images, bool knn, double bandwidth, bool any);

// The context statistic; pair_counts: k * B + m.
std::vector<double> plexar_clustering_factor(const Dataset& ds, const std::vector<int>& from,
                                             const std::vector<int>& to,
                                             const std::vector<double>& pair_counts,
                                             const std::vector<double>& counts, int n_types,
                                             int n_images, double bandwidth);

// Median of the values (sorted in place): the mean of the middle two for an
// even count. Not for an empty vector.
double median_of(std::vector<double>& values);

}  // namespace raravuzi
