#!/usr/bin/env bash
# Installs the package (and what it needs) into build/lib and runs the demo
# analysis on a generated cell table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/deps.sh
need_r_pkgs Rcpp RcppEigen
mkdir -p build/lib
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
(cd build && R CMD build --no-build-vignettes "$root" > build.log 2>&1) || { cat build/build.log; exit 1; }
R CMD INSTALL -l build/lib build/talvoR_*.tar.gz > build/install.log 2>&1 || { tail -40 build/install.log; exit 1; }
R_LIBS="$root/build/lib" Rscript scripts/demo.R
