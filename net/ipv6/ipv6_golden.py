#!/usr/bin/env python3
"""Writes the IPv6 addresses and packets the packet-path tests feed the
kernel, as a C++ header: addresses in network order and complete IPv6
packets (no link-layer header), built with the socket and struct modules
so that their layout comes from outside the kernel's code."""

import socket
import struct
import sys


def addr(text):
    return socket.inet_pton(socket.AF_INET6, text)


LO = addr("::1")
PEER = addr("2001:db8::2")
UDP = 17


def packet(src, dst, nexthdr, body, hop_limit=64, plen=None, version=6, tclass=0):
    length = len(body) if plen is None else plen
    first = version << 28 | tclass << 20
    return struct.pack("!IHBB16s16s", first, length, nexthdr, hop_limit, src, dst) + body


def options_header(nexthdr, options):
    """A hop-by-hop or destination-options header around option bytes (padded by the caller
    to 6 modulo 8)."""
    assert (len(options) + 2) % 8 == 0, len(options)
    return struct.pack("!BB", nexthdr, (len(options) + 2) // 8 - 1) + options


def padn(total):
    """A PadN option of total bytes (2 or more)."""
    return struct.pack("!BB", 1, total - 2) + bytes(total - 2)


def udp(payload=bytes(range(8))):
    return struct.pack("!HHHH", 1000, 2000, 8 + len(payload), 0) + payload


def routing_header(nexthdr, rtype, segs_left, data):
    assert (len(data) + 4) % 8 == 0
    return struct.pack("!BBBB", nexthdr, (len(data) + 4) // 8 - 1, rtype, segs_left) + data


def srh(nexthdr, segs_left, segments):
    data = struct.pack("!BBH", len(segments) - 1, 0, 0) + b"".join(segments)
    return routing_header(nexthdr, 4, segs_left, data)


def rpl(nexthdr, segs_left, cmpri, cmpre, tails):
    """An RPL source-routing header whose address bytes (already compressed) are tails."""
    pad = (8 - len(tails) % 8) % 8
    hdrlen = (len(tails) + pad) // 8
    return struct.pack("!BBBBBBH", nexthdr, hdrlen, 3, segs_left, cmpri << 4 | cmpre, pad << 4,
                       0) + tails + bytes(pad)


def fragment(nexthdr, offset, more, ident, data):
    return struct.pack("!BBHI", nexthdr, 0, offset | (1 if more else 0), ident) + data


def dest_chain(count, last):
    """count destination-options headers (each one PadN of 6) and then last."""
    body = last
    for i in range(count):
        body = options_header(60 if i else UDP, padn(6)) + body
    return body


FRAG_DATA = bytes((i * 7) & 0xFF for i in range(32))  # the datagram's payload (UDP bytes)
BIG_UDP = udp(bytes((i * 13) & 0xFF for i in range(3000)))
LL_PEER = addr("fe80::2")
LL_HOST = addr("fe80::1")

ADDRESSES = {
    "any": "::",
    "loopback": "::1",
    "link_local": "fe80::1",
    "all_nodes": "ff02::1",
    "node_local_mc": "ff01::1",
    "global_mc": "ff0e::1",
    "mapped": "::ffff:1.2.3.4",
    "compat": "::192.0.2.1",
    "documentation": "2001:db8::1",
    "unique_local": "fd00::1",
    "site_local": "fec0::1",
}

PACKETS = {
    "udp_lo": packet(LO, LO, UDP, udp()),
    "bad_version": packet(LO, LO, UDP, udp(), version=4),
    "truncated": packet(LO, LO, UDP, udp(), plen=100),
    # Payload length 0 without a jumbo option: the packet is its header alone.
    "plen0_trailing": packet(LO, LO, UDP, udp(), plen=0),
    "node_local_mc": packet(PEER, addr("ff01::1"), UDP, udp()),
    "scope0_mc": packet(PEER, addr("ff00::1"), UDP, udp()),
    "lo_source_on_eth": packet(LO, addr("2001:db8::1"), UDP, udp()),
    "mc_source": packet(addr("ff02::1"), LO, UDP, udp()),
    "mapped_source": packet(addr("::ffff:127.0.0.1"), LO, UDP, udp()),
    "nexthdr_253": packet(LO, LO, 253, bytes(8)),
    "hbh_nexthdr_253": packet(LO, LO, 0, options_header(253, padn(6)) + bytes(8)),
    "dest_12": packet(LO, LO, 60, dest_chain(12, udp())),
    "dest_13": packet(LO, LO, 60, dest_chain(13, udp())),
    "hbh_dest_12": packet(LO, LO, 0, options_header(60, padn(6)) + dest_chain(12, udp())),
    # Options.
    "hbh_pad1_14": packet(LO, LO, 0, struct.pack("!BB", UDP, 1) + bytes(14) + udp()),
    "hbh_padn_6": packet(LO, LO, 0, options_header(UDP, padn(6)) + udp()),
    "hbh_padn_data": packet(LO, LO, 0, options_header(UDP, bytes([1, 4, 0, 0, 9, 0])) + udp()),
    "hbh_unknown_80_mc": packet(PEER, addr("ff02::1"), 0,
                                options_header(UDP, bytes([0x80, 4, 0, 0, 0, 0])) + udp()),
    "hbh_unknown_c0_mc": packet(PEER, addr("ff02::1"), 0,
                                options_header(UDP, bytes([0xC0, 4, 0, 0, 0, 0])) + udp()),
    "hbh_unknown_c0": packet(LO, LO, 0, options_header(UDP, bytes([0xC0, 4, 0, 0, 0, 0])) + udp()),
    "hbh_unknown_00": packet(LO, LO, 0, options_header(UDP, bytes([0x3e, 4, 0, 0, 0, 0])) + udp()),
    "dest_unknown_00": packet(LO, LO, 60, options_header(UDP, bytes([0x3e, 4, 0, 0, 0, 0])) + udp()),
    # Payload length 0 after a hop-by-hop header without a jumbo option.
    "plen0_hbh_no_jumbo": packet(LO, LO, 0, options_header(UDP, padn(6)) + udp(), plen=0),
    "hbh_router_alert": packet(LO, LO, 0,
                               options_header(UDP, bytes([5, 2, 0, 7]) + padn(2)) + udp()),
    # Jumbo payload option at offset 2: a length of 1000, and a good one with a non-zero
    # payload length.
    "jumbo_small": packet(LO, LO, 0, options_header(UDP, bytes([0xC2, 4]) + struct.pack("!I", 1000))
                          + udp(), plen=0),
    "jumbo_with_plen": packet(LO, LO, 0, options_header(UDP, bytes([0xC2, 4]) +
                                                         struct.pack("!I", 70000)) + udp()),
    # Routing headers.
    "rh0_left_1": packet(LO, LO, 43, routing_header(UDP, 0, 1, bytes(4) + PEER) + udp()),
    "rh0_left_0": packet(LO, LO, 43, routing_header(UDP, 0, 0, bytes(4) + PEER) + udp()),
    "srh_hop_1": packet(LO, LO, 43, srh(UDP, 1, [LO, LO]) + udp(), hop_limit=1),
    "srh_hop_2": packet(LO, LO, 43, srh(UDP, 1, [LO, LO]) + udp(), hop_limit=2),
    "srh_left_too_big": packet(LO, LO, 43, srh(UDP, 3, [LO, LO]) + udp()),
    # RPL headers naming ::1 twice, compressed to one byte each or carried whole; a multicast
    # next address; more segments left than addresses.
    "rpl_hop_2": packet(LO, LO, 43, rpl(UDP, 1, 15, 15, b"\x01\x01") + udp(), hop_limit=2),
    "rpl_hop_1": packet(LO, LO, 43, rpl(UDP, 1, 15, 15, b"\x01\x01") + udp(), hop_limit=1),
    "rpl_full": packet(LO, LO, 43, rpl(UDP, 1, 0, 0, LO + LO) + udp(), hop_limit=2),
    "rpl_left_too_big": packet(LO, LO, 43, rpl(UDP, 2, 15, 15, b"\x01\x01") + udp()),
    "rpl_mc_next": packet(LO, LO, 43, rpl(UDP, 1, 15, 0, b"\x01" + addr("ff02::1")) + udp()),
    # Fragments of one 32-byte UDP datagram (identification 7).
    "frag_atomic": packet(LO, LO, 44, fragment(UDP, 0, False, 7, FRAG_DATA)),
    "frag_first_16": packet(LO, LO, 44, fragment(UDP, 0, True, 7, FRAG_DATA[:16])),
    "frag_last_16": packet(LO, LO, 44, fragment(UDP, 16, False, 7, FRAG_DATA[16:])),
    "frag_overlap_8": packet(LO, LO, 44, fragment(UDP, 8, True, 7, FRAG_DATA[8:24])),
    "frag_first_12": packet(LO, LO, 44, fragment(UDP, 0, True, 7, FRAG_DATA[:12])),
    # A first fragment that ends inside the TCP header.
    "frag_short_tcp": packet(LO, LO, 44, fragment(6, 0, True, 9, bytes(8))),
    # An atomic fragment whose payload is another fragment header (nested).
    "frag_nested": packet(LO, LO, 44, fragment(44, 0, False, 7,
                                                fragment(UDP, 0, True, 8, FRAG_DATA[:16]))),
    # Fragments to a link-local and to a global destination (identifications 11 and 12).
    "frag_ll_first": packet(PEER, addr("fe80::1"), 44, fragment(UDP, 0, True, 11, FRAG_DATA[:16])),
    "frag_ll_last": packet(PEER, addr("fe80::1"), 44, fragment(UDP, 16, False, 11, FRAG_DATA[16:])),
    "frag_global_first": packet(PEER, addr("2001:db8::1"), 44,
                                fragment(UDP, 0, True, 12, FRAG_DATA[:16])),
    "frag_global_last": packet(PEER, addr("2001:db8::1"), 44,
                               fragment(UDP, 16, False, 12, FRAG_DATA[16:])),
    # A UDP-encapsulated payload: protocol 254 carries an 8-byte header, then UDP.
    "encapsulated": packet(LO, LO, 254, bytes(8) + udp()),
    # A fragment header after a hop-by-hop header: the unfragmentable part is 48 bytes.
    "frag_hbh_first": packet(LO, LO, 0, options_header(44, padn(6)) +
                             fragment(UDP, 0, True, 8, FRAG_DATA[:16])),
    "frag_hbh_last": packet(LO, LO, 0, options_header(44, padn(6)) +
                            fragment(UDP, 16, False, 8, FRAG_DATA[16:])),
    # Output: a 3000-byte UDP payload, and the three fragments a 1500-byte MTU cuts it into
    # (1448, 1448 and 112 bytes at 0, 181 and 362 units; identification 0 stands for the
    # random one).
    "udp_3000": packet(PEER, LL_PEER, UDP, BIG_UDP),
    "udp_3000_frag0": packet(PEER, LL_PEER, 44, fragment(UDP, 0, True, 0, BIG_UDP[:1448])),
    "udp_3000_frag1": packet(PEER, LL_PEER, 44,
                             fragment(UDP, 181 * 8, True, 0, BIG_UDP[1448:2896])),
    "udp_3000_frag2": packet(PEER, LL_PEER, 44, fragment(UDP, 362 * 8, False, 0,
                                                         BIG_UDP[2896:])),
    # Offending packets for the error sender: from the link-local peer to this host.
    "err_udp": packet(LL_PEER, LL_HOST, UDP, udp()),
    "err_icmp_error": packet(LL_PEER, LL_HOST, 58, struct.pack("!BBHI", 1, 4, 0, 0) + bytes(48)),
    "err_icmp_error_behind_dest": packet(LL_PEER, LL_HOST, 60, options_header(58, padn(6)) +
                                         struct.pack("!BBHI", 3, 0, 0, 0) + bytes(48)),
    "err_icmp_echo": packet(LL_PEER, LL_HOST, 58, struct.pack("!BBHHH", 128, 0, 0, 1, 1)),
    "err_from_any": packet(addr("::"), LL_HOST, UDP, udp()),
    "err_from_multicast": packet(addr("ff02::1"), LL_HOST, UDP, udp()),
    "err_to_multicast": packet(LL_PEER, addr("ff02::1"), UDP, udp()),
    # A destination-options header whose option at byte 42 is of type 0x80 (or 0x00 at 50).
    "err_to_multicast_opt": packet(LL_PEER, addr("ff02::1"), 60, options_header(
        UDP, struct.pack("!BB", 0x80, 0) + struct.pack("!BB", 0x00, 0) + padn(10)) + udp()),
    "err_big": packet(LL_PEER, LL_HOST, UDP, udp(bytes(1992))),
}


def main():
    out = sys.stdout
    out.write("/* Generated by ipv6_golden.py: IPv6 test addresses and packets. */\n")
    out.write("#pragma once\n\n")
    for name, text in ADDRESSES.items():
        body = ", ".join("0x%02x" % b for b in addr(text))
        out.write("constexpr unsigned char golden_addr_%s[16] = {%s};\n" % (name, body))
    for name, data in PACKETS.items():
        body = ", ".join("0x%02x" % b for b in data)
        out.write("constexpr unsigned char golden_%s[] = {%s};\n" % (name, body))
    body = ", ".join("0x%02x" % b for b in FRAG_DATA)
    out.write("constexpr unsigned char golden_frag_data[] = {%s};\n" % body)


if __name__ == "__main__":
    main()
