// R bindings of the per-image totals from cell columns and of the code scans
// of cell tables: make the column views, check R shapes and sizes, allocate
// the results, call the cores.
#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/code_scans.h"
#include "shared/size_checks.h"
#include "index/stream_totals.h"
#include "bindings/cell_columns_r.h"
#include "shared/r/checks.h"
#include "shared/r/r_calls.h"
#include "shared/modes.h"

namespace {

using raravuzi::saturating_product;

// Copies the radii and converts `any` with flag, so a bad value stops naming "any"; mode goes
// through variance_mode.
raravuzi::StreamOptions stream_options(Rcpp::NumericVector radii, int k, SEXP any, int n_types,
                                       int mode, int sample) {
  raravuzi::StreamOptions o;
  o.radii.assign(radii.begin(), radii.end());
  o.k = k;
  o.any = raravuzi::flag(any, "any");
  o.n_types = n_types;
  o.mode = raravuzi::variance_mode(mode);
  o.sample = sample;
  return o;
}

// Zero-filled result sets of B images, with their data pointers in `output`:
// a (T^2 per image), b (T with any, else T^2) and c (T). With dims they are
// shaped c(T, T, B) and c(T, B); names are those of a, b, c.
Rcpp::List result_sets(std::size_t sets, int B, int T, bool any, bool dims,
                       const char* const names[3], const char* size_argument,
                       raravuzi::StreamOutput& output) {
  // Saturating products cap at the top of uint64 rather than wrapping, so the size checks below
  // still refuse when the product overflows.
  const std::uint64_t BT = saturating_product(static_cast<std::uint64_t>(B), static_cast<std::uint64_t>(T));
  const std::uint64_t BT2 = saturating_product(BT, static_cast<std::uint64_t>(T));
  // Without any, a and b are B*T^2 each and c is B*T; with any, b shrinks to B*T. For B = 500 and
  // T = 8 that is 68,000 or 40,000 doubles per set.
  const std::uint64_t per_set = saturating_product(BT2, any ? 1 : 2) + (any ? 2 : 1) * BT;
  // a is the longest vector of a set, so it alone is checked against R's maximum length.
  if (BT2 > static_cast<std::uint64_t>(R_XLEN_T_MAX))
    raravuzi::refuse_size(size_argument, "a result", BT2);
  // The total over every set is checked before the first vector is allocated, so nothing is
  // allocated when the total does not fit.
  raravuzi::check_allocation(size_argument, "a result",
                             saturating_product(per_set, static_cast<std::uint64_t>(sets)),
                             sizeof(double));
  Rcpp::List out = raravuzi::r_vector<Rcpp::List>(static_cast<R_xlen_t>(sets));
  // Pointers are pushed in set order, so output.a[s], output.b[s] and output.c[s] belong to list
  // entry s.
  for (std::size_t s = 0; s < sets; ++s) {
    using raravuzi::r_vector;
    Rcpp::NumericVector a = r_vector<Rcpp::NumericVector>(static_cast<R_xlen_t>(BT2));
    Rcpp::NumericVector b = r_vector<Rcpp::NumericVector>(static_cast<R_xlen_t>(any ? BT : BT2));
    Rcpp::NumericVector c = r_vector<Rcpp::NumericVector>(static_cast<R_xlen_t>(BT));
    if (dims) {
      raravuzi::set_dim(a, {T, T, B});
      if (any)
        raravuzi::set_dim(b, {T, B});
      else
        raravuzi::set_dim(b, {T, T, B});
      raravuzi::set_dim(c, {T, B});
    }
    // Raw data pointers into R vectors that stay referenced from `out`, so the cores can write
    // into them after this returns.
    output.a.push_back(a.begin());
    output.b.push_back(b.begin());
    output.c.push_back(c.begin());
    out[static_cast<R_xlen_t>(s)] =
        raravuzi::named_list({{names[0], a}, {names[1], b}, {names[2], c}});
  }
  return out;
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List cell_batch_totals(Rcpp::NumericVector x, Rcpp::NumericVector y, Rcpp::IntegerVector type,
                             Rcpp::IntegerVector offsets, int n_types, Rcpp::NumericVector radii,
                             int k, SEXP any, int n_threads, int mode, int sample) {
  // offsets holds B + 1 image boundaries, and its last entry must equal the number of cells.
  const R_xlen_t B = offsets.size() - 1;
  const R_xlen_t n = type.size();
  // Packed form: y empty and x holding the n x values, then the n y values.
  const bool packed = y.size() == 0 && x.size() == 2 * n;
  const bool shaped = packed || (x.size() == n && y.size() == n);
  // B must also fit an int, because it is narrowed to int below.
  if (!shaped || B < 1 || B > std::numeric_limits<int>::max() || offsets[B] != n)
    Rcpp::stop("batch: inconsistent lengths");
  const raravuzi::StreamOptions options = stream_options(radii, k, any, n_types, mode, sample);
  const std::size_t sets = raravuzi::stream_sets(options);

  static const char* const names[3] = {"a", "b", "c"};
  raravuzi::StreamOutput output;
  // Flat vectors without dims, named a, b and c.
  Rcpp::List out = result_sets(sets, static_cast<int>(B), n_types, options.any, false, names,
                               "n_types", output);
  // An identity map, so image i writes its totals into slot i.
  std::vector<int> slot(static_cast<std::size_t>(B));
  for (R_xlen_t i = 0; i < B; ++i) slot[static_cast<std::size_t>(i)] = static_cast<int>(i);
  const double* xs = x.begin();
  const double* ys = packed ? x.begin() + n : y.begin();
  raravuzi::batch_totals(xs, ys, type.begin(), offsets.begin(), static_cast<int>(B), slot.data(),
                         options, output, n_threads);
  return out;
}

// [[Rcpp::export]]
Rcpp::List cell_stream_totals(SEXP x, SEXP y, SEXP image, Rcpp::IntegerVector image_map,
                              int n_images, SEXP type, Rcpp::IntegerVector type_map, int n_types,
                              Rcpp::NumericVector radii, int k, SEXP any, int n_threads, int mode,
                              int sample) {
  // Every column takes its length from image; codes_from_sexp checks only that type is integer, so
  // its length is checked separately.
  const R_xlen_t n = Rf_xlength(image);
  raravuzi::CellColumns columns;
  columns.x = raravuzi::column_from_sexp(x, n, "x");
  columns.y = raravuzi::column_from_sexp(y, n, "y");
  columns.image = raravuzi::codes_from_sexp(image, 1, "image");
  columns.type = raravuzi::codes_from_sexp(type, 1, "cell type");
  if (Rf_xlength(type) != n) Rcpp::stop("cell type: wrong length");
  const raravuzi::StreamOptions options = stream_options(radii, k, any, n_types, mode, sample);
  raravuzi::nonnegative_count(n_images, "n_images");
  const std::size_t sets = raravuzi::stream_sets(options);

  raravuzi::CodeMaps maps;
  maps.image_map = image_map.begin();
  maps.image_map_len = image_map.size();
  maps.type_map = type_map.begin();
  // The last entry of type_map is the NA slot; an empty type_map gives -1.
  maps.na_slot = static_cast<std::int64_t>(type_map.size()) - 1;
  maps.n_images = n_images;

  // The result names depend on any, matching the b vector's shape chosen in result_sets.
  static const char* const plain[3] = {"totals", "sq", "self_var"};
  static const char* const any_names[3] = {"any", "self_expected", "self_var"};
  raravuzi::StreamOutput output;
  Rcpp::List out = result_sets(sets, n_images, n_types, options.any, true,
                               options.any ? any_names : plain, "n_images, n_types", output);
  // 2,097,152 cells per thread: 8 threads give a bound of 16,777,216, and n_threads below 1 still
  // counts as one thread here.
  const std::int64_t max_cells = static_cast<std::int64_t>(std::max(n_threads, 1)) * 2097152;
  raravuzi::stream_totals(columns, maps, options, output, n_threads, max_cells);
  return out;
}

// [[Rcpp::export]]
Rcpp::List cell_block_scan(SEXP image, int image_base, int n_images, SEXP type, int type_base,
                           int n_types, double row_offset, int prev_image) {
  const raravuzi::Codes types = raravuzi::codes_from_sexp(type, type_base, "cell type");
  const raravuzi::Codes images = raravuzi::codes_from_sexp(image, image_base, "image");
  raravuzi::nonnegative_count(n_images, "n_images");
  raravuzi::nonnegative_count(n_types, "n_types");
  // The matrices below have n_types + 1 columns, which must fit an int.
  if (n_types == std::numeric_limits<int>::max())
    raravuzi::refuse("n_types must be below 2147483647");
  // 2^53: beyond it a double no longer holds every whole row number.
  if (!(row_offset >= 0 && row_offset <= 9007199254740992.0))
    raravuzi::refuse("row_offset must be a number in [0, 2^53]");
  // Truncates a fractional offset toward zero.
  const std::int64_t offset = static_cast<std::int64_t>(row_offset);
  const std::int64_t n = static_cast<std::int64_t>(images.column.n);
  // Global rows (1-based) go to an integer matrix.
  if (n > 0 && offset + n > std::numeric_limits<int>::max())
    raravuzi::refuse("row_offset: rows of the block beyond 2147483647 do not fit integer row numbers");
  // Each image has n_types + 1 columns.
  const std::uint64_t cells = saturating_product(static_cast<std::uint64_t>(n_images),
                                                 static_cast<std::uint64_t>(n_types) + 1);
  if (cells > static_cast<std::uint64_t>(R_XLEN_T_MAX))
    raravuzi::refuse_size("n_images, n_types", "a result", cells);
  // Two 64-bit tables in the scan and two integer matrices for R.
  raravuzi::check_allocation("n_images, n_types", "a result", cells, 3 * sizeof(std::int64_t));

  const raravuzi::CodeScan s = raravuzi::scan_codes(
      images, n_images, types, n_types, offset, prev_image == NA_INTEGER ? -1 : prev_image - 1LL);
  const std::size_t B = static_cast<std::size_t>(n_images);
  const std::size_t T1 = static_cast<std::size_t>(n_types) + 1;
  Rcpp::IntegerMatrix counts = raravuzi::r_matrix<Rcpp::IntegerMatrix>(n_images, static_cast<int>(T1));
  Rcpp::IntegerMatrix first = raravuzi::r_matrix<Rcpp::IntegerMatrix>(n_images, static_cast<int>(T1));
  for (std::size_t m = 0; m < B; ++m)
    for (std::size_t t = 0; t < T1; ++t) {
      // The scan stores each image as a row (T1*m + t), while R matrices are column-major (m +
      // B*t); with B = 2 and T1 = 3, m = 0, t = 1 moves from 1 to 2.
      const std::size_t from = T1 * m + t, to = m + B * t;
      counts[static_cast<R_xlen_t>(to)] = static_cast<int>(s.counts[from]);
      // A negative row means no cell was seen and becomes NA; other rows become 1-based.
      first[static_cast<R_xlen_t>(to)] =
          s.first_row[from] < 0 ? NA_INTEGER : static_cast<int>(s.first_row[from] + 1);
    }
  Rcpp::IntegerVector pos = raravuzi::r_vector<Rcpp::IntegerVector>(n_images);
  for (std::size_t m = 0; m < B; ++m)
    pos[static_cast<R_xlen_t>(m)] =
        s.first_local_row[m] < 0 ? NA_INTEGER : static_cast<int>(s.first_local_row[m] + 1);
  // Converts to 1-based; no image (negative) or one too large for an int becomes NA.
  const int last = s.last_image < 0 || s.last_image >= std::numeric_limits<int>::max()
                       ? NA_INTEGER
                       : static_cast<int>(s.last_image + 1);
  return raravuzi::named_list({{"counts", counts},
                               {"first", first},
                               {"runs", raravuzi::r_scalar(static_cast<double>(s.runs))},
                               {"last", raravuzi::r_scalar(last)},
                               {"pos", pos}});
}

namespace {

// Logical, integer, double and character vectors are the only ones compared.
bool comparable_type(SEXP x) {
  const int t = TYPEOF(x);
  return t == LGLSXP || t == INTSXP || t == REALSXP || t == STRSXP;
}

// Logical and integer elements share the int width; character elements are SEXP pointers.
std::size_t element_size(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP: return sizeof(double);
    case STRSXP: return sizeof(SEXP);
    default: return sizeof(int);
  }
}

}  // namespace

// [[Rcpp::export]]
Rcpp::IntegerVector cell_rows_differing(SEXP values, SEXP image, SEXP reference, int base) {
  // reference must share the type of values, because one element size is used for both.
  if (Rf_xlength(image) != Rf_xlength(values) || TYPEOF(reference) != TYPEOF(values))
    Rcpp::stop("cell_rows_differing: inconsistent input");
  if (!comparable_type(values)) Rcpp::stop("cell_rows_differing: unsupported type");
  const raravuzi::Codes codes = raravuzi::codes_from_sexp(image, base, "image");
  return raravuzi::rows_to_r(raravuzi::rows_differing(
      raravuzi::column_data_pointer(values), element_size(values), codes,
      raravuzi::column_data_pointer(reference), Rf_xlength(reference)));
}

// [[Rcpp::export]]
bool cell_constant_within(SEXP values, SEXP image, Rcpp::IntegerVector reference_rows) {
  // A mismatched length or unsupported type answers false rather than stopping.
  if (Rf_xlength(values) != Rf_xlength(image) || !comparable_type(values)) return false;
  const raravuzi::Codes codes = raravuzi::codes_from_sexp(image, 1, "image");
  // An NA reference row stands for the table's first row.
  std::vector<std::int64_t> rows(static_cast<std::size_t>(reference_rows.size()));
  for (R_xlen_t i = 0; i < reference_rows.size(); ++i)
    rows[static_cast<std::size_t>(i)] =
        reference_rows[i] == NA_INTEGER ? 0 : static_cast<std::int64_t>(reference_rows[i]) - 1;
  return raravuzi::constant_within(raravuzi::column_data_pointer(values), element_size(values),
                                   codes, rows.data(), static_cast<std::int64_t>(rows.size()));
}

// [[Rcpp::export]]
SEXP first_appearance_factor(SEXP x) {
  // Only character vectors are coded; anything else gives NULL.
  if (TYPEOF(x) != STRSXP) return R_NilValue;
  const R_xlen_t n = Rf_xlength(x);
  // Left unset: the coder writes every code.
  auto codes = raravuzi::r_vector_unset<Rcpp::IntegerVector>(n);
  std::vector<std::uint64_t> first_rows;
  const SEXP* strings = static_cast<const SEXP*>(raravuzi::column_data_pointer(x));
  const bool coded = raravuzi::first_appearance_codes(
      reinterpret_cast<const void* const*>(strings), static_cast<std::size_t>(n), NA_STRING,
      NA_INTEGER, 1048576, codes.begin(), first_rows);
  if (!coded) return R_NilValue;
  Rcpp::CharacterVector levels =
      raravuzi::r_vector<Rcpp::CharacterVector>(static_cast<R_xlen_t>(first_rows.size()));
  // Levels follow first appearance: level l is the string at first_rows[l].
  for (std::size_t l = 0; l < first_rows.size(); ++l) {
    const SEXP s = strings[first_rows[l]];
    const char* bytes = CHAR(s);
    // Any byte of 0x80 or above (a non-ASCII string) abandons the factor and returns NULL.
    for (const char* p = bytes; *p != '\0'; ++p)
      if (static_cast<unsigned char>(*p) >= 0x80) return R_NilValue;
    SET_STRING_ELT(levels, static_cast<R_xlen_t>(l), s);
  }
  // Setting levels and the "factor" class over the integer codes makes an R factor.
  raravuzi::set_attr(codes, "levels", levels);
  raravuzi::set_attr(codes, "class", raravuzi::r_string("factor"));
  return codes;
}
