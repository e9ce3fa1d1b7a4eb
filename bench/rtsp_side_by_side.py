#!/usr/bin/env python3
"""Server CPU of camd's RTSP fan-out next to the GStreamer RTSP server, in one
interleaved run with ffmpeg viewers in another network namespace.

    bench/rtsp_side_by_side.py [--reps N] [--cmd LABEL=COMMAND ...]

By default it compares build/bin/rtsp_bench --serve with the harness's
reference server (gst-live) at TCP 1, 5, 10 and UDP 10 viewers. Give --cmd
more than once (e.g. an older build) to measure several camd builds in the
same run. For each repetition and point the servers run back to back, their
order rotating, so that the load of a shared machine hits all of them alike.

It drives the bench harness (BENCH_HARNESS, default ../shared/bench-harness
beside the repository; its README says what it needs); RB_SRV_NS and
RB_CLI_NS name other namespaces where the default ones are in use. The first run sets up
the two namespaces, builds the reference server and makes the clip under
BENCH_WORK (default /tmp/rtspbench). Needs root.

Prints the harness's table, then per point the median CPU-s/s of each server
and its ratio to the reference, and the cost of each added TCP viewer (the
slope from 1 to 10 viewers) with its ratio.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
import types

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.environ.get("BENCH_HARNESS", os.path.join(os.path.dirname(REPO), "shared", "bench-harness"))
WORK = os.environ.setdefault("BENCH_WORK", "/tmp/rtspbench")


def setup():
    """Namespaces, reference server and clip, each only when missing."""
    have_ns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    names = (os.environ.get("RB_SRV_NS", "rb-srv"), os.environ.get("RB_CLI_NS", "rb-cli"))
    ready = all(os.path.exists(os.path.join(WORK, p)) for p in ("clip.h264", "bin/gst-ref-server"))
    if not ready:
        subprocess.run([os.path.join(HARNESS, "run-all.sh"), "setup"], check=True)
    elif any(n not in have_ns for n in names):
        subprocess.run([os.path.join(HARNESS, "netns.sh"), "down"], check=True)
        subprocess.run([os.path.join(HARNESS, "netns.sh"), "up"], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", default="tcp:1,tcp:5,tcp:10,udp:10")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--window", type=float, default=30.0)
    ap.add_argument("--warmup", type=float, default=5.0)
    ap.add_argument("--reference", default="gst-live")
    ap.add_argument("--cmd", action="append", default=[], metavar="LABEL=COMMAND",
                    help="a camd server to measure (default: camd=build/bin/rtsp_bench --serve 8554 CLIP); "
                         "CLIP in the command stands for the harness's clip")
    ap.add_argument("--path", default="/stream0", help="the URL path of the camd servers")
    o = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("rtsp_side_by_side: needs root (network namespaces)")
    if not os.path.isdir(HARNESS):
        sys.exit("rtsp_side_by_side: no bench harness at %s (set BENCH_HARNESS)" % HARNESS)
    sys.path.insert(0, HARNESS)
    import rtspbench as rb

    setup()
    # rtsp_bench reads the whole clip before it listens: slow on a loaded machine.
    wait_port = rb.wait_port
    rb.wait_port = lambda ns, port, timeout=10.0: wait_port(ns, port, max(timeout, 60.0))
    clip = os.path.join(WORK, "clip.h264")
    cmds = o.cmd or ["camd=%s --serve 8554 CLIP" % os.path.join(REPO, "build", "bin", "rtsp_bench")]
    logdir = os.path.join(WORK, "logs")
    os.makedirs(os.path.join(WORK, "results"), exist_ok=True)
    os.makedirs(logdir, exist_ok=True)
    perf = rb.perf_ok()

    def server(kind, label, path, cmd=None):
        return types.SimpleNamespace(server=kind, label=label, path=path, server_cmd=cmd, work=WORK, clip=clip,
                                     window=o.window, warmup=o.warmup, perf=perf,
                                     out=os.path.join(WORK, "results", label + ".jsonl"))

    servers = [server(o.reference, o.reference, "/stream")]
    for c in cmds:
        label, _, cmd = c.partition("=")
        servers.append(server("custom", label, o.path, cmd.replace("CLIP", clip)))
    points = [(p.split(":")[0], int(p.split(":")[1])) for p in o.points.split(",")]

    rows = []
    loads = []
    for rep in range(1, o.reps + 1):
        for n, (transport, viewers) in enumerate(points):
            shift = (rep + n) % len(servers)
            for s in servers[shift:] + servers[:shift]:
                t = time.time()
                try:
                    r = rb.run_one(s, transport, viewers, rep, logdir)
                except Exception as e:  # a failed run is reported, the others go on
                    r = {"server": s.label, "transport": transport, "viewers": viewers, "rep": rep, "error": str(e)}
                r["loadavg1"] = os.getloadavg()[0]
                loads.append(r["loadavg1"])
                rows.append(r)
                print("%-10s %-4s v=%-2d rep=%d cpu=%s viewer=%s Mbit/s fps_min=%s missed=%s load=%.1f (%.0fs)" % (
                    s.label, transport, viewers, rep,
                    "%.4f" % r["cpu_s_per_s"] if "cpu_s_per_s" in r else r.get("error"),
                    "%.2f" % r.get("viewer_mbps_mean", 0), "%.1f" % r.get("viewer_fps_min", 0),
                    r.get("rtp_missed_packets", "-"), r["loadavg1"], time.time() - t), flush=True)
                time.sleep(0.5)
    print()
    rb.summarize(rows)

    def median_cpu(label, transport, viewers):
        v = [r["cpu_s_per_s"] for r in rows
             if (r["server"], r["transport"], r["viewers"]) == (label, transport, viewers) and "cpu_s_per_s" in r]
        return statistics.median(v) if v else None

    ref = servers[0].label
    others = [s.label for s in servers[1:]]
    print()
    print("| viewers | %s |" % " | ".join([ref] + ["%s | ratio" % x for x in others]))
    print("|---|---|" + "---|---|" * len(others))

    def row(name, value_of):
        base = value_of(ref)
        cells = ["%.4f" % base if base is not None else "-"]
        for x in others:
            v = value_of(x)
            cells.append("%.4f" % v if v is not None else "-")
            cells.append("%.2f" % (v / base) if v is not None and base else "-")
        print("| %s | %s |" % (name, " | ".join(cells)))

    for transport, viewers in points:
        row("%s %d" % (transport.upper(), viewers), lambda label: median_cpu(label, transport, viewers))

    def slope(label):
        a, b = median_cpu(label, "tcp", 1), median_cpu(label, "tcp", 10)
        return (b - a) / 9 if a is not None and b is not None else None

    row("each added TCP viewer", slope)
    if loads:
        print("\nload average (1 min) during the run: %.1f..%.1f on %d CPUs" % (min(loads), max(loads), os.cpu_count()))


if __name__ == "__main__":
    main()
