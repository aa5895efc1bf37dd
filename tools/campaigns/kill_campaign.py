#!/usr/bin/env python3
"""Kill campaigns: a program killed (SIGKILL) at random moments while it changes its
files must lose no acknowledged operation and, after its next start, leave no file
behind that it does not own.

  kill_campaign.py server BUILD_DIR [--kills N] [--seed S]
      OrvallineServer during loops of AppendUpdate (new modules and overwrites of
      modules of up to a few MB) and RemoveUpdate. After every restart the modules
      the server lists, and each module file's content, must match every
      acknowledged operation (the one in flight at the kill may or may not have
      happened); files in the update folder other than UpdateInfo.ini and the listed
      module files count as left behind.
  kill_campaign.py agent BUILD_DIR [--kills N] [--seed S]
      OrvallineLocal during loops of PutApsysRegistryKey, ChangeServer (between two
      names of one running server) and StartAp/EndAp. After every restart
      AppsysInfo.ini must hold every acknowledged system and Settings.ini the last
      acknowledged server name; files in the settings folder other than those two
      count as left behind.

Each run uses fresh machine roots in a temporary folder. Prints one summary line;
exits 1 when an acknowledged operation was lost or a file was left behind.
"""
import argparse
import ctypes
import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Machine:
    """One machine root with its registry, written with orvalline-reg."""

    def __init__(self, build, folder, name):
        self.build = build
        self.root = folder
        self.name = name
        for sub in ("etc", "data/Settings", "incoming"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.reg("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                 "ComputerName", name)

    def env(self):
        env = dict(os.environ, ORVALLINE_ROOT=self.root)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def reg(self, key, value, data, kind="REG_SZ"):
        subprocess.run([os.path.join(self.build, "bin", "orvalline-reg"), "add",
                        "HKLM\\" + key, "/v", value, "/t", kind, "/d", str(data), "/f"],
                       env=self.env(), check=True, stdout=subprocess.DEVNULL)

    def start(self, program, *args):
        log = open(os.path.join(self.root, program + ".out"), "ab")
        return subprocess.Popen([os.path.join(self.build, "bin", program), *args],
                                env=self.env(), stdout=log, stderr=log)


class Library:
    """The client library, called with ORVALLINE_ROOT of one machine."""

    def __init__(self, build):
        self.utl = ctypes.CDLL(os.path.join(build, "lib", "libOrvallineUtl.so"))
        for name in ("ZUNQ_ServerIsRunning", "ZUNQ_LocalIsRunning"):
            getattr(self.utl, name).restype = ctypes.c_int32

    def on(self, machine):
        os.environ["ORVALLINE_ROOT"] = machine.root

    def wait(self, probe, process, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"program ended with {process.returncode}")
            if probe() == 1:
                return
            time.sleep(0.02)
        raise RuntimeError("program did not answer within 60 s")


class UpdateModuleRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("fileName", ctypes.c_char * 260), ("target", ctypes.c_uint32 * 2),
                ("after", ctypes.c_uint32 * 2), ("notation", ctypes.c_uint8),
                ("division", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 2)]


class Killer:
    """Kills `process` after a random delay unless cancelled first."""

    def __init__(self, process, rng, low, high):
        self.process = process
        self.fired = threading.Event()
        self.cancelled = threading.Event()
        delay = rng.uniform(low, high)
        self.thread = threading.Thread(target=self.run, args=(delay,), daemon=True)
        self.thread.start()

    def run(self, delay):
        if self.cancelled.wait(delay):
            return
        try:
            os.kill(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.fired.set()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def files_below(folder):
    found = set()
    for base, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(base, name), folder))
    return found


