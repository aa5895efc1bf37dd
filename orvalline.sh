#!/usr/bin/env bash
# Entry point of the Orvalline tree.
#   ./orvalline.sh test    install what the machine lacks, build, run every test
#                          (debug build with the short kill campaigns, the ASan+UBSan
#                          build with the fuzz targets, then the threaded suites of
#                          server, agent and library under ThreadSanitizer)
#   ./orvalline.sh build [preset]   configure and build one preset (default: debug)
#   ./orvalline.sh demo [--keep-running]   the whole update cycle on two simulated
#                          computers (--keep-running leaves server and agent running)
#   ./orvalline.sh bench   build the release preset and run the benchmarks
#   ./orvalline.sh fuzz [target...]   long fuzz runs (FUZZ_RUNS inputs each, default
#                          10 million) with ASan+UBSan at -O1 (preset fuzz);
#                          coverage figures at the end
#   ./orvalline.sh package build the Debian packages (orvalline-*.deb in this folder)
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev qt6-base-dev python3 iproute2 procps)
# Every program with a window: a Japanese font (no boxes) and Qt's own Japanese texts.
PACKAGES+=(fonts-noto-cjk qt6-translations-l10n)
# Packages and their checks: dpkg-shlibdeps, lintian, desktop-file-validate,
# systemd-analyze (works on unit files without a running systemd), pkg-config.
PACKAGES+=(dpkg-dev lintian desktop-file-utils systemd pkg-config)
# SHA-256 digests of update modules (OpenSSL) and the server's Ed25519 signature
# (libsodium).
PACKAGES+=(libsodium-dev libssl-dev)
# Only for `bench`: nginx serves the rollout's files beside the server (the floor of
# the network table).
BENCH_PACKAGES=(nginx-light)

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

# Debian packages from a release build of only what they hold; copied to this folder.
package() {
  local dir=build/package
  # shellcheck disable=SC2046
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=OFF \
    $(configure_args) >/dev/null
  cmake --build "$dir" --target orv_packaged
  rm -f "$dir"/*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  rm -f ./orvalline-*.deb ./liborvallineutl-dev_*.deb
  cp "$dir"/*.deb .
  ls -1 ./*.deb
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
    package
    tools/package_test.sh .
    build asan
    run_tests asan
    build tsan
    run_tests tsan
    echo "orvalline: all tests passed (debug, ASan+UBSan and ThreadSanitizer)"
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
  fuzz)
    ensure_packages
    build fuzz
    exec tools/fuzz.sh build/fuzz "$@"
    ;;
  package)
    ensure_packages
    package
    ;;
  bench)
    PACKAGES+=("${BENCH_PACKAGES[@]}")
    ensure_packages
    build release
    exec tools/bench.sh build/release "$@"
    ;;
  *)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    [ "$cmd" = help ] || exit 2
    ;;
esac
