#!/usr/bin/env python3
"""Flood campaign: one remote address holds many connections to the server's network
listener that never send the open handshake, open the pipe and stay silent, or let
their request trickle in a byte at a time. Meanwhile a local client sends
CheckConnection and another computer (another loopback address) sends
GetInformation; their latencies are the campaign's figures.

  flood_campaign.py BUILD_DIR [--connections 140] [--seconds 20] [--server PROGRAM]

(--server runs another OrvallineServer binary, an older build say, with the tools of
BUILD_DIR.)

Goal: local CheckConnection p99 within 100 ms, the other computer's requests within
1 s (every one answered). Prints the figures; exits 1 when the goal is missed (with
--answered-only: when a request went unanswered).
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

MAGIC = 0x514E555A
CHECK = ~(MAGIC * 9) & 0xFFFFFFFF
SERVER = "127.0.0.1"
FLOODER = "127.0.0.5"
OTHER = "127.0.0.6"


def free_port():
    with socket.socket() as s:
        s.bind((SERVER, 0))
        return s.getsockname()[1]


def frame(code, name):
    head = struct.pack("<I", code) + name.encode().ljust(32, b"\0") + b"\0" * 24
    head += struct.pack("<II", int(time.time()) & 0x7FFFFFFF, 1)
    return struct.pack("<IIII", MAGIC, len(head), 0, CHECK) + head


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def exchange(sock, code, name):
    sock.sendall(frame(code, name))
    header = read_exactly(sock, 16)
    return read_exactly(sock, struct.unpack("<I", header[4:8])[0])


def remote_open(source, port, pipe, timeout=10.0):
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect((SERVER, port))
    name = pipe.encode()
    sock.sendall(b"ZPIP" + struct.pack("<I", len(name)) + name)
    status = struct.unpack("<I", read_exactly(sock, 4))[0]
    return sock, status


def reg(build, env, key, value, data, kind="REG_SZ"):
    subprocess.run([os.path.join(build, "bin", "orvalline-reg"), "add", "HKLM\\" + key,
                    "/v", value, "/t", kind, "/d", str(data), "/f"],
                   env=env, check=True, stdout=subprocess.DEVNULL)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Flooder:
    """Keeps `count` hostile connections from FLOODER open, in three kinds, reopening
    each one the server closes."""

    def __init__(self, port, pipe, count):
        self.port, self.pipe, self.count = port, pipe, count
        self.stop = threading.Event()
        self.opened = self.refused = 0
        self.lock = threading.Lock()

    def one(self, index):
        kind = index % 3
        request = frame(2011, "FLOODER")
        while not self.stop.is_set():
            try:
                if kind == 0:  # never sends the handshake
                    sock = socket.socket()
                    sock.bind((FLOODER, 0))
                    sock.connect((SERVER, self.port))
                    self.stop.wait(1.0)
                    sock.close()
                    continue
                sock, status = remote_open(FLOODER, self.port, self.pipe)
                with self.lock:
                    if status == 0:
                        self.opened += 1
                    else:
                        self.refused += 1
                if status != 0:
                    sock.close()
                    self.stop.wait(0.2)
                    continue
                if kind == 1:  # silent after the open
                    while not self.stop.is_set():
                        self.stop.wait(0.5)
                        try:
                            sock.settimeout(0.001)
                            if sock.recv(1) == b"":
                                break  # closed by the server
                        except socket.timeout:
                            pass
                else:  # trickles its request, one byte every 200 ms
                    for byte in request:
                        if self.stop.wait(0.2):
                            break
                        sock.send(bytes([byte]))
                sock.close()
            except OSError:
                self.stop.wait(0.1)

    def start(self):
        self.threads = [threading.Thread(target=self.one, args=(i,), daemon=True)
                        for i in range(self.count)]
        for t in self.threads:
            t.start()

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--connections", type=int, default=140)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--server", help="the OrvallineServer program to flood")
    parser.add_argument("--answered-only", action="store_true",
                        help="fail only when a request went unanswered (for test "
                        "runs on loaded machines; latencies are still printed)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="orv-flood-") as root:
        env = dict(os.environ, ORVALLINE_ROOT=root)
        os.makedirs(os.path.join(root, "etc"))
        key = "SOFTWARE\\Tarsel-Brouck\\OrvallineServer"
        port = free_port()
        reg(build, env, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
            "ComputerName", "SRV")
        reg(build, env, key, "InstallDir", build + "/")
        reg(build, env, key, "DataDir", root + "/data/")
        reg(build, env, key, "Version", "3.4.0.1")
        reg(build, env, "SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port", port,
            "REG_DWORD")
        reg(build, env, "SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "BindAddress", SERVER)
        pipe = "ZUNQ_SERVER_SRV"
        local_path = os.path.join(root, "run", "pipe", pipe)
        log = open(os.path.join(root, "server.out"), "wb")
        program = args.server or os.path.join(build, "bin", "OrvallineServer")
        server = subprocess.Popen([program],
                                  env=env, stdout=log, stderr=log)
        try:
            deadline = time.time() + 30
            while not os.path.exists(local_path):
                if time.time() > deadline:
                    sys.exit("server did not start")
                time.sleep(0.05)
            time.sleep(0.3)
            flooder = Flooder(port, pipe, args.connections)
            flooder.start()
            time.sleep(2.0)  # let the flood build up
            local_ms, other_ms = [], []
            local_failed = other_failed = 0
            end = time.time() + args.seconds
            turn = 0
            while time.time() < end:
                turn += 1
                start = time.perf_counter()
                try:
                    if turn % 4 == 0:
                        sock, status = remote_open(OTHER, port, pipe)
                        if status != 0:
                            raise ConnectionError(f"status {status}")
                        with sock:
                            exchange(sock, 2101, "OTHER")
                        other_ms.append((time.perf_counter() - start) * 1000)
                    else:
                        with socket.socket(socket.AF_UNIX) as sock:
                            sock.settimeout(10)
                            sock.connect(local_path)
                            exchange(sock, 2011, "SRV")
                        local_ms.append((time.perf_counter() - start) * 1000)
                except (OSError, ConnectionError):
                    if turn % 4 == 0:
                        other_failed += 1
                    else:
                        local_failed += 1
                time.sleep(0.02)
            flooder.end()
        finally:
            server.terminate()
            server.wait(15)
    if not local_ms or not other_ms:
        print(f"unanswered: local {local_failed} of {local_failed + len(local_ms)}, "
              f"other computer {other_failed} of {other_failed + len(other_ms)}")
        return 1
    print(f"flood: {args.connections} connections from {FLOODER} "
          f"(never handshake / silent / trickling), {flooder.opened} opens "
          f"accepted, {flooder.refused} refused busy")
    print(f"local CheckConnection: n={len(local_ms)} failed={local_failed} "
          f"p50={percentile(local_ms, 0.5):.1f} ms p99={percentile(local_ms, 0.99):.1f} "
          f"ms max={max(local_ms):.1f} ms")
    print(f"other computer GetInformation: n={len(other_ms)} failed={other_failed} "
          f"p50={percentile(other_ms, 0.5):.1f} ms p99={percentile(other_ms, 0.99):.1f} "
          f"ms max={max(other_ms):.1f} ms")
    answered = local_failed == 0 and other_failed == 0
    ok = answered and percentile(local_ms, 0.99) <= 100 and max(other_ms) <= 1000
    print("goal met" if ok else "goal missed")
    if args.answered_only:
        return 0 if answered else 1
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
