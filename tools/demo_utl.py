#!/usr/bin/env python3
"""Small calls into the Orvalline client library for tools/demo.sh.

Usage: demo_utl.py LIBRARY COMMAND [ARGS...]
  wait-server | wait-agent           wait (up to 30 s) until the pipe answers
  append-update PATH                 register an update program at the server
  put-apsys NAME VERKEY VERVALUE PROGKEY PROGVALUE
                                     register an application system with the agent
  update-list NAME                   the server's modules of an application system
  server-view                        the server's workstations and their versions
The machine root is the one ORVALLINE_ROOT names. Texts are CP932 on the wire.
"""
import ctypes
import sys
import time


class ClientListElement(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", ctypes.c_char * 32), ("reserved", ctypes.c_uint8 * 8)]


class ApsysVersionRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", ctypes.c_char * 64), ("versionHigh", ctypes.c_uint32),
                ("versionLow", ctypes.c_uint32), ("notation", ctypes.c_uint8),
                ("division", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 2)]


class UpdateModuleRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("fileName", ctypes.c_char * 260),
                ("applicableVersionHigh", ctypes.c_uint32),
                ("applicableVersionLow", ctypes.c_uint32),
                ("updatedVersionHigh", ctypes.c_uint32),
                ("updatedVersionLow", ctypes.c_uint32), ("notation", ctypes.c_uint8),
                ("division", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 2)]


def version(high, low):
    return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"


def fail(utl, code):
    message = ctypes.create_string_buffer(256)
    utl.ZUNQ_GetLastErrorMessage(message)
    print(f"error {code}: {message.value.decode('cp932', 'replace')}", file=sys.stderr)
    return 1


def array(utl, function, *arguments, element):
    count = ctypes.c_int32()
    items = ctypes.POINTER(element)()
    code = function(*arguments, ctypes.byref(count), ctypes.byref(items))
    if code != 0:
        return code, []
    values = [items[i] for i in range(count.value)]
    copies = [element.from_buffer_copy(value) for value in values]
    ctypes.CDLL(None).free(ctypes.cast(items, ctypes.c_void_p))
    return 0, copies


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    utl = ctypes.CDLL(sys.argv[1])
    command, args = sys.argv[2], [a.encode("cp932") for a in sys.argv[3:]]
    for name in ("ZUNQ_ServerIsRunning", "ZUNQ_LocalIsRunning"):
        getattr(utl, name).restype = ctypes.c_int32
    if command in ("wait-server", "wait-agent"):
        probe = utl.ZUNQ_ServerIsRunning if command == "wait-server" else utl.ZUNQ_LocalIsRunning
        deadline = time.monotonic() + 30
        while not probe():
            if time.monotonic() > deadline:
                print(f"{command}: no answer within 30 s", file=sys.stderr)
                return 1
            time.sleep(0.1)
        return 0
    if command == "append-update" and len(args) == 1:
        code = utl.ZUNQ_ServerAppendUpdate(ctypes.c_char_p(args[0]), ctypes.c_uint32(1))
        return fail(utl, code) if code else 0
    if command == "put-apsys" and len(args) == 5:
        code = utl.ZUNQ_LocalPutApsysRegistryKey(
            ctypes.c_char_p(args[0]), ctypes.c_uint32(0), ctypes.c_uint8(3), ctypes.c_uint8(4),
            *(ctypes.c_char_p(a) for a in args[1:]))
        return fail(utl, code) if code else 0
    if command == "update-list" and len(args) == 1:
        code, modules = array(utl, utl.ZUNQ_ServerGetApsysUpdateList, ctypes.c_char_p(args[0]),
                              element=UpdateModuleRecord)
        if code:
            return fail(utl, code)
        for m in modules:
            print(f"  {m.fileName.decode('cp932')}: "
                  f"{version(m.applicableVersionHigh, m.applicableVersionLow)} -> "
                  f"{version(m.updatedVersionHigh, m.updatedVersionLow)}")
        return 0
    if command == "server-view" and not args:
        code, clients = array(utl, utl.ZUNQ_ServerGetClientList, element=ClientListElement)
        if code:
            return fail(utl, code)
        for client in clients:
            print(f"  workstation {client.name.decode('cp932')}")
            code, systems = array(utl, utl.ZUNQ_ServerGetClientApsysList,
                                  ctypes.c_char_p(client.name), element=ApsysVersionRecord)
            if code:
                return fail(utl, code)
            for s in systems:
                print(f"    {s.name.decode('cp932')} {version(s.versionHigh, s.versionLow)}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
