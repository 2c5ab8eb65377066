#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target under fuzz/corpus/NAME/.

The seeds are small well-formed inputs (and a few near misses) from which the
fuzzer starts; the replay tests feed them to the targets in every build. Run
it again after changing a format; it rewrites the seed files it owns
(seed-*) and leaves any other file alone.
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# ---- frame: the transfer's command frames (big-endian cmd, seq, len) ----

CMD = dict(NXO_VER=0x2258, CLR_BKP=0x2259, SYNCSIZE=0x2260, STOP=0x2261, COUNT=0x2262,
           TEST_CONNECT=0x2263, SSL=0x2264, VERSION=0x2265, TOKEN=0x2266, LOCK=0x2267,
           NAME=0x2268, SEND=0x2269, UPDATE=0x226a, END=0x226b)


def frame(cmd, seq, payload=b"", length=None):
    return struct.pack(">III", CMD[cmd], seq, len(payload) if length is None else length) + payload


def fixed(text):
    return text.encode() + b"\0" * (1024 - len(text))


def frame_seeds():
    session = (frame("VERSION", 1, b"65286") + frame("SSL", 2, b"4353") +
               frame("TOKEN", 3, fixed("0123456789abcdef0123456789abcdef")) +
               frame("LOCK", 4, fixed("share/vm@GMT+08-2024.01.01-00.00.00")) +
               frame("NAME", 5, fixed("snap-1")) + frame("SYNCSIZE", 6) +
               frame("COUNT", 355) + frame("SEND", 7, b"btrfs-stream\0\1\0\0\0") +
               frame("SEND", 8, bytes(range(256))) +
               frame("UPDATE", 9, b"comment=nightly\nsize=1024\nno-equals\n=empty-key\n") +
               frame("END", 10))
    write("frame", "session", session)
    write("frame", "version-forms", frame("VERSION", 1, b"0xFF06") + frame("VERSION", 2, b" 0177 ") +
          frame("VERSION", 3, b"-1") + frame("SSL", 4, b"4352x"))
    write("frame", "too-long", frame("SEND", 1, b"", length=65537) + b"\0" * 16)
    write("frame", "cut-short", frame("NAME", 1, fixed("snap"))[:500])
    write("frame", "unknown-and-empty", frame("NXO_VER", 0) + struct.pack(">III", 0x225a, 1, 0) +
          frame("STOP", 2) + frame("CLR_BKP", 3, b"@clear_subvol"))


# ---- export_file: the export file's records (little-endian, packed) ----

def rec(kind, data, meta=b"", ignore=0):
    return struct.pack("<IIIQ", kind, ignore, len(meta), len(data)) + meta + data


def string(kind, text):
    raw = text.encode() if isinstance(text, str) else text
    return rec(kind, struct.pack("<I", len(raw)) + raw)


(CLONE_SOURCE, NAME, SNAPSHOT, PARENT, META_SECTION_FILE, KEY_VALUE_PAIR, KEY, VALUE,
 BTRFS_STREAM, MAGIC, SNAPSHOT_HEADER, RUUID, BTRFS_STREAM_DATA, SNAPSHOT_MANAGE, VERSION,
 DATA_INTEGRITY) = range(16)
RUUID_TEXT = "0e9d1c22-2b6f-4e4c-9f59-7d3c1b2a9e10"


def header(name):
    return rec(SNAPSHOT_HEADER, string(NAME, name) + string(RUUID, RUUID_TEXT))


def snapshot(name, parent=None, meta=False):
    body = string(MAGIC, "88602552018140387") + header(name)
    if parent:
        body += rec(PARENT, header(parent))
    if meta:
        pair = rec(KEY_VALUE_PAIR, string(KEY, "comment") + string(VALUE, "nightly"))
        body += rec(META_SECTION_FILE, string(NAME, "snapshots.meta") + string(KEY, name) + pair)
    body += rec(BTRFS_STREAM, rec(BTRFS_STREAM_DATA, b"btrfs-stream\0\1\0\0\0"))
    return rec(SNAPSHOT, body)


def version_meta(major=1, minor=0):
    return b"ulvo.share.export".ljust(20, b"\0") + struct.pack("<ii", major, minor)


def wrap(manage_body, vmeta=None):
    version = rec(VERSION, rec(SNAPSHOT_MANAGE, manage_body), vmeta or version_meta())
    digest = hashlib.md5(version).hexdigest().encode() + b"\0"
    return rec(DATA_INTEGRITY, version, digest)


def export_seeds():
    write("export_file", "one-snapshot", wrap(snapshot("s1")))
    chain = rec(CLONE_SOURCE, header("clone-a")) + snapshot("s1", meta=True) + snapshot("s2", "s1")
    write("export_file", "chain", wrap(chain))
    write("export_file", "version-only", wrap(snapshot("s1"))[20 + 33:])
    write("export_file", "manage-only", rec(SNAPSHOT_MANAGE, snapshot("s1")))
    write("export_file", "truncated", wrap(snapshot("s1"))[:-7])
    write("export_file", "ignored-record", wrap(rec(99, b"future", ignore=1) + snapshot("s1")))
    write("export_file", "minor-version", wrap(snapshot("s1"), version_meta(1, 3)))


# ---- send_stream: btrfs send streams, after a flag byte (1: fix checksums) ----

