#!/bin/bash
# The whole update cycle on two simulated computers of this machine: a server computer
# and a workstation, each a machine root under demo-machines/ of the checkout.
#
# Usage: tools/demo.sh [--keep-running] [BUILD_DIR]   (default: build/debug)
#        tools/demo.sh --stop
#
#   --keep-running  leave the server and the agent running in their machine roots when
#                   the cycle is done, and print how to use and stop them
#   --stop          stop the server and agent that an earlier --keep-running left
#
# The demo starts the server and the agent, registers the application system PALVEX
# with the agent and a chain of two update modules (3.2.0.0 -> 3.3.0.0 -> 3.4.0.0) with
# the server, runs the sample application (which learns that an update runs and ends),
# shows the download and the updater applying it, runs the application again at the new
# version and prints the server's view of the workstation. Everything it started is
# stopped when it ends (unless --keep-running), also on Ctrl-C.
#
# The agent runs without a display: its questions are answered from the file named by
# ORVALLINE_PROMPT_SCRIPT, or with their defaults (yes). Set ORVALLINE_DEMO_GUI=1 to
# let the agent use the display instead.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
machines=$here/demo-machines
pid_file=$machines/running.pids
keep_running=0
stop_only=0
build=""
for argument in "$@"; do
  case "$argument" in
    --keep-running) keep_running=1 ;;
    --stop) stop_only=1 ;;
    -h | --help)
      sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "demo: unknown option $argument (see --help)" >&2
      exit 2
      ;;
    *) build=$argument ;;
  esac
done

# Stops the programs that a demo run with --keep-running left; only programs of the
# system whose process ids the run recorded.
stop_kept() {
  [ -f "$pid_file" ] || return 0
  local name pid stopped=()
  while read -r name pid; do
    case "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" in
      OrvallineServer | OrvallineLocal) ;;
      *) continue ;;
    esac
    kill -TERM "$pid" 2>/dev/null && stopped+=("$pid") && echo "stopped $name (pid $pid)"
  done <"$pid_file"
  for pid in "${stopped[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$pid_file"
}

if [ $stop_only -eq 1 ]; then
  [ -f "$pid_file" ] || echo "no demo is running (no $pid_file)"
  stop_kept
  exit 0
fi

build=${build:-$here/build/debug}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
bin=$build/bin
library=$build/lib/libOrvallineUtl.so
programs=(OrvallineServer OrvallineLocal OrvallineUpdater orvalline-sample-app orvalline-reg)

missing=0
for program in "${programs[@]}"; do [ -x "$bin/$program" ] || missing=1; done
[ -f "$library" ] || missing=1
if [ $missing -ne 0 ]; then
  echo "== building the programs in $build"
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$build" -j2 --target "${programs[@]}" OrvallineUtl
fi

server_root=$machines/server
ws_root=$machines/workstation
stop_kept
rm -rf "$machines"
# The demo sets its computers up, so it creates their machine roots.
mkdir -p "$server_root/etc" "$ws_root/etc" "$ws_root/data/Settings" "$machines/incoming"

pids=()
names=()
finished=0
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ $keep_running -eq 1 ] && [ $finished -eq 1 ]; then
    keep_message
    exit $status
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  exit $status
}
trap cleanup EXIT INT TERM