def server_campaign(build, kills, rng, work):
    srv = Machine(build, os.path.join(work, "server"), "SRV")
    key = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer"
    srv.reg(key, "InstallDir", build + "/")
    srv.reg(key, "DataDir", srv.root + "/data/")
    srv.reg(key, "Version", "3.4.0.1")
    srv.reg("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port", free_port(), "REG_DWORD")
    srv.reg("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress", "127.0.0.1")
    update = os.path.join(srv.root, "data", "Update")
    lib = Library(build)
    lib.on(srv)
    utl = lib.utl
    model = {}  # file name -> content digest, as acknowledged
    acknowledged = lost = left_total = left_max = 0
    versions = [f"{x}{y}" for x in range(1, 10) for y in range(1, 10)]

    def listed():
        count = ctypes.c_int32()
        items = ctypes.POINTER(UpdateModuleRecord)()
        code = utl.ZUNQ_ServerGetApsysUpdateList(b"PALVEX", ctypes.byref(count),
                                                 ctypes.byref(items))
        if code != 0:
            raise RuntimeError(f"GetApsysUpdateList failed with {code}")
        names = [items[i].fileName.decode("cp932") for i in range(count.value)]
        ctypes.CDLL(None).free(ctypes.cast(items, ctypes.c_void_p))
        return names

    for kill in range(kills):
        server = srv.start("OrvallineServer")
        lib.wait(utl.ZUNQ_ServerIsRunning, server)
        # What the restarted server shows must be the acknowledged state, give or take
        # the operation in flight at the kill.
        if kill > 0:
            actual = {}
            for name in listed():
                actual[name] = digest(os.path.join(update, "PALVEX", name))
            if actual != model and not (pending and actual == pending_result):
                missing = sum(1 for n in model if actual.get(n) != model[n])
                extra = sum(1 for n in actual if n not in model)
                lost += max(1, missing + extra)
                print(f"kill {kill}: lost: expected {model}, found {actual}", file=sys.stderr)
                model = actual
            elif actual != model:
                model = actual  # the pending operation took effect
            owned = {"UpdateInfo.ini"} | {os.path.join("PALVEX", n) for n in model}
            left = files_below(update) - owned
            if left:
                print(f"kill {kill}: left behind: {sorted(left)}", file=sys.stderr)
            left_total += len(left)
            left_max = max(left_max, len(left))
        killer = Killer(server, rng, 0.02, 0.6)
        pending = None
        while not killer.fired.is_set():
            choice = rng.random()
            if choice < 0.45 or not model:
                after = rng.choice(versions)
                name = f"PALVEX3{after}0UP3000.bin"
                source = os.path.join(srv.root, "incoming", name)
                size = rng.choice([1000, 50_000, 1_000_000, 3_000_000])
                with open(source, "wb") as f:
                    f.write(os.urandom(16) * (size // 16))
                overwrite = 1 if name in model or rng.random() < 0.5 else 0
                result = dict(model)
                result[name] = digest(source)
                pending, pending_result = True, result
                code = utl.ZUNQ_ServerAppendUpdate(source.encode(), overwrite)
                if code == 0:
                    model = result
                    acknowledged += 1
                elif code == 7001:
                    pass  # the module exists and no overwrite was asked
            else:
                name = rng.choice(sorted(model))
                result = dict(model)
                del result[name]
                pending, pending_result = True, result
                code = utl.ZUNQ_ServerRemoveUpdate(b"PALVEX", name.encode())
                if code == 0:
                    model = result
                    acknowledged += 1
            if code not in (0, 7001):
                break  # the server went away in the middle of the request
            pending = None
        killer.cancelled.set()
        killer.fired.wait(5)
        try:
            os.kill(server.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        server.wait()
    # A last start to check the state after the final kill, then a clean stop.
    server = srv.start("OrvallineServer")
    lib.wait(utl.ZUNQ_ServerIsRunning, server)
    utl.ZUNQ_ServerTerminate(ctypes.c_uint32(10000))
    server.wait(30)
    return acknowledged, lost, left_total, left_max


def agent_campaign(build, kills, rng, work):
    port = free_port()
    lmhosts = "127.0.0.2 SRV\n127.0.0.2 SRV2\n127.0.0.3 WS1\n"
    srv = Machine(build, os.path.join(work, "server"), "SRV")
    ws = Machine(build, os.path.join(work, "ws"), "WS1")
    for machine, address in ((srv, "127.0.0.2"), (ws, "127.0.0.3")):
        with open(os.path.join(machine.root, "etc", "lmhosts"), "w") as f:
            f.write(lmhosts)
        machine.reg("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port", port, "REG_DWORD")
        machine.reg("SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress", address)
    key = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer"
    srv.reg(key, "InstallDir", build + "/")
    srv.reg(key, "DataDir", srv.root + "/data/")
    srv.reg(key, "Version", "3.4.0.1")
    # The same server also answers as SRV2, so that the agent can change between them.
    srv.reg(key, "PipeNameMode", 1, "REG_DWORD")
    srv.reg(key, "IndicatePipeName", "SRV2")
    local = "SOFTWARE\\Tarsel-Brouck\\OrvallineLocal"
    ws.reg(local, "InstallDir", build + "/")
    ws.reg(local, "DataDir", ws.root + "/data/")
    ws.reg(local, "ApName", "OrvallineLocal")
    ws.reg(local, "Version", "2.1.0.0")
    ws.reg("SOFTWARE\\Demo\\APP", "Version", "1.0.0.0")
    ws.reg("SOFTWARE\\Demo\\APP", "Program", os.path.join(build, "bin", "orvalline-reg"))
    with open(os.path.join(ws.root, "data", "Settings", "Settings.ini"), "w") as f:
        f.write("SERVERNAME=SRV\n")
    settings = os.path.join(ws.root, "data", "Settings")
    lib = Library(build)
    utl = lib.utl
    lib.on(srv)
    server = srv.start("OrvallineServer")
    lib.wait(utl.ZUNQ_ServerIsRunning, server)
    lib.on(ws)
    systems = set()
    server_name = "SRV"
    acknowledged = lost = left_total = left_max = 0
    names = [f"APP{i:02d}" for i in range(40)]

    def read(path):
        try:
            with open(path, encoding="cp932") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    try:
        for kill in range(kills):
            agent = ws.start("OrvallineLocal", "/S")
            lib.wait(utl.ZUNQ_LocalIsRunning, agent)
            if kill > 0:
                stored = {line[5:] for line in read(os.path.join(settings, "AppsysInfo.ini")).splitlines()
                          if line.startswith("NAME=")}
                stored_server = next((line[11:] for line in read(os.path.join(settings, "Settings.ini")).splitlines()
                                      if line.startswith("SERVERNAME=")), "")
                missing = systems - stored
                if pending_system in missing:
                    missing.discard(pending_system)
                wrong_server = stored_server != server_name and stored_server != pending_server
                if missing or wrong_server:
                    lost += len(missing) + (1 if wrong_server else 0)
                    print(f"kill {kill}: lost {sorted(missing)}; server {stored_server!r}, "
                          f"expected {server_name!r}", file=sys.stderr)
                systems = stored  # a loss is counted once
                server_name = stored_server
                left = files_below(settings) - {"AppsysInfo.ini", "Settings.ini"}
                if left:
                    print(f"kill {kill}: left behind: {sorted(left)}", file=sys.stderr)
                left_total += len(left)
                left_max = max(left_max, len(left))
            killer = Killer(agent, rng, 0.02, 0.5)
            pending_system = pending_server = None
            while not killer.fired.is_set():
                choice = rng.random()
                if choice < 0.5:
                    name = rng.choice(names)
                    pending_system = name
                    code = utl.ZUNQ_LocalPutApsysRegistryKey(
                        name.encode(), 0, 3, 4, b"SOFTWARE\\Demo\\APP", b"Version",
                        b"SOFTWARE\\Demo\\APP", b"Program")
                    if code == 0:
                        systems.add(name)
                        acknowledged += 1
                elif choice < 0.75:
                    target = "SRV2" if server_name == "SRV" else "SRV"
                    pending_server = target
                    code = utl.ZUNQ_LocalChangeServer(target.encode())
                    if code == 0:
                        server_name = target
                        acknowledged += 1
                else:
                    code = utl.ZUNQ_LocalStartAp(b"APP00" if "APP00" in systems else b"NONE")
                    if code == 0:
                        utl.ZUNQ_LocalEndAp()
                    elif code == 2008 and "APP00" not in systems:
                        code = 0
                if code != 0 and not killer.fired.is_set():
                    if code in (8007, 8008, 8009):
                        break
                pending_system = pending_system if code != 0 else None
                pending_server = pending_server if code != 0 else None
            killer.cancelled.set()
            killer.fired.wait(5)
            try:
                os.kill(agent.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            agent.wait()
    finally:
        lib.on(srv)
        utl.ZUNQ_ServerTerminate(ctypes.c_uint32(10000))
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
    return acknowledged, lost, left_total, left_max


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", choices=["server", "agent"])
    parser.add_argument("build")
    parser.add_argument("--kills", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the machine roots")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix=f"orv-kill-{args.program}-")
    started = time.monotonic()
    try:
        campaign = server_campaign if args.program == "server" else agent_campaign
        acknowledged, lost, left_total, left_max = campaign(build, args.kills, rng, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{args.program}: {args.kills} kills, {acknowledged} acknowledged operations, "
          f"{lost} lost, {left_total} files left behind after restarts "
          f"(at most {left_max} at once), seed {seed}, "
          f"{time.monotonic() - started:.0f} s")
    return 1 if lost or left_total else 0


if __name__ == "__main__":
    sys.exit(main())
