#!/usr/bin/env python3
"""Writes the BOOTP/DHCP replies the autoconfiguration tests feed the
kernel, as a C++ header: each a complete IPv4 datagram from the server
10.0.0.1 to 255.255.255.255, UDP port 67 to 68, built with the socket and
struct modules so that the layout comes from outside the kernel's code."""

import socket
import struct
import sys

from ipv4_golden import checksum

XID = 0x1234ABCD
COOKIE = bytes([99, 130, 83, 99])


def option(code, data):
    return bytes([code, len(data)]) + data


HWADDR = bytes([2, 0, 0, 0, 0, 1])


def reply(yiaddr, options=b"", xid=XID, giaddr="0.0.0.0", udp_short=0, pad=0, msgtype=5,
          chaddr=HWADDR):
    """udp_short: bytes the UDP length leaves out of the vendor area (the datagram still
    carries them); msgtype: the DHCP message type option first (None: a plain BOOTP reply)."""
    bootp = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, xid, 0, 0,
                        socket.inet_aton("0.0.0.0"), socket.inet_aton(yiaddr),
                        socket.inet_aton("10.0.0.1"), socket.inet_aton(giaddr),
                        chaddr + bytes(10), bytes(64), bytes(128))
    if msgtype is not None:
        options = option(53, bytes([msgtype])) + options
    vendor = COOKIE + options + bytes([255]) + bytes(pad)
    udp_len = 8 + len(bootp) + len(vendor) - udp_short
    udp = struct.pack("!HHHH", 67, 68, udp_len, 0)
    total = 20 + 8 + len(bootp) + len(vendor)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0, 64, 17, 0,
                         socket.inet_aton("10.0.0.1"), socket.inet_aton("255.255.255.255"))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp + bootp + vendor


def emit(name, data):
    body = ", ".join("0x%02x" % b for b in data)
    print("constexpr unsigned char %s[] = {%s};" % (name, body))


def main():
    print("// Made by dhcp_golden.py: BOOTP/DHCP replies for the autoconfiguration tests.")
    print("#pragma once")
    print("constexpr unsigned DHCP_GOLDEN_XID = 0x%08x;" % XID)
    mask = option(1, socket.inet_aton("255.255.255.0"))
    emit("dhcp_good", reply("10.0.0.5", mask + option(3, socket.inet_aton("10.0.0.254"))
                            + option(6, socket.inet_aton("10.0.0.53"))
                            + option(26, struct.pack("!H", 1400))))
    emit("dhcp_other_xid", reply("10.0.0.5", mask, xid=XID + 1))
    emit("dhcp_class_d", reply("224.0.0.9"))
    emit("dhcp_offnet_gateway", reply("10.0.0.5", mask + option(3, socket.inet_aton("10.9.9.9"))))
    # The name-server option lies past the UDP end (inside the datagram): not applied.
    ns = option(6, socket.inet_aton("10.0.0.99"))
    emit("dhcp_option_past_udp", reply("10.0.0.5", mask + ns, udp_short=len(ns) + 8, pad=8))
    emit("dhcp_mtu_20", reply("10.0.0.5", mask + option(26, struct.pack("!H", 20))))
    # An offer naming its server (10.0.0.7, not the header's 10.0.0.1), an acknowledgement for
    # another hardware address, and a plain BOOTP reply without a message type.
    emit("dhcp_offer", reply("10.0.0.5", option(54, socket.inet_aton("10.0.0.7")) + mask,
                             msgtype=2))
    emit("dhcp_ack_other_hw", reply("10.0.0.5", mask, chaddr=bytes([2, 0, 0, 0, 0, 2])))
    emit("dhcp_bootp_plain", reply("10.0.0.6", mask, msgtype=None))
    return 0


if __name__ == "__main__":
    sys.exit(main())
