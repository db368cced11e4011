#!/usr/bin/env bash
# Developer loop: regenerate the routine frames, install a private copy of the
# package and run the tests against it, without touching the shared tree's
# build products (several developers may build at once).
#
#   tools/dev.sh NAME [FILTER]   # FILTER: testthat file filter, e.g. "knn"
#   DEV_SANITIZE=1 tools/dev.sh NAME [FILTER]   # same under ASan/UBSan
#   DEV_CXX=clang++ tools/dev.sh NAME [FILTER]  # another compiler (sanitizers: clang's)
#
# It uses rsync to copy the tree and ccache to speed up rebuilds; where either
# is missing it installs it with apt-get when it can (as root), else does
# without (a plain copy, an uncached compiler).
set -euo pipefail
name=${1:?usage: tools/dev.sh NAME [FILTER]}
filter=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=${DEV_CXX:-g++}
command -v "$cxx" >/dev/null 2>&1 || { echo "dev.sh: the compiler $cxx is not installed" >&2; exit 1; }

. "$root/scripts/deps.sh"
have() { command -v "$1" >/dev/null 2>&1; }
for tool in rsync ccache; do
  have "$tool" && continue
  if can_apt; then
    echo "dev.sh: installing $tool with apt-get" >&2
    apt_install "$tool" || true
  fi
  have "$tool" || echo "dev.sh: $tool is not available; going on without it" >&2
done

work=/tmp/talvo-dev/$name${DEV_SANITIZE:+-san}${DEV_CXX:+-$DEV_CXX}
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
  san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  case $cxx in clang*) san="${san/undefined/undefined,float-cast-overflow} -shared-libasan -D_GLIBCXX_ASSERTIONS" ;; esac
  printf 'CXX17=%s\nCXX17FLAGS=-g -O1 %s\nLDFLAGS=%s\n' "$compiler" "$san" "${san% -D*}" > "$mv_flags"
else
  printf 'CXX17=%s\nCXX17FLAGS=-g -O2\n' "$compiler" > "$mv_flags"
fi
export CCACHE_BASEDIR="$work/pkg" CCACHE_NOHASHDIR=1
R_MAKEVARS_USER="$mv_flags" MAKEFLAGS="-j$(nproc)" \
  R CMD INSTALL --no-test-load --preclean --no-multiarch -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1 \
  || { tail -40 "$work/install.log"; exit 1; }
pre=(env)
if [ -n "${DEV_SANITIZE:-}" ]; then
  case $cxx in
    clang*) asan=$(clang -print-file-name="libclang_rt.asan-$(uname -m).so") ;;
    *) asan=$(gcc -print-file-name=libasan.so) ;;
  esac
  pre=(env LD_PRELOAD="$asan" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1)
fi
cd "$root/tests/testthat"
"${pre[@]}" R_LIBS="$work/lib" Rscript -e "
  library(testthat); library(talvoR)
  r <- as.data.frame(test_dir('.', filter = if (nzchar('$filter')) '$filter' else NULL,
                              reporter = 'summary', stop_on_failure = FALSE, package = 'talvoR', load_package = 'installed'))
  cat(sprintf('%d passed, %d failed\n', sum(r\$passed), sum(r\$failed) + sum(r\$error)))"
