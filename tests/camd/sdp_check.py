#!/usr/bin/python3
"""Checks the SDP of a live stream against the stream itself.

sdp_check.py URL USER PASSWORD CODEC STREAMFILE
  CODEC h264, h265 or mjpeg; STREAMFILE the Annex-B (or JPEG) data the
  stream is made of. The parameter sets the SDP carries must decode to
  exactly the distinct sets found in the stream (H.264: SPS and PPS, with
  profile-level-id equal to SPS bytes 1 to 3; H.265: VPS, SPS and PPS);
  an MJPEG track carries none. Exit 0 when all holds, 1 otherwise (the
  reasons and the SDP on stderr).
"""
import base64
import sys

from rtsp_client import Client

# Parameter-set NAL types and the width of the NAL header.
KINDS = {
    "h264": ({7: "sps", 8: "pps"}, lambda b: b & 0x1F),
    "h265": ({32: "vps", 33: "sps", 34: "pps"}, lambda b: (b >> 1) & 0x3F),
}


def nal_units(data):
    """The NAL units of an Annex-B stream, start codes and trailing zeros cut."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    for k, at in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        yield data[at:end].rstrip(b"\x00")


def fmtp(sdp, payload):
    """The fmtp parameters of a payload type as a dict."""
    for line in sdp.splitlines():
        if line.startswith("a=fmtp:%d " % payload):
            out = {}
            for part in line.split(" ", 1)[1].split(";"):
                if "=" in part:
                    k, v = part.strip().split("=", 1)
                    out[k] = v
            return out
    return None


def main():
    url, user, password, codec, path = sys.argv[1:6]
    c = Client(url, user, password)
    reply = c.request("DESCRIBE", extra="Accept: application/sdp\r\n")
    sdp = c.body.decode(errors="replace")
    errors = []
    if "200 OK" not in reply:
        errors.append("DESCRIBE refused: " + reply.split("\r\n")[0])
    elif codec == "mjpeg":
        if "a=rtpmap:26 JPEG/90000" not in sdp:
            errors.append("no JPEG track")
        if "sprop" in sdp:
            errors.append("parameter sets on a JPEG track")
    else:
        names, nal_type = KINDS[codec]
        want = {}
        for unit in nal_units(open(path, "rb").read()):
            name = names.get(nal_type(unit[0])) if unit else None
            if name:
                want.setdefault(name, set()).add(unit)
        if sorted(want) != sorted(names.values()) or any(len(v) != 1 for v in want.values()):
            errors.append("the stream's own sets are not one of each: %s" % {k: len(v) for k, v in want.items()})
        want = {k: next(iter(v)) for k, v in want.items()}
        if codec == "h264":
            p = fmtp(sdp, 99) or {}
            sets = p.get("sprop-parameter-sets", "").split(",")
            got = {}
            for s in sets:
                try:
                    unit = base64.b64decode(s, validate=True)
                except ValueError:
                    unit = b""
                name = names.get(nal_type(unit[0])) if unit else None
                if not name or name in got:
                    errors.append("sprop-parameter-sets entry %r is no SPS or PPS, or repeats one" % s)
                else:
                    got[name] = unit
            sps = want.get("sps", b"")
            if len(sps) < 4 or p.get("profile-level-id", "").upper() != sps[1:4].hex().upper():
                errors.append("profile-level-id %r, SPS bytes 1 to 3 are %s" % (p.get("profile-level-id"),
                                                                                 sps[1:4].hex().upper()))
        else:
            p = fmtp(sdp, 96) or {}
            got = {}
            for name in names.values():
                try:
                    got[name] = base64.b64decode(p.get("sprop-" + name, ""), validate=True)
                except ValueError:
                    got[name] = b""
        for name in names.values():
            if got.get(name) != want.get(name):
                errors.append("%s: SDP %s, stream %s" % (name, (got.get(name) or b"").hex(),
                                                          (want.get(name) or b"").hex()))
    if errors:
        print("sdp_check %s: %s\n--- SDP:\n%s" % (codec, "; ".join(errors), sdp), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
