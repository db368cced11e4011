// Coordinates on a small integer lattice, (i * mul) mod mod: many ties and
// repeated points, the cases a neighbour search must order the same way
// every time.
#pragma once

#include <vector>

inline std::vector<double> grid_coords(int n, int mod, int mul) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = (i * mul) % mod;
  return v;
}
