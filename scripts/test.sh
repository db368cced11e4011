#!/usr/bin/env bash
# Runs every test: R CMD check on the built tarball and, side by side with it,
# the C++ core tests and the testthat suite once more, both under
# AddressSanitizer and UBSan, the sanitizer builds made by clang++ where it
# can be had. Each runner closes with its own count; the last line adds them
# up ("total: N passed, N failed"), which is what CI reads. The logs and the
# R CMD check folder stay, pass or fail, in the folder it names first and
# again before that last line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
# What DESCRIPTION names: the build's packages and every oracle of the tests.
r_pkgs=$(description_pkgs DESCRIPTION) || { echo "could not read the packages of DESCRIPTION"; exit 1; }
# shellcheck disable=SC2086  # one word per package
need_r_pkgs $r_pkgs || { echo "could not install the R packages"; exit 1; }
# A caller's MAKEFLAGS (e.g. -j3 on a shared machine) replaces the -j of all cores.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
# The tests that build C code, start R processes or more than 2 threads skip
# on CRAN only; both testthat runs (in R CMD check and under the sanitizers)
# take them.
export NOT_CRAN=true

# R CMD check builds with the default compiler (g++ here); the sanitizer
# builds use clang++ where it can be had, else g++, with the checks of
# scripts/sanitizers.sh (which tools/dev.sh shares).
. scripts/sanitizers.sh
if need_clang_sanitizers > /dev/null; then
  san_cxx=clang++
else
  echo "clang++ with its sanitizer runtime is not available: the sanitizer builds use g++"
  san_cxx=g++
fi
san_lib=$(san_runtime "$san_cxx") || { echo "no AddressSanitizer runtime for $san_cxx"; exit 1; }
out=$(mktemp -d /tmp/talvoR-test.XXXXXX)
echo "== logs and the R CMD check folder (talvoR.Rcheck) go to $out"
san_pid=
cpp_pid=
fail() {
  for pid in $san_pid $cpp_pid; do kill -- -"$pid" 2> /dev/null; done
  echo "FAILED: $*"; echo "(logs kept in $out)"; echo "0 passed, 1 failed"; exit 1
}
total_passed=0
total_failed=0
count() {  # runner label, passed, failed, what was counted
  echo "$1: $2 passed, $3 failed ($4)"
  total_passed=$((total_passed + $2)); total_failed=$((total_failed + $3))
}
took() { echo "($(( SECONDS - $1 )) s)"; }

echo "== generated routine frames are up to date"
Rscript tools/compile-attributes.R --check || fail "src/RcppExports.cpp or R/RcppExports.R is stale"

# The C++ core tests build and run beside the R runs, whose tests leave
# most cores idle; their section comes after R CMD check.
cpp_run() {
  local t=$SECONDS
  make -s -C tests/cpp BUILD_ROOT="$out" SANITIZE=1 CXX="$san_cxx" \
    SANITIZE_FLAGS="$san_flags $san_compile_only" > "$out/cpp.log" 2>&1
  echo $? > "$out/cpp-rc"
  echo $(( SECONDS - t )) > "$out/cpp-time"
}
have_cpp=
if need_gtest; then
  have_cpp=1
  set -m  # its own process group, for fail() to stop it
  cpp_run &
  cpp_pid=$!
  set +m
fi

echo "== R CMD build"
(cd "$out" && R CMD build --no-build-vignettes "$root" > build.log 2>&1) || { cat "$out/build.log"; fail "R CMD build"; }
tarball=$(ls "$out"/talvoR_*.tar.gz)

# The sanitizer build and its testthat run, side by side with R CMD check.
sanitizer_run() {
  local t=$SECONDS
  san_makevars "$san_cxx" "$san_cxx" "$out/Makevars-san"
  mkdir -p "$out/lib-san"
  R_MAKEVARS_USER="$out/Makevars-san" R CMD INSTALL --no-test-load -l "$out/lib-san" "$tarball" \
    > "$out/install-san.log" 2>&1 || { echo install > "$out/san-failed"; return; }
  (cd tests/testthat && env LD_PRELOAD="$san_lib" ASAN_OPTIONS="$san_asan_options" R_LIBS="$out/lib-san" \
     Rscript -e "
       library(testthat)
       res <- test_dir('.', reporter = 'summary', stop_on_failure = FALSE,
                       package = 'talvoR', load_package = 'installed')
       r <- as.data.frame(res)
       skips <- unlist(lapply(res, function(t) vapply(
         Filter(function(e) inherits(e, 'expectation_skip'), t\$results),
         function(e) sprintf('  skipped in %s, \"%s\": %s', t\$file, t\$test,
                             sub('^Reason: ', '', conditionMessage(e))), '')))
       writeLines(skips, '$out/san-skips')
       cat(sprintf('%d %d %d\n', sum(r\$passed), sum(r\$failed) + sum(r\$error), length(skips)),
           file = '$out/counts')
       quit(status = 0)" ) > "$out/san.log" 2>&1
  echo $? > "$out/san-rc"
  echo $(( SECONDS - t )) > "$out/san-time"
}
set -m  # its own process group, for fail() to stop it
sanitizer_run &
san_pid=$!
set +m

# Why a NOTE of R CMD check is expected on this kind of machine, by the
# check that raises it.
note_reason() {
  case $1 in
    *"installed package size"*)
      echo "expected: R builds the library with its default flags, which on Debian include -g;"
      echo "the debug information of the Eigen-based code makes libs/ tens of MB, the machine"
      echo "code itself is a small part of it" ;;
    *"compilation flags used"*)
      echo "expected: these flags come from this machine's R (Debian's /etc/R/Makeconf), not from the package;"
      echo "R CMD check names every flag it does not know as portable" ;;
    *"GNU extensions in Makefiles"*)
      echo "expected: src/Makevars lists its sources with GNU make's wildcard, as DESCRIPTION declares"
      echo "(SystemRequirements: GNU make); R CMD check notes that declaration on every machine" ;;
    *"future file timestamps"*)
      echo "expected: R CMD check asks a web time service for the current time, and this machine reaches"
      echo "only the package registries" ;;
    *) echo "not a NOTE this machine is known to give: read it" ;;
  esac
}