def crc32c(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc


(SUBVOL, SNAPSHOT_CMD, MKFILE, MKDIR, MKNOD, MKFIFO, MKSOCK, SYMLINK, RENAME, LINK, UNLINK, RMDIR,
 SET_XATTR, REMOVE_XATTR, WRITE, CLONE, TRUNCATE, CHMOD, CHOWN, UTIMES, END) = range(1, 22)
A_UUID, A_CTRANSID, A_INO, A_SIZE, A_MODE = 1, 2, 3, 4, 5
A_PATH, A_PATH_TO, A_PATH_LINK, A_FILE_OFFSET, A_DATA = 15, 16, 17, 18, 19


def attr(kind, value):
    if isinstance(value, str):
        value = value.encode()
    return struct.pack("<HH", kind, len(value)) + value


def u64(v):
    return struct.pack("<Q", v)


def command(cmd, *attrs, trailing=None):
    body = b"".join(attr(k, v) for k, v in attrs)
    if trailing is not None:
        body += struct.pack("<H", A_DATA) + trailing
    head = struct.pack("<IHI", len(body), cmd, 0)
    crc = crc32c(head + body)
    return struct.pack("<IHI", len(body), cmd, crc) + body


def stream_header(version):
    return b"btrfs-stream\0" + struct.pack("<I", version)


def file_commands(version):
    data = b"hello, world\n" * 8
    write_cmd = (command(WRITE, (A_PATH, "o258-7-0"), (A_FILE_OFFSET, u64(0)), trailing=data)
                 if version >= 2 else
                 command(WRITE, (A_PATH, "o258-7-0"), (A_FILE_OFFSET, u64(0)), (A_DATA, data)))
    return (command(SUBVOL, (A_PATH, "snap"), (A_UUID, bytes(range(16))), (A_CTRANSID, u64(7))) +
            command(MKDIR, (A_PATH, "o257-7-0"), (A_INO, u64(257))) +
            command(RENAME, (A_PATH, "o257-7-0"), (A_PATH_TO, "dir")) +
            command(MKFILE, (A_PATH, "o258-7-0"), (A_INO, u64(258))) + write_cmd +
            command(RENAME, (A_PATH, "o258-7-0"), (A_PATH_TO, "dir/file")) +
            command(LINK, (A_PATH, "dir/hard"), (A_PATH_LINK, "dir/file")) +
            command(SYMLINK, (A_PATH, "o259-7-0"), (A_INO, u64(259)), (A_PATH_LINK, "../outside")) +
            command(RENAME, (A_PATH, "o259-7-0"), (A_PATH_TO, "dir/link")) +
            command(UNLINK, (A_PATH, "dir/hard")) +
            command(CHMOD, (A_PATH, "dir/file"), (A_MODE, u64(0o644))) +
            command(TRUNCATE, (A_PATH, "dir/file"), (A_SIZE, u64(50))) +
            command(UTIMES, (A_PATH, "dir"), (20, bytes(12)), (21, bytes(12)), (22, bytes(12))) +
            command(RMDIR, (A_PATH, "dir")))


def send_stream_seeds():
    v1 = stream_header(1) + file_commands(1) + command(END)
    v2 = stream_header(2) + file_commands(2) + command(END)
    write("send_stream", "v1", b"\0" + v1)
    write("send_stream", "v2", b"\0" + v2)
    write("send_stream", "two-streams", b"\0" + v1 + stream_header(1) +
          command(SNAPSHOT_CMD, (A_PATH, "next"), (A_UUID, bytes(16)), (A_CTRANSID, u64(8)),
                  (20, bytes(16)), (21, u64(7))) + command(END))
    bad_crc = bytearray(v1)
    bad_crc[17 + 6] ^= 1
    write("send_stream", "bad-checksum-fixed", b"\1" + bytes(bad_crc))
    write("send_stream", "bad-checksum", b"\0" + bytes(bad_crc))
    write("send_stream", "cut-short", b"\1" + v1[:100])


# ---- request: JSON bodies, form text, framed worker messages ----

def request_seeds():
    write("request", "json-body",
          b'{"api":"ULVO.QXC.Guest","version":1,"method":"resize_vdisk","_sid":"abc",'
          b'"params":{"guest_id":"0e9d1c22","size":21474836480,"force":true,'
          b'"disks":[{"id":1},{"id":2}],"passwd":"secret","opts":{"a":null}}}')
    write("request", "form-body",
          b"api=ULVO.API.Auth&version=3&method=login&account=admin&passwd=12345678901234"
          b"&otp_code=%20007&session=true&list=%5B1%2C2%5D&obj=%7B%22k%22%3A%22v%22%7D&empty=&=x&a=1&a=2")
    write("request", "deep-json", b"[" * 200 + b"]" * 200)
    write("request", "numbers", b'{"i":-9223372036854775808,"u":18446744073709551615,'
          b'"d":1e400,"f":-0.0,"s":"\\u00e9\\ud83d\\ude00","big":123456789012345678901234567890}')
    msg = (b'{"api":"ULVO.Fuzz","version":1,"method":"get","params":{"x":"1"},'
           b'"user":"admin","is_admin":true,"env":{"REMOTE_ADDR":"127.0.0.1"},"upload":false}')
    write("request", "worker-message", struct.pack("<I", len(msg)) + msg + struct.pack("<I", 2) + b"{}")
    write("request", "worker-message-too-long", struct.pack("<I", 0x7fffffff) + b"{}")


if __name__ == "__main__":
    frame_seeds()
    export_seeds()
    send_stream_seeds()
    request_seeds()
