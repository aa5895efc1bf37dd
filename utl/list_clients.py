#!/usr/bin/env python3
"""Prints the workstations connected to the Orvalline server of this computer.

Usage: list_clients.py [path of libOrvallineUtl.so]
Without a path the library is found by name (LD_LIBRARY_PATH, ld.so.cache).
"""
import ctypes
import sys


class ClientListElement(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", ctypes.c_char * 32), ("reserved", ctypes.c_uint8 * 8)]


def main():
    utl = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libOrvallineUtl.so")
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
        print(f"error {code}: {message.value.decode('cp932')}", file=sys.stderr)
        return 1
    try:
        for i in range(count.value):
            print(clients[i].name.decode("cp932"))
    finally:
        libc.free(clients)  # the array is the caller's, from malloc
    return 0


if __name__ == "__main__":
    sys.exit(main())
