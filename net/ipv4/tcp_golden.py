#!/usr/bin/env python3
"""Checks the segments of a scripted TCP connection byte for byte.

Runs the host test TcpPeer.GoldenSegmentsOfAScriptedConnection, which
writes the IPv4 datagrams the socket sent (10.0.0.1:40000, initial
sequence 1000000, timestamps 1000) to the peer (10.0.0.2:5000, initial
sequence 4999, timestamps 5000 on): the SYN, the ACK of the SYN-ACK,
12 bytes of data, the ACK of the peer's 6 bytes, the FIN and the ACK of
the peer's FIN. The expected datagrams are built here with struct (the
headers, the options in the order the option writer lays them out, the
checksums over the pseudo-header) and compared with what was sent.

Usage: tcp_golden.py <tcp_peer_test binary> <scratch file>
"""

import os
import socket
import struct
import subprocess
import sys

HOST = socket.inet_aton("10.0.0.1")
PEER = socket.inet_aton("10.0.0.2")
SPORT, DPORT = 40000, 5000
ISN, PEER_ISN = 1000000, 4999
TS, PEER_TS = 1000, 5000
MSS = 1460  # 1500 - 20 - 20 on the 1500-byte test device
# The SYN offers the initial receive window (the 128 KB buffer's 64 KB window in whole
# segments, unscaled) and the shift for the receive buffer; the peer offers no window
# scaling, so the window stays unscaled and its right edge where the SYN put it (the window
# threshold starts at that window; the 6 unread bytes and the FIN do not move it).
SYN_WINDOW, WSCALE = 65536 // MSS * MSS, 2
RIGHT_EDGE = PEER_ISN + 1 + SYN_WINDOW
NOP, MSS_KIND, WS_KIND, SACK_PERM, TIMESTAMP = 1, 2, 3, 4, 8
FIN, SYN, PSH, ACK = 0x01, 0x02, 0x08, 0x10


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def timestamps(val, ecr):
    return struct.pack("!BBII", TIMESTAMP, 10, val, ecr)


def tcp(seq, ack, flags, window, options=b"", payload=b""):
    assert len(options) % 4 == 0
    doff = (20 + len(options)) // 4
    head = struct.pack("!HHIIBBHHH", SPORT, DPORT, seq, ack, doff << 4, flags, window, 0, 0)
    segment = head + options + payload
    pseudo = HOST + PEER + struct.pack("!BBH", 0, 6, len(segment))
    check = checksum(pseudo + segment)
    return segment[:16] + struct.pack("!H", check) + segment[18:]


def ipv4(ident, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, 64, 6, 0,
                         HOST, PEER)
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def expected(first_id):
    ts_ack = lambda ecr: bytes([NOP, NOP]) + timestamps(TS, ecr)
    syn_options = (struct.pack("!BBH", MSS_KIND, 4, MSS) + bytes([SACK_PERM, 2]) +
                   timestamps(TS, 0) + bytes([NOP, WS_KIND, 3, WSCALE]))
    data = b"golden bytes"
    def acking(seq, ack, flags, ecr, payload=b""):
        return tcp(seq, ack, flags, RIGHT_EDGE - ack, ts_ack(ecr), payload)

    segments = [
        tcp(ISN, 0, SYN, SYN_WINDOW, syn_options),
        acking(ISN + 1, PEER_ISN + 1, ACK, PEER_TS),
        acking(ISN + 1, PEER_ISN + 1, PSH | ACK, PEER_TS, data),
        acking(ISN + 1 + len(data), PEER_ISN + 7, ACK, PEER_TS + 1),
        acking(ISN + 1 + len(data), PEER_ISN + 7, FIN | ACK, PEER_TS + 1),
        acking(ISN + 2 + len(data), PEER_ISN + 8, ACK, PEER_TS + 2),
    ]
    return [ipv4((first_id + i) & 0xFFFF, s) for i, s in enumerate(segments)]


def main():
    binary, out = sys.argv[1], sys.argv[2]
    env = dict(os.environ, TCP_GOLDEN_OUT=out)
    run = subprocess.run([binary, "--gtest_filter=TcpPeer.GoldenSegmentsOfAScriptedConnection"],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if run.returncode:
        print(run.stdout)
        print("tcp_golden: the host test failed")
        return 1
    with open(out) as f:
        lines = f.read().split()
    os.unlink(out)
    assert lines[0] == "first_id"
    sent = [bytes.fromhex(h) for h in lines[2:]]
    want = expected(int(lines[1]))
    failed = 0
    if len(sent) != len(want):
        print("tcp_golden: %d segments sent, %d expected" % (len(sent), len(want)))
        failed += 1
    for i, (got, exp) in enumerate(zip(sent, want)):
        if got != exp:
            print("tcp_golden: segment %d differs\n  sent     %s\n  expected %s" %
                  (i, got.hex(), exp.hex()))
            failed += 1
    print("tcp_golden: %d segments, %d differ" % (len(want), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