# What to do with the programs a --keep-running demo leaves.
keep_message() {
  local rel_build=${build#"$here"/}
  cat <<TEXT

== the server and the agent keep running
  server computer SRV:  OrvallineServer (pid ${pids[0]}), machine root $server_root
  workstation WS1:      OrvallineLocal (pid ${pids[1]}), machine root $ws_root
  (run these from $here)

  the sample application again (the agent is asked on WS1):
    ORVALLINE_ROOT=$ws_root $rel_build/bin/orvalline-sample-app PALVEX --version-key '$palvex_key'
  the server's workstations through the client library:
    ORVALLINE_ROOT=$server_root python3 utl/list_clients.py $rel_build/lib/libOrvallineUtl.so
  the administration monitor in server mode and in local mode:
    ORVALLINE_ROOT=$server_root $rel_build/bin/OrvallineMonitor /S
    ORVALLINE_ROOT=$ws_root $rel_build/bin/OrvallineMonitor /L
  the registry of a computer:
    ORVALLINE_ROOT=$ws_root $rel_build/bin/orvalline-reg query 'HKLM\SOFTWARE\Tarsel-Brouck\OrvallineLocal'
  logs: $server_root/log/ and $ws_root/log/ (debug.log, eventlog)

  stop them:  tools/demo.sh --stop
TEXT
}

utl() { python3 "$here/tools/demo_utl.py" "$library" "$@"; }
reg() { "$bin/orvalline-reg" add "$1" /v "$2" /t "${4:-REG_SZ}" /d "$3" /f >/dev/null; }
on_server() { ORVALLINE_ROOT=$server_root "$@"; }
on_ws() { ORVALLINE_ROOT=$ws_root "$@"; }
step() { printf '\n== %s\n' "$*"; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
lmhosts=$'127.0.0.2 SRV\n127.0.0.3 WS1\n'
local_key='HKLM\SOFTWARE\Tarsel-Brouck\OrvallineLocal'
palvex_key='SOFTWARE\Demo\PALVEX'

step "server computer SRV (127.0.0.2) and workstation WS1 (127.0.0.3) in $machines"
printf '%s' "$lmhosts" >"$server_root/etc/lmhosts"
printf '%s' "$lmhosts" >"$ws_root/etc/lmhosts"
export ORVALLINE_ROOT=$server_root
reg 'HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName' ComputerName SRV
reg 'HKLM\SOFTWARE\Tarsel-Brouck\OrvallineServer' InstallDir "$build/"
reg 'HKLM\SOFTWARE\Tarsel-Brouck\OrvallineServer' DataDir "$server_root/data/"
reg 'HKLM\SOFTWARE\Tarsel-Brouck\OrvallineServer' Version 3.4.0.1
reg 'HKLM\SOFTWARE\Tarsel-Brouck\PipeNetwork' Port "$port" REG_DWORD
reg 'HKLM\SOFTWARE\Tarsel-Brouck\PipeNetwork' BindAddress 127.0.0.2
export ORVALLINE_ROOT=$ws_root
reg 'HKLM\SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName' ComputerName WS1
reg "$local_key" InstallDir "$build/"
reg "$local_key" DataDir "$ws_root/data/"
reg "$local_key" ApName OrvallineLocal
reg "$local_key" Version 2.1.0.0
reg 'HKLM\SOFTWARE\Tarsel-Brouck\PipeNetwork' Port "$port" REG_DWORD
reg 'HKLM\SOFTWARE\Tarsel-Brouck\PipeNetwork' BindAddress 127.0.0.3
reg "HKLM\\$palvex_key" Version 3.2.0.0
reg "HKLM\\$palvex_key" Program "$bin/orvalline-sample-app"
printf 'SERVERNAME=SRV\n' >"$ws_root/data/Settings/Settings.ini"
unset ORVALLINE_ROOT

step "starting the server"
ORVALLINE_ROOT=$server_root "$bin/OrvallineServer" >"$machines/server.out" 2>&1 &
pids+=($!)
names+=(OrvallineServer)
echo "OrvallineServer $!" >>"$pid_file"
on_server utl wait-server
echo "server running (pid ${pids[0]}), pipe network port $port"

step "registering two update modules of PALVEX with the server"
for module in PALVEX3300UP3200 PALVEX3400UP3300; do
  cat >"$machines/incoming/$module.sh" <<SCRIPT
#!/bin/sh
# An update module: \$1 application system, \$2 version before, \$3 version after.
echo "  module $module: updating \$1 from \$2 to \$3" | tee -a "$ws_root/applied.log"
SCRIPT
  on_server utl append-update "$machines/incoming/$module.sh"
done
on_server utl update-list PALVEX

step "starting the agent on WS1"
agent_env=(env)
[ "${ORVALLINE_DEMO_GUI:-0}" = 1 ] || agent_env=(env -u DISPLAY -u WAYLAND_DISPLAY)
# env replaces itself by the agent, so the pid is the agent's.
ORVALLINE_ROOT=$ws_root "${agent_env[@]}" "$bin/OrvallineLocal" /S >"$machines/agent.out" 2>&1 &
pids+=($!)
names+=(OrvallineLocal)
echo "OrvallineLocal $!" >>"$pid_file"
on_ws utl wait-agent
echo "agent running (pid ${pids[1]})"

step "registering the application system PALVEX (version 3.2.0.0) with the agent"
on_ws utl put-apsys PALVEX "$palvex_key" Version "$palvex_key" Program

step "running the sample application: the agent finds the update and asks"
gui=0
[ "${ORVALLINE_DEMO_GUI:-0}" = 1 ] && gui=1
if [ $gui -eq 1 ]; then
  echo "  the agent shows its question on the display; the demo waits for your answer"
else
  echo "  the agent has no display: it answers from ${ORVALLINE_PROMPT_SCRIPT:-its defaults}"
fi
ws_log=$ws_root/log/debug.log
app_output=$(on_ws "$bin/orvalline-sample-app" PALVEX --version-key "$palvex_key" 2>&1) || true
echo "$app_output" | sed 's/^/  /'
# The agent writes every question and its answer to its debug output.
grep -F '[prompt]' "$ws_log" 2>/dev/null | awk '
  sub(/^\[prompt\] caption: /, "") { printf "  the agent asked (window \"%s\"):\n", $0; next }
  sub(/^\[prompt\] text: /, "") { if ($0 != "") print "    " $0; next }
  sub(/^\[prompt\] buttons: /, "") { gsub(/ /, " / "); print "    [" $0 "]"; next }
  sub(/^\[prompt\] answer: /, "") { print "  answer: " $0 }' || true
if ! grep -qF 'an update is running' <<<"$app_output"; then
  if grep -qF 'started, version' <<<"$app_output"; then
    echo
    echo "== the update was declined: PALVEX stays at 3.2.0.0; the demo ends here"
    finished=1
    exit 0
  fi
  echo "the sample application did not start; see $ws_log" >&2
  exit 1
fi

step "download and updater (from the workstation's debug output)"
[ $gui -eq 1 ] && echo "  the agent shows the download in a window; the demo waits for it"
deadline=$((SECONDS + 120))
until [ "$(on_ws "$bin/orvalline-reg" query "HKLM\\$palvex_key" /v Version |
            awk '/Version/ {print $NF}')" = 3.4.0.0 ]; do
  if [ $SECONDS -ge $deadline ]; then
    echo "the update was not applied within 120 s; see $ws_log" >&2
    exit 1
  fi
  sleep 0.2
done
sleep 0.5  # the updater's last lines
grep -E '^OrvallineLocal: \[PALVEX\]|OrvallineUpdater' "$ws_log" | sed 's/^/  /' || true
echo "  what the modules printed:"
sed 's/^/  /' "$ws_root/applied.log"
echo "  UpdateList.ini:"
sed 's/^/    /' "$ws_root/data/Update/PALVEX/UpdateList.ini"

step "running the sample application again"
on_ws "$bin/orvalline-sample-app" PALVEX --version-key "$palvex_key"

step "the server's view of its workstations"
on_server utl server-view

step "logs"
echo "  server computer: $server_root/log/ (debug.log, eventlog), $machines/server.out"
echo "  workstation:     $ws_root/log/ (debug.log, eventlog), $machines/agent.out"

finished=1
if [ $keep_running -eq 0 ]; then
  step "done; stopping the agent and the server"
fi
