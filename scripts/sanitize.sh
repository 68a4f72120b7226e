# SPDX-License-Identifier: MIT
# Sanitizer builds for scripts/test --sanitize. Sourced, not run.
#
#   address  AddressSanitizer with UndefinedBehaviorSanitizer and leak
#            detection, in build-asan/; also builds the fuzz targets
#   thread   ThreadSanitizer, in build-tsan/
#
# Every report is fatal: the runtimes stop the process with a non-zero status
# and the test fails.

# Sets build_dir (unless already set), appends to cmake_args and exports the
# runtime options for the kind named in $1.
vrv_sanitize() {
  local kind="$1" flags
  local supp
  vrv_install "${VRV_SANITIZER_PACKAGES[@]}" || return 1
  supp="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sanitizers"
  case "$kind" in
    address)
      flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
      export ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
      export UBSAN_OPTIONS="halt_on_error=1:exitcode=67:print_stacktrace=1"
      export LSAN_OPTIONS="exitcode=68:suppressions=$supp/lsan.supp"
      cmake_args+=(-DVRV_BUILD_FUZZERS=ON)
      ;;
    thread)
      flags="-fsanitize=thread -fno-omit-frame-pointer"
      export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
      ;;
    *)
      echo "unknown sanitizer: $kind (address or thread)" >&2
      return 2
      ;;
  esac
  [ -n "${build_dir:-}" ] || build_dir="build-${kind:0:1}san"
  cmake_args+=(
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags"
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags"
  )
}
