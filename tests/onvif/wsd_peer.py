#!/usr/bin/env python3
"""WS-Discovery from the LAN, two uses:
  wsd_peer.py listen DIR     joins 239.255.255.250:3702 and writes every
                             datagram into DIR as a numbered file (0001.xml, ...)
  wsd_peer.py probe TYPES SECONDS
                             sends one Probe for TYPES ("" for none) to the
                             group and prints, one a line, the kind of every
                             answer sent back to it ("ProbeMatches XADDRS" or
                             "Hello") up to the first ProbeMatches, waiting
                             at most SECONDS
"""
import os
import re
import socket
import struct
import sys
import time
import uuid

GROUP, PORT = '239.255.255.250', 3702


def listen(folder):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('', PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack('4s4s', socket.inet_aton(GROUP), socket.inet_aton('192.0.2.1')))
    os.makedirs(folder, exist_ok=True)
    n = 0
    # Written ready only once bound and joined.
    open(os.path.join(folder, 'ready'), 'w').close()
    while True:
        data, _ = s.recvfrom(65536)
        n += 1
        tmp = os.path.join(folder, '.%04d' % n)
        with open(tmp, 'wb') as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, os.path.join(folder, '%04d.xml' % n))


def probe(types, seconds):
    types_xml = '<d:Types>%s</d:Types>' % types if types else ''
    msg = ('<?xml version="1.0" encoding="UTF-8"?>'
           '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
           'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
           'xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
           'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
           '<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
           '<a:MessageID>uuid:%s</a:MessageID>'
           '<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>'
           '</s:Header><s:Body><d:Probe>%s</d:Probe></s:Body></s:Envelope>') % (uuid.uuid4(), types_xml)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.bind(('192.0.2.1', 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    s.sendto(msg.encode(), (GROUP, PORT))
    end = time.time() + seconds
    while True:
        left = end - time.time()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            break
        text = data.decode('utf-8', 'replace')
        if '<d:ProbeMatches>' in text:
            xaddrs = re.search(r'<d:XAddrs>([^<]*)</d:XAddrs>', text)
            print('ProbeMatches', xaddrs.group(1) if xaddrs else '-', flush=True)
            # Anything sent to the prober before the ProbeMatches has come.
            break
        elif '<d:Hello>' in text:
            print('Hello', flush=True)
        else:
            print('other', flush=True)


if __name__ == '__main__':
    if sys.argv[1] == 'listen':
        listen(sys.argv[2])
    else:
        probe(sys.argv[2], float(sys.argv[3]))
