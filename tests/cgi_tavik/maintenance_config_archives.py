#!/usr/bin/python3
"""Writes export files for the import tests into the directory argv[1]:
refuse_*.bin must be refused by the import of a device of model "100",
accept_*.bin imported. tarfile stores any member type under any name, which
GNU tar would not write."""
import hashlib
import io
import os
import sys
import tarfile

out = sys.argv[1]
SYSTEM = ("tmp/nvram.system", "f", b"device.name=evil\n", "")


def tar_bytes(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:bz2") as t:
        for name, kind, data, link in members:
            info = tarfile.TarInfo(name)
            info.type = {"f": tarfile.REGTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE,
                         "c": tarfile.CHRTYPE, "d": tarfile.DIRTYPE}[kind]
            info.linkname = link
            info.size = len(data) if kind == "f" else 0
            t.addfile(info, io.BytesIO(data) if kind == "f" else None)
    return buf.getvalue()


def line(data, path="/tmp/updateam.bin"):
    return (hashlib.sha256(data).hexdigest() + "  " + path + "\n").encode()


def export(inner_members, model=b"MODEL_TYPE=100", checksum=None, alter=False):
    inner = tar_bytes(inner_members)
    fsize = line(inner) if checksum is None else checksum(inner)
    if alter:
        inner = inner[:-1] + bytes([inner[-1] ^ 1])
    return tar_bytes([("tmp/updateam.bin", "f", inner, ""), ("tmp/fsize.t", "f", fsize, ""),
                      ("tmp/model_type.t", "f", model, "")])


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


model = ("tmp/model_type.t", "f", b"MODEL_TYPE=100", "")
write("refuse_other_model.bin", export([SYSTEM], model=b"MODEL_TYPE=101"))
write("refuse_longer_model.bin", export([SYSTEM], model=b"MODEL_TYPE=1000"))
write("refuse_altered_inner.bin", export([SYSTEM], alter=True))
write("refuse_checksum_of_other_file.bin", export([SYSTEM], checksum=lambda d: line(d, "/tmp/other.bin")))
write("refuse_second_checksum_line.bin", export([SYSTEM], checksum=lambda d: line(d) + line(b"")))
write("refuse_inner_symlink.bin", export([SYSTEM, ("tmp/nvram.network", "l", b"", "/etc/shadow")]))
write("refuse_inner_hardlink.bin", export([SYSTEM, ("tmp/nvram.network", "h", b"", "tmp/nvram.system")]))
write("refuse_inner_device.bin", export([SYSTEM, ("tmp/nvram.af", "c", b"", "")]))
write("refuse_inner_dotdot.bin", export([SYSTEM, ("tmp/../../etc/x", "f", b"x", "")]))
write("refuse_inner_absolute.bin", export([SYSTEM, ("/etc/x", "f", b"x", "")]))
write("refuse_outer_symlink.bin", tar_bytes([("tmp/updateam.bin", "l", b"", "/etc/passwd"),
                                             ("tmp/fsize.t", "f", b"x", ""), model]))
write("refuse_outer_hardlink.bin", tar_bytes([model, ("tmp/updateam.bin", "f", b"x", ""),
                                              ("tmp/fsize.t", "h", b"", "tmp/model_type.t")]))
write("refuse_missing_member.bin", tar_bytes([("tmp/updateam.bin", "f", b"x", ""), ("tmp/fsize.t", "f", b"x", "")]))
write("refuse_no_archive.bin", b"not an archive")
# Only files directly below tmp/ are taken; the rest is passed over.
write("accept_only_tmp_files.bin", export([SYSTEM, ("etc/nvram.other", "f", b"x", ""),
                                          ("tmp/sub/nvram.deep", "f", b"x", ""), ("tmp/", "d", b"", ""),
                                          SYSTEM]))
