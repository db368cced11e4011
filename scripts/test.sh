#!/usr/bin/env bash
# Runs every test: the C++ core tests under AddressSanitizer and UBSan, R CMD
# check on the built tarball and, side by side with it, the testthat suite
# once more under the sanitizers, the sanitizer builds made by clang++ where
# it can be had.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
need_r_pkgs Rcpp RcppEigen testthat mvtnorm metafor clubSandwich survival lme4 nlme mgcv \
  spatstat.geom spatstat.explore FNN || { echo "could not install the R packages"; exit 1; }
export MAKEFLAGS="-j$(nproc)"

# R CMD check builds with the default compiler (g++ here); the sanitizer
# builds use clang++, whose UBSan also checks float-to-integer casts, with
# libstdc++'s index assertions on. Without clang, g++ does the same checks.
san="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
san_only_compile="-D_GLIBCXX_ASSERTIONS"
if san_runtime=$(need_clang_sanitizers); then
  san_cxx=clang++
  san_link=-shared-libasan
else
  echo "clang++ with its sanitizer runtime is not available: the sanitizer builds use g++"
  san_cxx=g++
  san_link=
  san_runtime=$(gcc -print-file-name=libasan.so)
fi
out=$(mktemp -d /tmp/talvoR-test.XXXXXX)
san_pid=
fail() {
  [ -n "$san_pid" ] && kill -- -"$san_pid" 2> /dev/null
  echo "FAILED: $*"; echo "0 passed, 1 failed"; exit 1
}

echo "== generated routine frames are up to date"
Rscript tools/compile-attributes.R --check || fail "src/RcppExports.cpp or R/RcppExports.R is stale"

echo "== C++ core tests"
if need_gtest; then
  make -s -C tests/cpp BUILD_ROOT="$out" SANITIZE=1 CXX="$san_cxx" \
    SANITIZE_FLAGS="$san $san_only_compile" > "$out/cpp.log" 2>&1 \
    || { tail -40 "$out/cpp.log"; fail "C++ core tests"; }
  grep -E '^\[  (PASSED|FAILED) ' "$out/cpp.log"
else
  echo "GoogleTest is not available: C++ core tests skipped"
fi

echo "== R CMD build"
(cd "$out" && R CMD build --no-build-vignettes "$root" > build.log 2>&1) || { cat "$out/build.log"; fail "R CMD build"; }
tarball=$(ls "$out"/talvoR_*.tar.gz)

# The sanitizer build and its testthat run, side by side with R CMD check.
sanitizer_run() {
  printf 'CXX17=%s\nCXX17FLAGS=-g -O1 %s %s\nLDFLAGS=%s\n' "$san_cxx" "$san" "$san_only_compile" \
    "$san $san_link" > "$out/Makevars-san"
  mkdir -p "$out/lib-san"
  R_MAKEVARS_USER="$out/Makevars-san" R CMD INSTALL --no-test-load -l "$out/lib-san" "$tarball" \
    > "$out/install-san.log" 2>&1 || { echo install > "$out/san-failed"; return; }
  # allocator_may_return_null: an allocation too large for the machine throws
  # std::bad_alloc, as it does without ASan, for the library to refuse.
  (cd tests/testthat && env LD_PRELOAD="$san_runtime" \
     ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1 R_LIBS="$out/lib-san" \
     Rscript -e "
       library(testthat)
       r <- as.data.frame(test_dir('.', reporter = 'summary', stop_on_failure = FALSE,
                                   package = 'talvoR', load_package = 'installed'))
       cat(sprintf('testthat: %d passed, %d failed\n', sum(r\$passed), sum(r\$failed) + sum(r\$error)),
           file = '$out/counts')
       quit(status = 0)" ) > "$out/san.log" 2>&1
  echo $? > "$out/san-rc"
}
set -m  # its own process group, for fail() to stop it
sanitizer_run &
san_pid=$!
set +m

echo "== R CMD check --no-manual"
(cd "$out" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" > check.log 2>&1)
status=$(grep -E '^Status:' "$out/check.log" || true)
sed -n '/^\* checking/p' "$out/check.log" | grep -E 'WARNING|ERROR|NOTE' || true
echo "${status:-no status}"
if [ -z "$status" ] || echo "$status" | grep -qE 'ERROR|WARNING'; then
  tail -60 "$out/check.log"
  for f in "$out"/talvoR.Rcheck/00install.out "$out"/talvoR.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && tail -60 "$f"
  done
  fail "R CMD check"
fi

echo "== testthat under AddressSanitizer and UBSan, built by $san_cxx"
wait "$san_pid"
if [ -f "$out/san-failed" ]; then tail -40 "$out/install-san.log"; fail "sanitizer build"; fi
rc=$(cat "$out/san-rc")
cat "$out/san.log" | grep -vE '^\s*$' | tail -40
if grep -qE 'runtime error:|ERROR: AddressSanitizer|LeakSanitizer' "$out/san.log"; then
  grep -E -A20 'runtime error:|ERROR: AddressSanitizer' "$out/san.log" | head -60
  fail "sanitizer report"
fi
[ -f "$out/counts" ] || fail "the sanitizer test run died (exit $rc)"
line=$(cat "$out/counts")
failed=$(echo "$line" | sed -E 's/.* ([0-9]+) failed/\1/')
[ "$failed" = 0 ] && rm -rf "$out"
echo "$line"
[ "$failed" = 0 ]
