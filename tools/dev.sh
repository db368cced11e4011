#!/usr/bin/env bash
# Developer loop: regenerate the routine frames, install a private copy of the
# package and run the tests against it, without touching the shared tree's
# build products (several developers may build at once).
#
#   tools/dev.sh NAME [FILTER]   # FILTER: testthat file filter, e.g. "knn"
#   DEV_SANITIZE=1 tools/dev.sh NAME [FILTER]   # same under ASan/UBSan
set -euo pipefail
name=${1:?usage: tools/dev.sh NAME [FILTER]}
filter=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=/tmp/talvo-dev/$name${DEV_SANITIZE:+-san}
mkdir -p "$work/lib"
Rscript "$root/tools/compile-attributes.R" "$root"
rsync -a --delete --exclude .git --exclude '*.o' --exclude '*.so' "$root/" "$work/pkg/"
mv_flags="$work/Makevars"
if [ -n "${DEV_SANITIZE:-}" ]; then
  san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  printf 'CXX17=ccache g++\nCXX17FLAGS=-g -O1 %s\nLDFLAGS=%s\n' "$san" "$san" > "$mv_flags"
else
  printf 'CXX17=ccache g++\nCXX17FLAGS=-g -O2\n' > "$mv_flags"
fi
export CCACHE_BASEDIR="$work/pkg" CCACHE_NOHASHDIR=1
R_MAKEVARS_USER="$mv_flags" MAKEFLAGS="-j$(nproc)" \
  R CMD INSTALL --no-test-load --preclean --no-multiarch -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1 \
  || { tail -40 "$work/install.log"; exit 1; }
pre=(env)
if [ -n "${DEV_SANITIZE:-}" ]; then
  pre=(env LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi
cd "$root/tests/testthat"
"${pre[@]}" R_LIBS="$work/lib" Rscript -e "
  library(testthat); library(talvoR)
  r <- as.data.frame(test_dir('.', filter = if (nzchar('$filter')) '$filter' else NULL,
                              reporter = 'summary', stop_on_failure = FALSE, package = 'talvoR', load_package = 'installed'))
  cat(sprintf('%d passed, %d failed\n', sum(r\$passed), sum(r\$failed) + sum(r\$error)))"
