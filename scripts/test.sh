#!/usr/bin/env bash
# Runs every test: R CMD check on the built tarball and, side by side with it,
# the C++ core tests and the testthat suite once more, both under
# AddressSanitizer and UBSan, the sanitizer builds made by clang++ where it
# can be had. Each runner closes with its own count and, where something
# failed, the failure reports; a failure in one runner stops none of the
# others. The last line adds the counts up ("total: N passed, N failed"),
# which is what CI reads; the exit code is 0 only when nothing failed. The
# logs and the R CMD check folder stay, pass or fail, in the folder it names
# first and again before that last line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Before any runner starts: what failed, and the closing line CI reads.
stop_early() { echo "FAILED: $*"; echo "total: 0 passed, 1 failed"; exit 1; }
. scripts/deps.sh
# What DESCRIPTION names: the build's packages and every oracle of the tests.
r_pkgs=$(description_pkgs DESCRIPTION) || stop_early "could not read the packages of DESCRIPTION"
# shellcheck disable=SC2086  # one word per package
need_r_pkgs $r_pkgs || stop_early "could not install the R packages"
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
san_lib=$(san_runtime "$san_cxx") || stop_early "no AddressSanitizer runtime for $san_cxx"
out=$(mktemp -d /tmp/talvoR-test.XXXXXX)
echo "== logs and the R CMD check folder (talvoR.Rcheck) go to $out"
san_pid=
cpp_pid=
# The runners run in process groups of their own, which an interrupt of the
# terminal does not reach.
trap 'for pid in $san_pid $cpp_pid; do kill -- -"$pid" 2> /dev/null; done; exit 130' INT TERM
total_passed=0
total_failed=0
failed=()  # one line per runner or step that failed, repeated before the total
count() {  # runner label, passed, failed, what was counted
  echo "$1: $2 passed, $3 failed ($4)"
  total_passed=$((total_passed + $2)); total_failed=$((total_failed + $3))
  [ "$3" = 0 ] || failed+=("$1: $3 failed")
}
took() { echo "($(( SECONDS - $1 )) s)"; }
# The sanitizers' reports in a log, or nothing.
san_reports() { grep -E -A20 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$1" | head -60; }

echo "== generated routine frames are up to date"
Rscript tools/compile-attributes.R --check || stop_early "src/RcppExports.cpp or R/RcppExports.R is stale"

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
  set -m  # its own process group, for the trap to stop it
  cpp_run &
  cpp_pid=$!
  set +m
fi

echo "== R CMD build"
tarball=
if (cd "$out" && R CMD build --no-build-vignettes "$root" > build.log 2>&1); then
  tarball=$(ls "$out"/talvoR_*.tar.gz)
else
  cat "$out/build.log"
  echo "FAILED: R CMD build; R CMD check and the sanitizer run need its tarball"
  count "R CMD build" 0 1 "no tarball"
fi

# The sanitizer build and its testthat run, side by side with R CMD check,
# on the tarball's tests (so that edits to the tree while it runs do not
# reach them).
sanitizer_run() {
  local t=$SECONDS
  san_makevars "$san_cxx" "$san_cxx" "$out/Makevars-san"
  mkdir -p "$out/lib-san" "$out/src-san"
  tar -xzf "$tarball" -C "$out/src-san" || { echo unpack > "$out/san-failed"; return; }
  R_MAKEVARS_USER="$out/Makevars-san" R CMD INSTALL --no-test-load -l "$out/lib-san" "$tarball" \
    > "$out/install-san.log" 2>&1 || { echo install > "$out/san-failed"; return; }
  (cd "$out/src-san/talvoR/tests/testthat" &&
   env LD_PRELOAD="$san_lib" ASAN_OPTIONS="$san_asan_options" R_LIBS="$out/lib-san" \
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
if [ -n "$tarball" ]; then
  set -m  # its own process group, for the trap to stop it
  sanitizer_run &
  san_pid=$!
  set +m
fi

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

# The checks of an R CMD check log: with $2 = results, every check as
# "RESULT<tab>its line" (the result ends the check's line, or stands on a
# line of its own under it, as for the tests); with $2 = text, the text of
# every check that ended in a NOTE, WARNING or ERROR, for the tests without
# the last lines of their output (their failure reports follow in full).
check_log() {
  awk -v mode="$2" '
    function done() {
      if (mode == "results" && h != "") print r "\t" h
      if (mode == "text" && r ~ /^(NOTE|WARNING|ERROR)$/) printf "%s", text
      text = ""; r = ""
    }
    /^\* / { done(); h = $0; cut = 0; if (match($0, / (OK|NOTE|WARNING|ERROR)$/)) r = substr($0, RSTART + 1) }
    /^ (OK|NOTE|WARNING|ERROR)$/ { r = substr($0, 2) }
    /^Last [0-9]+ lines of output:$/ { cut = 1 }
    !cut { text = text $0 "\n" }
    END { done() }' "$1"
}
# Log $1 from the first line matching $2 to the next matching $3 (left out),
# or its last 60 lines where nothing matches $2.
excerpt() {
  local text
  text=$(sed -nE "/$2/,/$3/p" "$1" | sed '$d')
  if [ -n "$text" ]; then echo "$text"; else tail -60 "$1"; fi
}

if [ -n "$tarball" ]; then
  echo "== R CMD check --no-manual, built by the default compiler; runs the testthat suite"
  t0=$SECONDS
  (cd "$out" && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" > check.log 2>&1)
  check_log "$out/check.log" text > "$out/check-notes"
  # A NOTE's reason follows its text.
  note=
  while IFS= read -r l; do
    case $l in "* "*) [ -n "$note" ] && note_reason "$note" | sed 's/^/  -> /'; note= ;; esac
    case $l in "* "*NOTE) note=$l ;; esac
    echo "$l"
  done < "$out/check-notes"
  [ -n "$note" ] && note_reason "$note" | sed 's/^/  -> /'
  status=$(grep -E '^Status:' "$out/check.log" || true)
  echo "${status:-no status}"

  # The tests' expectations, also where some failed (testthat.Rout.fail).
  chk_pass=0 chk_fail=0 chk_warn=0 chk_skip=0 broken=0
  rout="$out/talvoR.Rcheck/tests/testthat.Rout"
  [ -f "$rout" ] || rout="$rout.fail"
  summary=
  [ -f "$rout" ] && summary=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -1)
  if [ -n "$summary" ]; then
    read -r chk_fail chk_warn chk_skip chk_pass <<< "$(echo "$summary" | sed -E 's/[^0-9]+/ /g')"
    # The skip reasons as testthat lists them ("• reason (count)", "*" in an ASCII locale).
    sed -n '/Skipped tests/,/^\[ FAIL/p' "$rout" | sed -nE 's/^(•|\*) (.*)/  skipped: \2/p'
    if [ "$chk_fail" != 0 ]; then
      echo "-- the failed tests, from $rout:"
      excerpt "$rout" '^(══|==) Failed tests' '^\[ FAIL'
    fi
  fi
  tests_result=$(check_log "$out/check.log" results | awk -F'\t' '$2 ~ /^\* checking tests /' | cut -f1)
  if [ "$tests_result" = ERROR ] && [ "$chk_fail" = 0 ]; then
    [ -f "$rout" ] && tail -40 "$rout"
    echo "FAILED: the tests of R CMD check ended in ERROR with no failed expectation counted"
    broken=$((broken + 1))
  fi
  # Any other check that ended in ERROR or WARNING; the install log only
  # where the install itself failed.
  while IFS=$'\t' read -r result line; do
    case $line in *" $result") echo "FAILED: R CMD check: $line" ;; *) echo "FAILED: R CMD check: $line $result" ;; esac
    case $result$line in
      ERROR*"can be installed"*)
        echo "-- the end of its install log:"; tail -60 "$out/talvoR.Rcheck/00install.out" ;;
    esac
    broken=$((broken + 1))
  done < <(check_log "$out/check.log" results | awk -F'\t' '$1 ~ /^(WARNING|ERROR)$/ && $2 !~ /^\* checking tests /')
  if [ -z "$status" ]; then
    tail -60 "$out/check.log"
    echo "FAILED: R CMD check ended without its status"
    broken=$((broken + 1))
  fi
  count "testthat in R CMD check" "$chk_pass" $((chk_fail + broken)) \
    "expectations, $chk_skip skipped, $chk_warn warnings$([ "$broken" = 0 ] || echo ", plus $broken for what failed above")"
  took $t0
