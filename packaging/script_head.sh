# Shared head of the maintainer scripts (pasted into each by CMake).
# Under "dpkg --root" (DPKG_ROOT set, scripts run without chroot) the target root is
# one simulated computer: ORVALLINE_ROOT makes its registry and folders live there.
if [ -n "${DPKG_ROOT:-}" ]; then
  ORVALLINE_ROOT="$DPKG_ROOT"
  export ORVALLINE_ROOT
fi
INSTALL_DIR="${DPKG_ROOT:-}@ORV_INSTALL_DIR@/"
SETUP="${INSTALL_DIR}bin/orvalline-setup"
REG="${INSTALL_DIR}bin/orvalline-reg"
SERVER_KEY='HKLM\SOFTWARE\Tarsel-Brouck\OrvallineServer'
LOCAL_KEY='HKLM\SOFTWARE\Tarsel-Brouck\OrvallineLocal'
# True on a real system whose services systemd runs.
under_systemd() { [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]; }
