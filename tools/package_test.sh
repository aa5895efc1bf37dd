#!/usr/bin/env bash
# Checks the Debian packages in DIR (default: the current folder), as built by
# "./orvalline.sh package":
#   - lintian reports no errors;
#   - installed with dpkg into a throwaway root (maintainer scripts run without chroot
#     and treat that root as one computer), files land where the README says, the
#     maintainer scripts ran orvalline-setup, the autostart entry validates, and the
#     installed server starts and stops as the service;
#   - removal leaves only configuration and data, and purge leaves nothing.
# The unit file the server service gets under systemd is checked by
# platform_service_systemd_test (systemd-analyze verify and security).
set -euo pipefail
dir=$(cd "${1:-.}" && pwd)
shopt -s nullglob
debs=("$dir"/orvalline-common_*.deb "$dir"/orvalline-server_*.deb
      "$dir"/orvalline-workstation_*.deb "$dir"/liborvallineutl-dev_*.deb)
[ ${#debs[@]} -eq 4 ] || { echo "package_test: expected the four packages in $dir" >&2; exit 1; }

failures=0
fail() { echo "package_test: FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok   $what"; else fail "$what"; fi; }

echo "== lintian"
lintian_out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
[ -n "$lintian_out" ] && echo "$lintian_out"
check "lintian reports no errors" bash -c '! grep -q "^E: " <<<"$0"' "$lintian_out"

root=$(mktemp -d /tmp/orvalline-dpkg-root-XXXXXX)

cleanup() {
  ORVALLINE_ROOT=$root "$root/usr/lib/orvalline/bin/orvalline-setup" stop-server --wait 20000 \
    >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}

echo "== install into $root"
dpkg_root -i "${debs[@]}"
install="$root/usr/lib/orvalline/"
for f in bin/OrvallineServer bin/OrvallineLocal bin/OrvallineUpdater bin/orvalline-setup \
         bin/orvalline-reg lib/libOrvallineUtl.so lib/libSetupOrvallineUtl.so share/ERRORMSG; do
  check "installed $f" test -e "$install$f"
done
check "/usr/bin/orvalline-setup" test -x "$root/usr/bin/orvalline-setup"
check "header" test -f "$root/usr/include/orvalline/OrvallineUtl.h"
check "pkg-config file" test -f "$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/pkgconfig/orvallineutl.pc"
check "man page" test -f "$root/usr/share/man/man1/orvalline-setup.1.gz"

export ORVALLINE_ROOT=$root
reg="$install/bin/orvalline-reg"
value() { "$reg" query "$1" /v "$2" 2>/dev/null | sed -n 's/.*REG_[A-Z_]*[[:space:]]*//p'; }
server_key='HKLM\SOFTWARE\Tarsel-Brouck\OrvallineServer'
local_key='HKLM\SOFTWARE\Tarsel-Brouck\OrvallineLocal'
events='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application'
check "server InstallDir" test "$(value "$server_key" InstallDir)" = "$install"
check "server DataDir" test "$(value "$server_key" DataDir)" = "$root/var/lib/orvalline/server/"
check "server Version" test -n "$(value "$server_key" Version)"
check "ServiceMode 1" test "$(value "$server_key" ServiceMode)" = "0x1"
check "agent InstallDir" test "$(value "$local_key" InstallDir)" = "$install"
check "agent DataDir" test "$(value "$local_key" DataDir)" = "$root/var/lib/orvalline/local/"
check "agent ApName" test "$(value "$local_key" ApName)" = "OrvallineLocal"
check "server service recorded" test "$(value 'HKLM\SYSTEM\CurrentControlSet\Services\OrvallineServerService' ImagePath)" = "${install}bin/OrvallineServer"
check "server event source" test "$(value "$events\\OrvallineServerService" EventMessageFile)" = "${install}share/ERRORMSG"
check "agent event source" test "$(value "$events\\OrvallineLocalService" EventMessageFile)" = "${install}share/ERRORMSG"
entry="$root/etc/xdg/autostart/OrvallineLocal.desktop"
check "autostart entry" test -f "$entry"
check "autostart entry validates" desktop-file-validate "$entry"
check "the monitor's record" grep -q '^ISMONITOR=1$' "$root/var/lib/orvalline/local/AppsysInfo.ini"

echo "== the development files"
consumer="$root/consumer"
mkdir -p "$consumer"
cat >"$consumer/main.c" <<'C'
#include <OrvallineUtl.h>
int main(void) { return ZUNQ_CommonCheckServerName("") == 9004 ? 0 : 1; }
C
cat >"$consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(OrvallineUtl REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE OrvallineUtl::OrvallineUtl)
CM
check "find_package(OrvallineUtl) builds and runs a program" bash -c \
  'cmake -S "$0" -B "$0/build" -DCMAKE_PREFIX_PATH="$1/usr" >/dev/null &&
   cmake --build "$0/build" >/dev/null && "$0/build/consumer"' "$consumer" "$root"
check "pkg-config orvallineutl" bash -c \
  'flags=$(PKG_CONFIG_SYSROOT_DIR="$1" PKG_CONFIG_LIBDIR="$1/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/pkgconfig" pkg-config --cflags --libs orvallineutl) &&
   cc "$0/main.c" -o "$0/by-pkg-config" $flags -Wl,-rpath,"$1/usr/lib/orvalline/lib" && "$0/by-pkg-config"' \
  "$consumer" "$root"
rm -rf "$consumer"

echo "== the installed server as the service"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$reg" add 'HKLM\SOFTWARE\Tarsel-Brouck\PipeNetwork' /v Port /t REG_DWORD /d "$port" /f >/dev/null
check "start-server" "$install/bin/orvalline-setup" start-server
check "stop-server" "$install/bin/orvalline-setup" stop-server --wait 20000
check "register-system (agent stopped)" "$install/bin/orvalline-setup" register-system PALVEX 3 4

echo "== remove"
dpkg_root -r liborvallineutl-dev orvalline-workstation orvalline-server orvalline-common
check "programs gone" test ! -e "$install"
check "autostart entry gone" test ! -e "$entry"
check "service record gone" bash -c '! grep -qi "Services\\\\OrvallineServerService\]" "$0"' "$root/registry/hklm.reg"
check "event sources gone" bash -c '! grep -qi "EventLog\\\\Application\\\\Orvalline" "$0"' "$root/registry/hklm.reg"
check "registry kept until purge" test -f "$root/registry/hklm.reg"
check "data kept until purge" test -f "$root/var/lib/orvalline/local/AppsysInfo.ini"

echo "== purge"
dpkg_root --purge liborvallineutl-dev orvalline-workstation orvalline-server orvalline-common
left=$(cd "$root" && find . -mindepth 1 \( -type f -o -type l -o -type s \) \
         -not -path './var/lib/dpkg/*' | sort)
[ -n "$left" ] && echo "left behind:" && echo "$left"
check "purge leaves nothing" test -z "$left"

if [ $failures -ne 0 ]; then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: all checks passed"