echo "== R CMD check --no-manual, built by the default compiler; runs the testthat suite"
t0=$SECONDS
(cd "$out" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" > check.log 2>&1)
status=$(grep -E '^Status:' "$out/check.log" || true)
# Every NOTE, WARNING or ERROR with its text (the indented lines under it).
awk '/^\* /{ show = ($0 ~ /(NOTE|WARNING|ERROR)$/) } show' "$out/check.log" > "$out/check-notes"
# A NOTE's reason follows its text.
note=
while IFS= read -r l; do
  case $l in "* "*) [ -n "$note" ] && note_reason "$note" | sed 's/^/  -> /'; note= ;; esac
  case $l in "* "*NOTE) note=$l ;; esac
  echo "$l"
done < "$out/check-notes"
[ -n "$note" ] && note_reason "$note" | sed 's/^/  -> /'

echo "${status:-no status}"
if [ -z "$status" ] || echo "$status" | grep -qE 'ERROR|WARNING'; then
  tail -60 "$out/check.log"
  for f in "$out"/talvoR.Rcheck/00install.out "$out"/talvoR.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && tail -60 "$f"
  done
  fail "R CMD check"
fi
rout="$out/talvoR.Rcheck/tests/testthat.Rout"
summary=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -1)
[ -n "$summary" ] || fail "no testthat summary in $rout"
read -r chk_fail chk_warn chk_skip chk_pass <<< "$(echo "$summary" | sed -E 's/[^0-9]+/ /g')"
# The skip reasons as testthat lists them ("• reason (count)", "*" in an ASCII locale).
sed -n '/Skipped tests/,/^\[ FAIL/p' "$rout" | sed -nE 's/^(•|\*) (.*)/  skipped: \2/p'
count "testthat in R CMD check" "$chk_pass" "$chk_fail" "expectations, $chk_skip skipped, $chk_warn warnings"
took $t0

echo "== C++ core tests (GoogleTest), built by $san_cxx under AddressSanitizer and UBSan"
if [ -n "$have_cpp" ]; then
  wait "$cpp_pid"
  [ "$(cat "$out/cpp-rc")" = 0 ] || { tail -40 "$out/cpp.log"; fail "C++ core tests"; }
  cpp_passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$out/cpp.log" | tail -1)
  cpp_skipped=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?.*/\1/p' "$out/cpp.log" | tail -1)
  [ -n "$cpp_passed" ] || { tail -40 "$out/cpp.log"; fail "no GoogleTest summary in the C++ test log"; }
  [ -n "${cpp_skipped:-}" ] && grep -E '^\[  SKIPPED \] [A-Za-z]' "$out/cpp.log"
  count "C++ core tests" "$cpp_passed" 0 "GoogleTest tests, ${cpp_skipped:-0} skipped"
  echo "($(cat "$out/cpp-time") s, beside R CMD check)"
else
  echo "GoogleTest is not available and could not be installed: C++ core tests not run"
  count "C++ core tests" 0 0 "not run"
fi

echo "== testthat under AddressSanitizer and UBSan, built by $san_cxx"
wait "$san_pid"
if [ -f "$out/san-failed" ]; then tail -40 "$out/install-san.log"; fail "sanitizer build"; fi
rc=$(cat "$out/san-rc")
if grep -qE 'runtime error:|ERROR: AddressSanitizer|LeakSanitizer' "$out/san.log"; then
  grep -E -A20 'runtime error:|ERROR: AddressSanitizer' "$out/san.log" | head -60
  fail "sanitizer report"
fi
[ -f "$out/counts" ] || { tail -40 "$out/san.log"; fail "the sanitizer test run died (exit $rc)"; }
read -r san_pass san_fail san_skip < "$out/counts"
[ "$san_fail" = 0 ] || grep -vE '^\s*$' "$out/san.log" | tail -60
[ -s "$out/san-skips" ] && cat "$out/san-skips"
count "testthat under the sanitizers" "$san_pass" "$san_fail" "expectations, $san_skip skipped"
echo "($(cat "$out/san-time") s with its build, beside R CMD check)"

echo "logs: $out (R CMD check: $out/check.log and $out/talvoR.Rcheck; C++ tests: $out/cpp.log;"
echo "  testthat under the sanitizers: $out/san.log, its build $out/install-san.log)"
echo "total: $total_passed passed, $total_failed failed"
[ "$total_failed" = 0 ]
