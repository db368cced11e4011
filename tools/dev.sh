#!/usr/bin/env bash
# Developer loop: regenerate the routine frames, install a private copy of the
# package and run the tests against it, without touching the shared tree's
# build products (several developers may build at once).
#
#   tools/dev.sh NAME [FILTER]   # FILTER: testthat file filter, e.g. "knn"
#   DEV_TEST=0 tools/dev.sh NAME # build and install only (for the benchmarks)
#   DEV_SANITIZE=1 tools/dev.sh NAME [FILTER]   # the sanitizer build of scripts/test.sh
#   DEV_CXX=clang++ tools/dev.sh NAME [FILTER]  # another compiler
#
# The library lands in /tmp/talvo-dev/NAME/lib; the variants add -san and,
# for a compiler other than g++, its name (NAME-san-clang++), and the line
# "installed into ..." names it. The exit code is 0 only when the build and
# every test pass; the last line counts the testthat expectations
# ("N passed, N failed"). A FILTER that matches no test file is refused
# before the build ("no test file matches ..."), with exit code 1.
# DEV_SANITIZE=1 uses the flags of scripts/sanitizers.sh, the ones of the test
# command, and its compiler: clang++ where its sanitizer runtime is installed,
# else g++ (DEV_CXX overrides).
#
# It uses rsync to copy the tree and ccache to speed up rebuilds; where either
# is missing it installs it with apt-get when it can (as root), else does
# without (a plain copy, an uncached compiler). MAKEFLAGS, when set, replaces
# its default -j$(nproc).
set -euo pipefail
name=${1:?usage: tools/dev.sh NAME [FILTER]}
filter=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
# By testthat's own rule of which files a filter selects.
if [ -n "$filter" ] && [ "${DEV_TEST:-1}" != 0 ]; then
  (cd "$root/tests/testthat" && DEV_FILTER=$filter Rscript -e "
    f <- Sys.getenv('DEV_FILTER')
    n <- tryCatch(length(suppressWarnings(testthat::find_test_scripts('.', filter = f))),
                  error = function(e) { cat('dev.sh:', conditionMessage(e), '\n'); -1 })
    if (n == 0) cat(sprintf('dev.sh: no test file matches \"%s\" (tests/testthat/test-*.R)\n', f))
    quit(status = n <= 0)") >&2 || exit 1
fi
. "$root/scripts/deps.sh"
. "$root/scripts/sanitizers.sh"
cxx=${DEV_CXX:-g++}
if [ -n "${DEV_SANITIZE:-}" ] && [ -z "${DEV_CXX:-}" ] && clang_asan_runtime >/dev/null; then cxx=clang++; fi
command -v "$cxx" >/dev/null 2>&1 || { echo "dev.sh: the compiler $cxx is not installed" >&2; exit 1; }
have() { command -v "$1" >/dev/null 2>&1; }
for tool in rsync ccache; do
  have "$tool" && continue
  if can_apt; then
    echo "dev.sh: installing $tool with apt-get" >&2
    apt_install "$tool" || true
  fi
  have "$tool" || echo "dev.sh: $tool is not available; going on without it" >&2
done

suffix=
[ -n "${DEV_SANITIZE:-}" ] && suffix=-san
[ "$cxx" != g++ ] && suffix=$suffix-$cxx
work=/tmp/talvo-dev/$name$suffix
mkdir -p "$work/lib"
Rscript "$root/tools/compile-attributes.R" "$root"
if have rsync; then
  rsync -a --delete --exclude .git --exclude '*.o' --exclude '*.so' "$root/" "$work/pkg/"
else
  rm -rf "$work/pkg" && mkdir -p "$work/pkg"
  tar -C "$root" --exclude .git --exclude '*.o' --exclude '*.so' -cf - . | tar -C "$work/pkg" -xf -
fi
compiler=$cxx
have ccache && compiler="ccache $cxx"
mv_flags="$work/Makevars"
if [ -n "${DEV_SANITIZE:-}" ]; then
  asan=$(san_runtime "$cxx") || { echo "dev.sh: no AddressSanitizer runtime for $cxx" >&2; exit 1; }
  san_makevars "$compiler" "$cxx" "$mv_flags"
else
  printf 'CXX17=%s\nCXX17FLAGS=-g -O2\n' "$compiler" > "$mv_flags"
fi
export CCACHE_BASEDIR="$work/pkg" CCACHE_NOHASHDIR=1
R_MAKEVARS_USER="$mv_flags" MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
  R CMD INSTALL --no-test-load --preclean --no-multiarch -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1 \
  || { tail -40 "$work/install.log"; echo "dev.sh: the build failed (log: $work/install.log)" >&2; exit 1; }
echo "installed into $work/lib"
[ "${DEV_TEST:-1}" = 0 ] && exit 0

pre=(env NOT_CRAN=true)  # the tests that skip on CRAN run here too
[ -n "${DEV_SANITIZE:-}" ] && pre+=(LD_PRELOAD="$asan" ASAN_OPTIONS="$san_asan_options")
cd "$root/tests/testthat"
# Failed expectations and errors are counted; an error that stops test_dir
# itself ends R with a non-zero status.
"${pre[@]}" R_LIBS="$work/lib" DEV_FILTER="$filter" Rscript -e "
  library(testthat); library(talvoR)
  f <- Sys.getenv('DEV_FILTER')
  r <- as.data.frame(test_dir('.', filter = if (nzchar(f)) f else NULL,
                              reporter = 'summary', stop_on_failure = FALSE, package = 'talvoR', load_package = 'installed'))
  failed <- sum(r\$failed) + sum(r\$error)
  cat(sprintf('%d passed, %d failed\n', sum(r\$passed), failed))
  quit(status = if (failed > 0) 1 else 0)"
