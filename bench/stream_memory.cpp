// Peak memory of raravuzi::stream_totals beyond its input columns: 5,000,000
// cells in 500 images, 8 types, one radius, max_cells = 100,000, 8 threads.
// Build and run (Linux), from the repository root:
//   g++ -O2 -std=c++17 -pthread -Isrc bench/stream_memory.cpp src/shared/*.cpp src/index/*.cpp -o /tmp/stream_memory
//   /tmp/stream_memory
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index/stream_totals.h"

namespace {

// Returns the number after `key` on the first /proc/self/status line that starts with it; rfind at
// position 0 is a prefix test, stod skips the spaces and stops before " kB", and dividing by 1024
// turns kB into MB. A missing key gives -1.
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return -1;
}

}  // namespace

int main() {
  // n / B = 10,000 cells per image.
  const int n = 5000000, B = 500, T = 8;
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0, 1000);
  std::vector<double> x(n), y(n);
  std::vector<int> image(n), type(n);
  for (int i = 0; i < n; ++i) {
    x[i] = u(rng);
    y[i] = u(rng);
    // Images come in contiguous runs of 10,000 cells: i = 0..9999 gives code 1, i = 4,999,999
    // gives code 500.
    image[i] = 1 + i / (n / B);
    type[i] = 1 + static_cast<int>(rng() % T);
  }
  // type_map has T + 1 entries, and index T is the NA slot set below.
  std::vector<int> image_map(B), type_map(T + 1);
  for (int m = 0; m < B; ++m) image_map[m] = m;
  for (int t = 0; t < T; ++t) type_map[t] = t;
  type_map[T] = 0;

  raravuzi::CellColumns columns;
  // elem_type 0 marks a double column and 3 an integer one, as column_from_sexp sets them for R
  // double and integer vectors.
  auto view = [n](const void* data, int elem_type) {
    raravuzi::Column c;
    c.data = data;
    c.elem_type = elem_type;
    c.n = static_cast<std::uint64_t>(n);
    return c;
  };
  columns.x = view(x.data(), 0);
  columns.y = view(y.data(), 0);
  columns.image.column = view(image.data(), 3);
  columns.image.base = 1;
  columns.type.column = view(type.data(), 3);
  columns.type.base = 1;
  raravuzi::CodeMaps maps;
  maps.image_map = image_map.data();
  maps.image_map_len = B;
  maps.type_map = type_map.data();
  maps.na_slot = T;
  maps.n_images = B;
  raravuzi::StreamOptions options;
  options.radii = {7.0};
  options.n_types = T;

  // Resident memory once the inputs are built is the baseline that the peak is measured against.
  const double input = status_mb("VmRSS:");
  {
    // On Linux, writing "5" to clear_refs resets VmHWM to the current resident size, so the peak
    // read afterwards covers only what follows.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  // Allocated after the reset so that they count in the peak: B*T*T = 32,000 doubles for a and b,
  // B*T = 4,000 for c.
  std::vector<double> a(static_cast<std::size_t>(B) * T * T), b(a.size()),
      c(static_cast<std::size_t>(B) * T);
  raravuzi::StreamOutput output;
  output.a = {a.data()};
  output.b = {b.data()};
  output.c = {c.data()};
  raravuzi::stream_totals(columns, maps, options, output, 8, 100000);
  const double peak = status_mb("VmHWM:");
  double check = 0;
  // Summing a reads every total and prints the sum, so the results are used.
  for (double v : a) check += v;
  std::printf("input columns %.0f MB resident; peak %.1f MB above them (totals sum %.0f)\n", input,
              peak - input, check);
  return 0;
}
