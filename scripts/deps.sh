# Installs what the build and the tests need when it is missing: R packages
# from Debian's r-cran-* packages where apt is usable, else from the configured
# R package repositories. Sourced by demo.sh and test.sh. Every install says
# what it installs; messages go to stderr, so that callers may capture stdout.
can_apt() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; }
apt_updated=
apt_install() {
  if [ -z "$apt_updated" ]; then apt-get update -qq >/dev/null 2>&1 || true; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null 2>&1
}

need_r_pkgs() {
  local missing=()
  for p in "$@"; do
    Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if can_apt; then
    local debs=()
    for p in "${missing[@]}"; do debs+=("r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"); done
    echo "installing R packages with apt-get: ${debs[*]}" >&2
    apt_install "${debs[@]}" || echo "apt-get could not install all of them" >&2
  fi
  local still=()
  for p in "${missing[@]}"; do
    Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || still+=("$p")
  done
  [ ${#still[@]} -eq 0 ] && return 0
  echo "installing R packages from the R package repositories: ${still[*]}" >&2
  local list
  list=$(printf "'%s'," "${still[@]}")
  Rscript -e "install.packages(c(${list%,}))" >&2
}

# The packages that the DESCRIPTION file $1 names in Imports, LinkingTo and
# Suggests (the build's and the tests' oracles), less R's base packages, which
# come with R.
description_pkgs() {
  Rscript -e "
    d <- read.dcf('$1', fields = c('Imports', 'LinkingTo', 'Suggests'))
    p <- trimws(sub('[(].*', '', unlist(strsplit(d[!is.na(d)], ','))))
    cat(setdiff(p[nzchar(p)], rownames(installed.packages(priority = 'base'))))"
}

# GoogleTest for the plain C++ tests of the cores; optional.
have_gtest() {
  local f
  for f in /usr/lib/libgtest.a /usr/lib/*/libgtest.a; do [ -f "$f" ] && return 0; done
  return 1
}
need_gtest() {
  have_gtest && return 0
  if can_apt; then
    echo "installing GoogleTest (libgtest-dev) with apt-get, for the C++ core tests" >&2
    apt_install libgtest-dev || true
  fi
  have_gtest
}

# clang++ with its AddressSanitizer runtime, for the sanitizer build; Debian
# ships the runtime apart from the compiler (libclang-rt-N-dev). Prints the
# runtime's path, or nothing where clang cannot be had.
clang_asan_runtime() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local lib
  lib=$(clang++ -print-file-name="libclang_rt.asan-$(uname -m).so" 2>/dev/null)
  [ -f "$lib" ] && echo "$lib"
}
need_clang_sanitizers() {
  clang_asan_runtime && return 0
  if can_apt; then
    if ! command -v clang++ >/dev/null 2>&1; then
      echo "installing the compiler clang (clang++) with apt-get, for the sanitizer build" >&2
      apt_install clang || true
    fi
    if command -v clang++ >/dev/null 2>&1 && ! clang_asan_runtime >/dev/null; then
      local major
      major=$(clang++ -dumpversion 2>/dev/null | cut -d. -f1)
      echo "installing clang's sanitizer runtime (libclang-rt-$major-dev) with apt-get" >&2
      apt_install "libclang-rt-$major-dev" || true
    fi
  fi
  clang_asan_runtime
}