fi

echo "== C++ core tests (GoogleTest), built by $san_cxx under AddressSanitizer and UBSan"
if [ -n "$have_cpp" ]; then
  wait "$cpp_pid"
  cpp_passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$out/cpp.log" | tail -1)
  cpp_failed=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below.*/\1/p' "$out/cpp.log" | tail -1)
  cpp_skipped=$(sed -nE 's/^\[  SKIPPED \] ([0-9]+) tests?.*/\1/p' "$out/cpp.log" | tail -1)
  [ -n "${cpp_skipped:-}" ] && grep -E '^\[  SKIPPED \] [A-Za-z]' "$out/cpp.log"
  if [ -n "$cpp_passed" ] && [ "$(cat "$out/cpp-rc")" = 0 ]; then
    count "C++ core tests" "$cpp_passed" 0 "GoogleTest tests, ${cpp_skipped:-0} skipped"
  elif [ -n "$cpp_passed" ] && [ -n "$cpp_failed" ]; then
    echo "-- the failed tests, from $out/cpp.log:"
    # Each failed test from its start to its verdict.
    awk '/^\[ RUN      \]/ { text = "" } { text = text $0 "\n" }
         /^\[  FAILED  \] [A-Za-z_0-9]+\.[A-Za-z_0-9\/]+ \(/ { printf "%s", text; text = "" }' "$out/cpp.log"
    count "C++ core tests" "$cpp_passed" "$cpp_failed" "GoogleTest tests, ${cpp_skipped:-0} skipped"
  else
    reports=$(san_reports "$out/cpp.log")
    if [ -n "$reports" ]; then echo "$reports"; else tail -40 "$out/cpp.log"; fi
    echo "FAILED: the C++ core tests did not build or did not run to their count"
    count "C++ core tests" "${cpp_passed:-0}" 1 "GoogleTest tests, plus 1 for what failed above"
  fi
  echo "($(cat "$out/cpp-time") s, beside R CMD check)"
else
  echo "GoogleTest is not available and could not be installed: C++ core tests not run"
  count "C++ core tests" 0 0 "not run"
fi

if [ -n "$tarball" ]; then
  echo "== testthat under AddressSanitizer and UBSan, built by $san_cxx"
  wait "$san_pid"
  san_pass=0 san_fail=0 san_skip=0 broken=0
  if [ -f "$out/san-failed" ]; then
    tail -40 "$out/install-san.log"
    echo "FAILED: the sanitizer build"
    broken=1
  else
    reports=$(san_reports "$out/san.log")
    if [ -n "$reports" ]; then
      echo "$reports"
      echo "FAILED: a sanitizer report"
      broken=1
    fi
    if [ -f "$out/counts" ]; then
      read -r san_pass san_fail san_skip < "$out/counts"
    else
      [ -n "$reports" ] || tail -40 "$out/san.log"
      echo "FAILED: the sanitizer test run died (exit $(cat "$out/san-rc")) before its count"
      broken=1
    fi
    if [ "$san_fail" != 0 ]; then
      echo "-- the failed tests, from $out/san.log:"
      excerpt "$out/san.log" '^(══|==) Failed' '^(══|==) DONE'
    fi
    [ -s "$out/san-skips" ] && cat "$out/san-skips"
  fi
  count "testthat under the sanitizers" "$san_pass" $((san_fail + broken)) \
    "expectations, $san_skip skipped$([ "$broken" = 0 ] || echo ", plus 1 for what failed above")"
  [ -f "$out/san-time" ] && echo "($(cat "$out/san-time") s with its build, beside R CMD check)"
fi

echo "logs: $out (R CMD check: $out/check.log and $out/talvoR.Rcheck; C++ tests: $out/cpp.log;"
echo "  testthat under the sanitizers: $out/san.log, its build $out/install-san.log)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed:"
  printf '  %s\n' "${failed[@]}"
fi
echo "total: $total_passed passed, $total_failed failed"
[ "$total_failed" = 0 ]
