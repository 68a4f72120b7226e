# SPDX-License-Identifier: MIT
# Package lists and the installer shared by the project's scripts.
# Sourced, not run.

# The sanitizer runtimes and libFuzzer, for scripts/test --sanitize (clang
# only recommends them).
VRV_SANITIZER_PACKAGES=(clang libclang-rt-dev)

VRV_NATIVE_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang
  libwxgtk3.2-dev libdaemon-dev libtinyxml-dev
  libgtest-dev libgmock-dev
  faketime libfaketime libjemalloc2
  systemd groff-base libsystemd-dev
  busybox
)

# The benchmarks and the report that scripts/bench writes. The suite builds
# the benchmarks, and runs their smoke tests (python3 for the check of the
# report's medians), wherever these are installed; scripts/test installs them
# only with --with-bench.
VRV_BENCH_PACKAGES=(libbenchmark-dev libzmq3-dev python3)
VRV_BENCH_REPORT_PACKAGES=(gnuplot-nox valgrind)

# The 32-bit ARM board's build: cross compilers, the emulator that runs the
# tests, and the target's libraries from Debian's multiarch archive.
VRV_ARMHF_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  g++-arm-linux-gnueabihf qemu-user
  libwxgtk3.2-dev:armhf libdaemon-dev:armhf libtinyxml-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
)

# The Debian package build (scripts/package) and its check in a minimal
# Debian root (scripts/package-check).
VRV_PACKAGE_PACKAGES=(debhelper dpkg-dev lintian)
# The cross build runs the target's pkg-config, <triplet>-pkg-config.
VRV_PACKAGE_ARMHF_PACKAGES=(crossbuild-essential-armhf pkgconf:armhf)
VRV_PACKAGE_CHECK_PACKAGES=(debootstrap)

# Lets apt-get install ":armhf" packages (needs root; a no-op when enabled).
vrv_enable_armhf() {
  dpkg --print-foreign-architectures | grep -qx armhf && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "The armhf architecture is not enabled. Enable it with:" >&2
    echo "  sudo dpkg --add-architecture armhf && sudo apt-get update" >&2
    return 1
  fi
  dpkg --add-architecture armhf
}

# Installs the named packages that are missing; with none missing it does
# nothing at all. As root it uses apt-get, and refreshes the package lists
# only when the install cannot be done with the lists at hand; otherwise it
# prints the exact command and fails.
vrv_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "Refreshing the package lists and trying again"
    apt-get update -qq || return 1
    apt-get install -y -qq --no-install-recommends "${missing[@]}" || return 1
  fi
}

# Configures the build directory $1 with the arguments that follow. A new
# directory gets Ninja; one configured before keeps the generator it has
# (CMake refuses to change it), so a tree made by hand with another
# generator is reconfigured rather than failing.
vrv_configure() {
  local dir="$1" generator
  shift
  generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  if [ -z "$generator" ]; then
    cmake -S . -B "$dir" -G Ninja "$@"
  else
    [ "$generator" = Ninja ] || echo "$dir was configured with the generator \"$generator\": keeping it" >&2
    cmake -S . -B "$dir" "$@"
  fi
}

# Parallel jobs for the build and the tests: VRV_JOBS if set (on a shared
# machine), otherwise one per core, at most 8.
vrv_jobs() {
  local n
  if [ -n "${VRV_JOBS:-}" ]; then
    echo "$VRV_JOBS"
    return 0
  fi
  n=$(nproc 2>/dev/null || echo 2)
  [ "$n" -gt 8 ] && n=8
  echo "$n"
}
