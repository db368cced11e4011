# Installs what the build and the tests need when it is missing: R packages
# from Debian's r-cran-* packages where apt is usable, else from the configured
# R package repositories. Sourced by demo.sh and test.sh.
need_r_pkgs() {
  local missing=()
  for p in "$@"; do
    Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing R packages: ${missing[*]}"
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    local debs=()
    for p in "${missing[@]}"; do debs+=("r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"); done
    { apt-get update -qq && apt-get install -y -qq "${debs[@]}"; } >/dev/null 2>&1 || true
  fi
  local still=()
  for p in "${missing[@]}"; do
    Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || still+=("$p")
  done
  [ ${#still[@]} -eq 0 ] && return 0
  local list
  list=$(printf "'%s'," "${still[@]}")
  Rscript -e "install.packages(c(${list%,}))"
}

# GoogleTest for the plain C++ tests of the cores; optional.
need_gtest() {
  [ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -f /usr/lib/libgtest.a ] || ls /usr/lib/*/libgtest.a >/dev/null 2>&1 && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    { apt-get update -qq && apt-get install -y -qq libgtest-dev; } >/dev/null 2>&1 || true
  fi
  ls /usr/lib/*/libgtest.a /usr/lib/libgtest.a >/dev/null 2>&1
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
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    { apt-get update -qq && apt-get install -y -qq clang; } >/dev/null 2>&1 || true
    if command -v clang++ >/dev/null 2>&1; then
      local major
      major=$(clang++ -dumpversion 2>/dev/null | cut -d. -f1)
      apt-get install -y -qq "libclang-rt-$major-dev" >/dev/null 2>&1 || true
    fi
  fi
  clang_asan_runtime
}
