#!/usr/bin/env python3
"""Writes the app archives the archive reader's tests unpack, one per case,
into the folder named on the command line: small well-formed ones and
hostile ones, made with zipfile and then altered byte by byte where zipfile
will not write the fault itself."""

import io
import os
import struct
import sys
import warnings
import zipfile

APP = "Zorvik Lumbra.app/"
EXEC = APP + "Contents/MacOS/ZorvikLumbraApp"


def info(name, mode=0o100644, method=zipfile.ZIP_DEFLATED):
    item = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
    item.external_attr = mode << 16
    item.compress_type = method
    item.create_system = 3
    return item


def archive(entries, comment=b""):
    """entries: (name, bytes, mode, method) tuples in order."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode, method in entries:
            z.writestr(info(name, mode, method), data)
        z.comment = comment
    return bytearray(out.getvalue())


def base(extra=()):
    return [
        (APP, b"", 0o40755, zipfile.ZIP_STORED),
        (EXEC, b"\x7fELF" + b"app" * 3000, 0o100755, zipfile.ZIP_DEFLATED),
        (APP + "Contents/Info.plist", b"<plist/>\n", 0o100644, zipfile.ZIP_STORED),
    ] + list(extra)


def central(data, index):
    """Offset of the central-directory entry number `index`."""
    end = data.rfind(b"PK\x05\x06")
    at = struct.unpack_from("<I", data, end + 16)[0]
    for _ in range(index):
        n, e, c = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + n + e + c
    return at


def patch(data, index, offset, fmt, value):
    struct.pack_into(fmt, data, central(data, index) + offset, value)
    return data


class Unseekable:
    """A sink zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self):
        self.buffer = io.BytesIO()

    def write(self, chunk):
        return self.buffer.write(chunk)

    def flush(self):
        pass


def with_descriptors():
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as z:
        for name, data, mode, method in base():
            z.writestr(info(name, mode, method), data)
    return bytearray(sink.buffer.getvalue())


def cases():
    yield "good", archive(base())
    modes = archive(base([(APP + "setuid", b"s", 0o104755, zipfile.ZIP_STORED),
                          (APP + "zero", b"z", 0o100644, zipfile.ZIP_STORED),
                          (APP + "dos", b"d", 0o100644, zipfile.ZIP_STORED),
                          (APP + "writable", b"w", 0o100777, zipfile.ZIP_STORED)]))
    # zipfile never writes external attributes of 0, nor DOS ones alone.
    patch(modes, 4, 38, "<I", 0)
    patch(modes, 5, 38, "<I", 0x20)
    yield "modes", modes
    yield "empty-file", archive(base([(APP + "empty-stored", b"", 0o100644, zipfile.ZIP_STORED),
                                      (APP + "empty-deflated", b"", 0o100644, zipfile.ZIP_DEFLATED)]))
    yield "long-comment", archive(base(), comment=b"c" * 65535)
    yield "descriptor", with_descriptors()
    yield "dotdot", archive(base([(APP + "../escape", b"x", 0o100644, zipfile.ZIP_STORED)]))
    yield "double-slash", archive(base([(APP + "Contents//x", b"x", 0o100644, zipfile.ZIP_STORED)]))
    yield "backslash", archive(base([(APP + "Contents\\x", b"x", 0o100644, zipfile.ZIP_STORED)]))
    yield "leading-slash", archive(base([("/" + APP + "x", b"x", 0o100644, zipfile.ZIP_STORED)]))
    yield "other-top", archive(base([("Other.app/x", b"x", 0o100644, zipfile.ZIP_STORED)]))
    yield "symlink", archive(base([(APP + "link", b"/etc/passwd", 0o120777, zipfile.ZIP_STORED)]))
    yield "folders-only", archive([(APP, b"", 0o40755, zipfile.ZIP_STORED),
                                   (APP + "Contents/", b"", 0o40755, zipfile.ZIP_STORED)])
    yield "duplicate", archive(base([(EXEC, b"again", 0o100755, zipfile.ZIP_STORED)]))
    yield "long-piece", archive(base([(APP + "p" * 300 + "/x", b"x", 0o100644, zipfile.ZIP_STORED)]))
    yield "file-over-file", archive(base([(EXEC + "/inner", b"x", 0o100644, zipfile.ZIP_STORED)]))
    # Entry 1 is the deflated executable; entry 2 the stored Info.plist.
    yield "bomb", patch(archive(base()), 1, 24, "<I", 100)
    yield "inflates-short", patch(archive(base()), 1, 24, "<I", 9005)
    yield "over-256-mib", patch(archive(base()), 1, 24, "<I", 268435457)
    yield "stored-size", patch(archive(base()), 2, 24, "<I", 10)
    yield "bad-crc", patch(archive(base()), 2, 16, "<I", 0x12345678)
    yield "zip64", patch(archive(base()), 2, 20, "<I", 0xFFFFFFFF)
    yield "encrypted", patch(archive(base()), 2, 8, "<H", 1)
    yield "method", patch(archive(base()), 2, 10, "<H", 12)
    yield "no-entries", archive([])
    many = [(APP + "f%04d" % i, b"", 0o100644, zipfile.ZIP_STORED) for i in range(4097)]
    yield "entries-4097", archive(many)
    yield "entries-4096", archive(many[:4096])
    yield "trailing-byte", archive(base()) + b"\0"
    far = archive(base(), comment=b"c" * 65535)
    yield "end-too-far", far + b"\0"


def main():
    warnings.simplefilter("ignore")
    folder = sys.argv[1]
    for name, data in cases():
        with open(os.path.join(folder, name + ".zip"), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
