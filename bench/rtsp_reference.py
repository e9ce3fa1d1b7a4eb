#!/usr/bin/python3
"""Reference RTSP server for bench/rtsp_compare.sh: GStreamer's RTSP server
library serving one H.264 stream (an MP4 holding the same elementary stream
that rtsp_bench serves) at real-time pace, one shared pipeline for all
clients, RTP over the RTSP connection like the camera's TCP sessions.

rtsp_reference.py PORT FILE.mp4
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    port, path = sys.argv[1], sys.argv[2]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( filesrc location=%s ! qtdemux ! h264parse config-interval=-1 ! "
                       "rtph264pay name=pay0 pt=96 mtu=1458 )" % path)
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/stream0", factory)
    server.attach(None)
    print("serving", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
