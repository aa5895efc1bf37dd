#!/usr/bin/env bash
# Entry point of the Orvalline tree.
#   ./orvalline.sh test    install what the machine lacks, build, run every test
#                          (debug build, then the ASan+UBSan build)
#   ./orvalline.sh build [preset]   configure and build one preset (default: debug)
#   ./orvalline.sh demo    the whole update cycle on two simulated computers
#   ./orvalline.sh bench   build the release preset and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev qt6-base-dev python3 iproute2 procps
          # The monitor's windows and their screenshots draw Japanese text.
          fonts-noto-cjk)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "orvalline: installing ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
}

configure_args() {
  local args=()
  [ -n "${CI:-}" ] && args+=(-DORV_WERROR=ON)
  # A compiler cache, when the machine has one, makes rebuilds of other presets and
  # checkouts cheap; nothing depends on it.
  command -v ccache >/dev/null &&
    args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  echo "${args[@]:-}"
}

build() {
  local preset=$1
  # shellcheck disable=SC2046
  cmake --preset "$preset" $(configure_args) >/dev/null
  cmake --build --preset "$preset"
}

run_tests() {
  local preset=$1
  ctest --preset "$preset"
}

cmd=${1:-help}
shift || true
case "$cmd" in
  test)
    ensure_packages
    build debug
    run_tests debug
    build asan
    run_tests asan
    echo "orvalline: all tests passed (debug and ASan+UBSan)"
    ;;
  build)
    ensure_packages
    build "${1:-debug}"
    ;;
  demo)
    ensure_packages
    build debug
    exec tools/demo.sh build/debug "$@"
    ;;
  bench)
    ensure_packages
    build release
    exec tools/bench.sh build/release "$@"
    ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    [ "$cmd" = help ] || exit 2
    ;;
esac
