#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are requests, replies and files as the programs send and write them: the
request heads and bodies of the server and agent catalogues, replies of each list and
information request, settings files, UpdateList.ini and UpdateInfo.ini as the agent,
updater and server write them, LMHOSTS lines and a registry hive that orvalline-reg
wrote (pass its program with --reg).

    tools/make_fuzz_seeds.py [--reg build/debug/bin/orvalline-reg]
"""
import argparse
import os
import struct
import subprocess
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def sjis(text):
    return text.encode("cp932")


def field(text, width):
    data = sjis(text) if isinstance(text, str) else text
    assert len(data) < width
    return data + b"\0" * (width - len(data))


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def request_head(code, client="WS1", stamp="2026/01/02 03:04:05"):
    return u32(code) + field(client, 32) + field(stamp, 24) + u32(1767312245, 1)


def local_head(code, pid=4242):
    return u32(code, pid, 1)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def server_requests():
    t = "server_request_fuzz"
    write(t, "connect_unique", request_head(2124))
    write(t, "connect", request_head(2002))
    write(t, "disconnect", request_head(2003))
    version = field("PALVEX", 64) + u32(0x00030003, 0)
    write(t, "check_update", request_head(2004) + version)
    write(t, "notify_versions", request_head(2010) + u32(2) +
          field("PALVEX", 64) + u32(0x00030003, 0, 0x0304) +
          field("\u6e2c\u5b9a", 64) + u32(1, 2, 0x0304))
    write(t, "check_connection", request_head(2011))
    write(t, "information", request_head(2101))
    write(t, "apsys_list", request_head(2112))
    write(t, "apsys_update_list", request_head(2113) + field("PALVEX", 64))
    append = (field("PALVEX", 64) + u32(0x00030002, 0, 0x00030003, 0) + b"\x03\x04" +
              field("/tmp/incoming/palvex-3.3.exe", 260) + b"\0\0" + u32(1))
    write(t, "append_update", request_head(2114) + append)
    write(t, "remove_update", request_head(2115) + field("PALVEX", 64) +
          field("palvex-3.3.exe", 260))
    write(t, "begin_download", request_head(2116) + version)
    write(t, "client_list", request_head(2117))
    write(t, "client_apsys_list", request_head(2118) + field("WS1", 32))
    write(t, "client_list_page", request_head(2119) + u32(3, 0, 2))
    write(t, "pipe_name_mode", request_head(2122) + u32(1) + field("192.168.0.10", 32))
    write(t, "terminate", request_head(2001))
    write(t, "japanese_client", request_head(2124, client="\u8a2d\u8a08\u5ba4"))


def local_requests():
    t = "local_request_fuzz"
    write(t, "start_ap", local_head(1002) + field("PALVEX", 64))
    write(t, "end_ap", local_head(1003))
    write(t, "change_server", local_head(1109) + field("SRV1", 32))
    put = (field("KRN-DSX", 64) + u32(0) + b"\x03\x04" +
           field("SOFTWARE\\Krn", 260) + field("Version", 260) +
           field("SOFTWARE\\Krn", 260) + field("Program", 260) + b"\0\0")
    write(t, "put_registry_key", local_head(1110) + put)
    write(t, "disconnect", local_head(1112))
    write(t, "notify_versions", local_head(1113))
    write(t, "exec_application", local_head(1114) + field("/usr/bin/true", 260) +
          field("", 260) + field("-v", 780))
    write(t, "end_update", local_head(1115) + field("PALVEX", 64))
    write(t, "sync", local_head(1116))
    write(t, "information", local_head(1120))
    write(t, "terminate", local_head(1001))


def library_replies():
    t = "library_reply_fuzz"
    ok = u32(0, 0)
    # First byte: the export; second: 0 = payload behind a valid header.
    write(t, "server_information", b"\x00\x00" + ok + u32(0x00030001, 0x00000002) +
          b"\0" * 80)
    write(t, "local_information", b"\x01\x00" + ok + u32(0x00020001, 3) +
          field("WS1", 32))
    write(t, "apsys_list", b"\x02\x00" + ok + u32(2) + field("PALVEX", 64) +
          field("\u6e2c\u5b9a", 64))
    module = field("palvex-3.3.exe", 260) + u32(0x00030002, 0, 0x00030003, 0) + \
        b"\x03\x04\0\0"
    write(t, "apsys_update_list", b"\x03\x00" + ok + u32(1) + module)
    write(t, "client_list", b"\x04\x00" + ok + u32(2) + field("WS1", 32) +
          field("WS1 2", 32))
    # A last page: total, more, resume key (two words), count, names.
    write(t, "client_list_page", b"\x04\x00" + ok + u32(2, 0, 7, 0, 2) +
          field("WS1", 32) + field("WS1 2", 32))
    write(t, "client_apsys_list", b"\x05\x00" + ok + u32(1) + field("PALVEX", 64) +
          u32(0x00030003, 0) + b"\x03\x04\0\0")
    write(t, "start_ap_update", b"\x06\x00" + u32(7002, 0))
    write(t, "remove_refused", b"\x07\x00" + u32(7004, 0))
    write(t, "common_information", b"\x08\x00" + ok + u32(1, 2) + b"\0" * 80)
    write(t, "sync_failed", b"\x09\x00" + u32(2006, 53))
    write(t, "raw_bad_magic", b"\x04\x01" + b"ZUNX" + u32(8, 0, 0) + ok)


def settings_files():
    t = "settings_fuzz"
    write(t, "settings_ini", b"\x00" + b"SERVERNAME=SRV1\nDOWNLOADFINISHED=0\n")
    write(t, "settings_ini_japanese", b"\x00" + sjis("SERVERNAME=\u8a2d\u8a08\u30b5\u30fc\u30d0\nDOWNLOADFINISHED=1\n"))
    apsys = ("$START$\nNAME=PALVEX\nISMONITOR=0\nNOTATION=3\nDIVISION=4\n"
             "VERREGKEY=SOFTWARE\\Palvex\nVERREGVAL=Version\nEXEREGKEY=SOFTWARE\\Palvex\n"
             "EXEREGVAL=Program\nDLFINISH=0\n$END$\n"
             "$START$\nNAME=Orvalline\u7ba1\u7406\u30c4\u30fc\u30eb\nISMONITOR=1\nNOTATION=3\n"
             "DIVISION=4\nVERREGKEY=\nVERREGVAL=\nEXEREGKEY=\nEXEREGVAL=\nDLFINISH=0\n$END$\n")
    write(t, "appsysinfo_ini", b"\x01" + sjis(apsys))
    update_list = ("/data/Update/PALVEX//palvex-3.3.exe\t196610-0\t196611-0\t196610-0\n"
                   "/data/Update/PALVEX//palvex-3.4.exe\t196611-0\t196612-0\t196610-0\n")
    write(t, "update_list_ini", b"\x02" + update_list.encode())


def update_info():
    t = "update_info_fuzz"
    text = ("[APSYS]\r\nCOUNT=2\r\n[APSYS1]\r\nNAME=PALVEX\r\nDIR=PALVEX\r\nUPDATECOUNT=2\r\n"
            "[APSYS1_UPDATE1]\r\nFILE=palvex-3.3.exe\r\nTGTVERMS=196610\r\nTGTVERLS=0\r\n"
            "AFTVERMS=196611\r\nAFTVERLS=0\r\nVERNOTATION=3\r\nVERDIVISION=4\r\n"
            "[APSYS1_UPDATE2]\r\nFILE=palvex-3.4.exe\r\nTGTVERMS=196611\r\nTGTVERLS=0\r\n"
            "AFTVERMS=196612\r\nAFTVERLS=0\r\nVERNOTATION=3\r\nVERDIVISION=4\r\n"
            "[APSYS2]\r\nNAME=KRN\r\nDIR=KRN\r\nUPDATECOUNT=1\r\n"
            "[APSYS2_UPDATE1]\r\nFILE=k.exe\r\nTGTVERMS=0\r\nTGTVERLS=0\r\n"
            "AFTVERMS=1\r\nAFTVERLS=0\r\nVERNOTATION=1\r\nVERDIVISION=2\r\n")
    write(t, "update_info_ini", text.encode())


def machine_files(reg):
    t = "machine_files_fuzz"
    write(t, "lmhosts", b"\x01" + b"# computers of the office\n127.0.0.2   SRV1\n"
          b"127.0.0.3\tWS1  # workstation\n10.0.0.5 " + sjis("\u8a2d\u8a08\u5ba4") + b"\n")
    if not reg:
        return
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ORVALLINE_ROOT=root)
        for key, value, kind, data in [
                ("HKLM\\SOFTWARE\\Tarsel-Brouck\\OrvallineServer", "DataDir", "REG_SZ", "/srv/orvalline/"),
                ("HKLM\\SOFTWARE\\Tarsel-Brouck\\OrvallineServer", "DebugMode", "REG_DWORD", "1"),
                ("HKLM\\SOFTWARE\\Tarsel-Brouck\\OrvallineLocal", "Version", "REG_SZ", "2.1.0.3"),
                ("HKLM\\SOFTWARE\\Tarsel-Brouck\\PipeNetwork", "Port", "REG_DWORD", "19445"),
                ("HKLM\\SOFTWARE\\Demo\\PALVEX", "Version", "REG_SZ", "3.2.0.0")]:
            subprocess.run([reg, "add", key, "/v", value, "/t", kind, "/d", data, "/f"],
                           env=env, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(root, "registry", "hklm.reg"), "rb") as f:
            write(t, "hive", b"\x00" + f.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reg", help="orvalline-reg program, for the hive seed")
    args = parser.parse_args()
    server_requests()
    local_requests()
    library_replies()
    settings_files()
    update_info()
    machine_files(args.reg)


if __name__ == "__main__":
    main()
