#!/usr/bin/env python3
"""Prints the workstations connected to the Orvalline server of this computer.

The machine root is the one ORVALLINE_ROOT names (the system layout without it).
Exit status: 0 listed (also when no workstation is connected), 1 the library or the
server failed, 2 bad arguments.
"""
import argparse
import ctypes
import os
import sys


class ClientListElement(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", ctypes.c_char * 32), ("reserved", ctypes.c_uint8 * 8)]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="example: ORVALLINE_ROOT=demo-machines/server "
        "python3 utl/list_clients.py build/debug/lib/libOrvallineUtl.so")
    parser.add_argument(
        "library", nargs="?", default="libOrvallineUtl.so",
        help="path of libOrvallineUtl.so (default: found by name through "
        "LD_LIBRARY_PATH and ld.so.cache)")
    return parser.parse_args(argv)


def load_library(path):
    """The client library, or None after a message naming what is missing."""
    if os.sep in path and not os.path.exists(path):
        print(f"list_clients: no client library at {path} "
              "(build it with ./orvalline.sh build, then pass build/debug/lib/"
              "libOrvallineUtl.so)", file=sys.stderr)
        return None
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        print(f"list_clients: cannot load the client library {path}: {error}",
              file=sys.stderr)
        return None


def check_machine_root():
    """False after a message when ORVALLINE_ROOT names no folder."""
    root = os.environ.get("ORVALLINE_ROOT", "")
    if root and not os.path.isdir(root):
        what = "is not a folder" if os.path.exists(root) else "does not exist"
        print(f"list_clients: machine root {root} (ORVALLINE_ROOT) {what}",
              file=sys.stderr)
        return False
    return True


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    if not check_machine_root():
        return 1
    utl = load_library(arguments.library)
    if utl is None:
        return 1
    libc = ctypes.CDLL(None)
    utl.ZUNQ_ServerGetClientList.restype = ctypes.c_uint32
    utl.ZUNQ_ServerGetClientList.argtypes = [
        ctypes.POINTER(ctypes.c_int32),
        ctypes.POINTER(ctypes.POINTER(ClientListElement)),
    ]
    utl.ZUNQ_GetLastErrorMessage.restype = ctypes.c_uint32
    utl.ZUNQ_GetLastErrorMessage.argtypes = [ctypes.c_char_p]
    libc.free.argtypes = [ctypes.c_void_p]

    count = ctypes.c_int32()
    clients = ctypes.POINTER(ClientListElement)()
    code = utl.ZUNQ_ServerGetClientList(ctypes.byref(count), ctypes.byref(clients))
    if code != 0:
        message = ctypes.create_string_buffer(256)
        utl.ZUNQ_GetLastErrorMessage(message)
        print(f"list_clients: error {code}: {message.value.decode('cp932', 'replace')}",
              file=sys.stderr)
        return 1
    try:
        if count.value == 0:
            print("no workstation is connected to the server")
        for i in range(count.value):
            print(clients[i].name.decode("cp932", "replace"))
    finally:
        if clients:
            libc.free(clients)  # the array is the caller's, from malloc
    return 0


if __name__ == "__main__":
    sys.exit(main())
