# The sanitizer build of the test command and of the developer loop, defined
# once so that a failure of one reproduces in the other. Sourced by
# scripts/test.sh and tools/dev.sh, after scripts/deps.sh.
#
# AddressSanitizer and UBSan with float-to-integer casts checked (g++ leaves
# them out of "undefined"), every UBSan finding fatal, and libstdc++'s index
# assertions on.
san_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
san_compile_only="-D_GLIBCXX_ASSERTIONS"
san_cxxflags="-g -O1 $san_flags $san_compile_only"
# allocator_may_return_null: an allocation too large for the machine throws
# std::bad_alloc, as it does without ASan, for the library to refuse.
san_asan_options=detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1

# The link flags for compiler $1: R is no ASan program, so clang's runtime
# must be the shared one that LD_PRELOAD brings in first.
san_ldflags() {
  case $1 in
    clang*) echo "$san_flags -shared-libasan" ;;
    *) echo "$san_flags" ;;
  esac
}

# The ASan runtime that compiler $1 links, for LD_PRELOAD; fails where it
# is not installed.
san_runtime() {
  local lib
  case $1 in
    clang*) lib=$("$1" -print-file-name="libclang_rt.asan-$(uname -m).so" 2>/dev/null) ;;
    *) lib=$("$1" -print-file-name=libasan.so 2>/dev/null) ;;
  esac
  [ -n "$lib" ] && [ -f "$lib" ] && echo "$lib"
}

# The R_MAKEVARS_USER file of a sanitizer build by compiler command $1 (may
# be "ccache clang++") for compiler $2, written to $3.
san_makevars() {
  printf 'CXX17=%s\nCXX17FLAGS=%s\nLDFLAGS=%s\n' "$1" "$san_cxxflags" "$(san_ldflags "$2")" > "$3"
}
