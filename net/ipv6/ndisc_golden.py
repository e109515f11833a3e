#!/usr/bin/env python3
"""Writes the Ethernet frames the Neighbour Discovery sending tests expect,
as a C++ header, built with the socket and struct modules so that their
layout and checksums come from outside the kernel's code."""

import socket
import struct
import sys


def addr(text):
    return socket.inet_pton(socket.AF_INET6, text)


OWN_MAC = bytes([0x00, 0x11, 0x22, 0x33, 0x44, 0x55])
PEER_MAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x99])
TARGET_MAC = bytes([0x02, 0x00, 0x00, 0x00, 0x00, 0x02])
NONCE = bytes([1, 2, 3, 4, 5, 6])


def checksum(src, dst, msg):
    data = src + dst + struct.pack("!IxxxB", len(msg), 58) + msg
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp(src, dst, type_, body):
    msg = struct.pack("!BBH", type_, 0, 0) + body
    c = checksum(src, dst, msg)
    return msg[:2] + struct.pack("!H", c) + msg[4:]


def ipv6(src, dst, nexthdr, payload, hop_limit=255):
    return struct.pack("!IHBB16s16s", 6 << 28, len(payload), nexthdr, hop_limit, src, dst) + payload


def ether(dst, src, body):
    return dst + src + struct.pack("!H", 0x86DD) + body


def lladdr_option(type_, mac):
    return struct.pack("!BB", type_, 1) + mac


def mc_mac(group):
    return bytes([0x33, 0x33]) + group[12:]


def solicited_node(a):
    return addr("ff02::1:ff00:0")[:13] + a[13:]


UNSPEC = addr("::")
TENTATIVE = addr("2001:db8::1")
LINK_LOCAL = addr("fe80::211:22ff:fe33:4455")
PEER = addr("2001:db8::99")
NEIGHBOUR = addr("2001:db8::7")
REDIR_TARGET = addr("fe80::2")
REDIR_DEST = addr("2001:db8::5")


def frames():
    out = {}
    # The duplicate-address probe: from ::, to the solicited-node group, a nonce, no SLLAO.
    group = solicited_node(TENTATIVE)
    body = struct.pack("!I16s", 0, TENTATIVE) + struct.pack("!BB", 14, 1) + NONCE
    out["probe"] = ether(mc_mac(group), OWN_MAC,
                         ipv6(UNSPEC, group, 58, icmp(UNSPEC, group, 135, body)))
    # Resolution: unicast to the known address, then multicast, both with SLLAO.
    body = struct.pack("!I16s", 0, NEIGHBOUR) + lladdr_option(1, OWN_MAC)
    out["ns_unicast"] = ether(PEER_MAC, OWN_MAC,
                              ipv6(LINK_LOCAL, NEIGHBOUR, 58,
                                   icmp(LINK_LOCAL, NEIGHBOUR, 135, body)))
    group = solicited_node(NEIGHBOUR)
    out["ns_multicast"] = ether(mc_mac(group), OWN_MAC,
                                ipv6(LINK_LOCAL, group, 58, icmp(LINK_LOCAL, group, 135, body)))
    # An unsolicited advertisement: override, target option.
    all_nodes = addr("ff02::1")
    body = struct.pack("!I16s", 0x20000000, LINK_LOCAL) + lladdr_option(2, OWN_MAC)
    out["na"] = ether(mc_mac(all_nodes), OWN_MAC,
                      ipv6(LINK_LOCAL, all_nodes, 58, icmp(LINK_LOCAL, all_nodes, 136, body)))
    # A router solicitation with SLLAO.
    all_routers = addr("ff02::2")
    body = struct.pack("!I", 0) + lladdr_option(1, OWN_MAC)
    out["rs"] = ether(mc_mac(all_routers), OWN_MAC,
                      ipv6(LINK_LOCAL, all_routers, 58, icmp(LINK_LOCAL, all_routers, 133, body)))
    # A 1500-byte forwarded packet and the Redirect about it, cut at 1192 bytes of option.
    payload = bytes(i & 0xFF for i in range(1460))
    forwarded = ipv6(PEER, REDIR_DEST, 59, payload, hop_limit=63)
    out["forwarded"] = forwarded
    rd = min(1200 - 8, len(forwarded) + 8) & ~7
    body = (struct.pack("!I16s16s", 0, REDIR_TARGET, REDIR_DEST) + lladdr_option(2, TARGET_MAC)
            + struct.pack("!BB6x", 4, rd // 8) + forwarded[:rd - 8])
    out["redirect"] = ether(PEER_MAC, OWN_MAC,
                            ipv6(LINK_LOCAL, PEER, 58, icmp(LINK_LOCAL, PEER, 137, body)))
    received(out)
    forwarding(out)
    redirects(out)
    mld(out)
    return out


ROUTER = addr("fe80::1")
GLOBAL_OWN = addr("2001:db8::1")


def ra_body(lifetime, options=b""):
    # Hop limit 64, no flags, the lifetime, reachable and retransmit times 0.
    return struct.pack("!BBHII", 64, 0, lifetime, 0, 0) + options


def received(out):
    # Frames this host receives, each from PEER_MAC.
    own_solicited = solicited_node(GLOBAL_OWN)
    # A solicitation for the own global address from a neighbour, hop limit 254 and 255.
    body = struct.pack("!I16s", 0, GLOBAL_OWN) + lladdr_option(1, PEER_MAC)
    msg = icmp(PEER, GLOBAL_OWN, 135, body)
    out["rx_ns_254"] = ether(OWN_MAC, PEER_MAC, ipv6(PEER, GLOBAL_OWN, 58, msg, hop_limit=254))
    out["rx_ns_255"] = ether(OWN_MAC, PEER_MAC, ipv6(PEER, GLOBAL_OWN, 58, msg))
    # The answer: solicited (override only for a multicast solicitation), from and about
    # the address, no option (the solicitation was unicast).
    body = struct.pack("!I16s", 0x40000000, GLOBAL_OWN)
    out["tx_na_answer"] = ether(PEER_MAC, OWN_MAC,
                                ipv6(GLOBAL_OWN, PEER, 58, icmp(GLOBAL_OWN, PEER, 136, body)))
    # A duplicate-address probe for the own (tentative) address with the golden nonce.
    body = struct.pack("!I16s", 0, GLOBAL_OWN) + struct.pack("!BB", 14, 1) + NONCE
    out["rx_probe"] = ether(mc_mac(own_solicited), PEER_MAC,
                            ipv6(UNSPEC, own_solicited, 58,
                                 icmp(UNSPEC, own_solicited, 135, body)))
    body = struct.pack("!I16s", 0, GLOBAL_OWN) + struct.pack("!BB", 14, 1) + bytes([9] * 6)
    out["rx_probe_other"] = ether(mc_mac(own_solicited), PEER_MAC,
                                  ipv6(UNSPEC, own_solicited, 58,
                                       icmp(UNSPEC, own_solicited, 135, body)))
    # An unsolicited advertisement of NEIGHBOUR without the override bit, another address.
    all_nodes = addr("ff02::1")
    body = struct.pack("!I16s", 0, NEIGHBOUR) + lladdr_option(2, TARGET_MAC)
    out["rx_na_weak"] = ether(mc_mac(all_nodes), PEER_MAC,
                              ipv6(NEIGHBOUR, all_nodes, 58,
                                   icmp(NEIGHBOUR, all_nodes, 136, body)))
    # The router's solicited advertisement of itself with the router bit clear.
    body = struct.pack("!I16s", 0x60000000, ROUTER) + lladdr_option(2, PEER_MAC)
    out["rx_na_host"] = ether(OWN_MAC, PEER_MAC,
                              ipv6(ROUTER, LINK_LOCAL, 58, icmp(ROUTER, LINK_LOCAL, 136, body)))
    # Solicitations for a proxied address: multicast (held back), unicast (answered at once,
    # from the address selection picks, solicited, no option).
    proxied = addr("2001:db8::50")
    group = solicited_node(proxied)
    body = struct.pack("!I16s", 0, proxied) + lladdr_option(1, PEER_MAC)
    out["rx_ns_proxy_mc"] = ether(mc_mac(group), PEER_MAC,
                                  ipv6(PEER, group, 58, icmp(PEER, group, 135, body)))
    out["rx_ns_proxy_uc"] = ether(OWN_MAC, PEER_MAC,
                                  ipv6(PEER, proxied, 58, icmp(PEER, proxied, 135, body)))
    body = struct.pack("!I16s", 0x40000000, proxied)
    out["tx_na_proxy"] = ether(PEER_MAC, OWN_MAC,
                               ipv6(GLOBAL_OWN, PEER, 58, icmp(GLOBAL_OWN, PEER, 136, body)))
    # Router advertisements to all nodes: from the router (lifetime 1800, then 0, then
    # with an MTU option of 1200), and one from a global source.
    sllao = lladdr_option(1, PEER_MAC)
    for name, src, body in (
            ("rx_ra", ROUTER, ra_body(1800, sllao)),
            ("rx_ra_zero", ROUTER, ra_body(0, sllao)),
            ("rx_ra_mtu", ROUTER, ra_body(1800, sllao + struct.pack("!BBHI", 5, 1, 0, 1200))),
            ("rx_ra_global", PEER, ra_body(1800, sllao))):
        out[name] = ether(mc_mac(all_nodes), PEER_MAC,
                          ipv6(src, all_nodes, 58, icmp(src, all_nodes, 134, body)))


def forwarding(out):
    # Packets to forward (PEER to REDIR_DEST, both on the link), as they arrive, and the
    # ICMPv6 messages (without the IPv6 header) this host answers some with.
    payload = bytes(range(64))
    hop1 = ipv6(PEER, REDIR_DEST, 59, payload, hop_limit=1)
    out["rx_fw_hop1"] = ether(OWN_MAC, PEER_MAC, hop1)
    out["icmp_time_exceeded"] = icmp(GLOBAL_OWN, PEER, 3, struct.pack("!I", 0) + hop1)
    ok = ipv6(PEER, REDIR_DEST, 59, payload, hop_limit=64)
    out["rx_fw_ok"] = ether(OWN_MAC, PEER_MAC, ok)
    out["tx_fw_ok"] = ether(TARGET_MAC, OWN_MAC, ok[:7] + bytes([63]) + ok[8:])
    alert = struct.pack("!BBBBHBB", 59, 0, 5, 2, 0, 1, 0)
    out["rx_fw_alert"] = ether(OWN_MAC, PEER_MAC,
                               ipv6(PEER, REDIR_DEST, 0, alert + payload, hop_limit=64))
    out["rx_fw_unspec"] = ether(OWN_MAC, PEER_MAC,
                                ipv6(UNSPEC, REDIR_DEST, 59, payload, hop_limit=64))
    link_src = addr("fe80::99")
    out["rx_fw_linklocal"] = ether(OWN_MAC, PEER_MAC,
                                   ipv6(link_src, addr("2001:db8:5::1"), 59, payload,
                                        hop_limit=64))
    big = ipv6(PEER, REDIR_DEST, 59, bytes(i & 0xFF for i in range(1460)), hop_limit=64)
    out["rx_fw_big"] = ether(OWN_MAC, PEER_MAC, big)
    quoted = big[:1280 - 40 - 8]
    out["icmp_too_big"] = icmp(GLOBAL_OWN, PEER, 2, struct.pack("!I", 1280) + quoted)


def redirects(out):
    # Redirects from routers to this host, and a Packet Too Big about an echo request it sent.
    def redirect(name, src, target, dest, quoted=None):
        body = struct.pack("!I16s16s", 0, target, dest) + lladdr_option(2, TARGET_MAC)
        if quoted is not None:
            quoted += bytes(-len(quoted) % 8)
            body += struct.pack("!BB6x", 4, len(quoted) // 8 + 1) + quoted
        out[name] = ether(OWN_MAC, PEER_MAC,
                          ipv6(src, LINK_LOCAL, 58, icmp(src, LINK_LOCAL, 137, body)))

    def echo(dest):
        return ipv6(LINK_LOCAL, dest, 58,
                    icmp(LINK_LOCAL, dest, 128, struct.pack("!HH", 7, 1) + bytes(range(24))),
                    hop_limit=64)
    far = addr("2001:db8:5::7")
    redirect("rx_redirect", ROUTER, REDIR_TARGET, far, echo(far))
    onlink = addr("2001:db8:5::8")
    redirect("rx_redirect_onlink", ROUTER, onlink, onlink)
    redirect("rx_redirect_forwarding", ROUTER, REDIR_TARGET, addr("2001:db8:5::a"))
    redirect("rx_redirect_global", PEER, REDIR_TARGET, addr("2001:db8:5::b"))
    redirect("rx_redirect_stranger", addr("fe80::3"), REDIR_TARGET, addr("2001:db8:5::c"))
    redirect("rx_redirect_multicast", ROUTER, REDIR_TARGET, addr("ff0e::1"))
    big = addr("2001:db8:5::d")
    out["rx_too_big_echo"] = ether(OWN_MAC, PEER_MAC,
                                   ipv6(ROUTER, LINK_LOCAL, 58,
                                        icmp(ROUTER, LINK_LOCAL, 2,
                                             struct.pack("!I", 1280) + echo(big))))


HBH_ROUTER_ALERT = struct.pack("!BBBBHBB", 58, 0, 5, 2, 0, 1, 0)
MLD_ROUTERS = addr("ff02::16")
GROUP = addr("ff02::1:3")
SOURCE = addr("2001:db8::77")


def mld_packet(src, dst, msg, hop_limit=1, alert=True):
    if alert:
        return ipv6(src, dst, 0, HBH_ROUTER_ALERT + msg, hop_limit=hop_limit)
    return ipv6(src, dst, 58, msg, hop_limit=hop_limit)


def mld(out):
    all_nodes = addr("ff02::1")
    unspec = addr("::")
    v1 = struct.pack("!HH16s", 1000, 0, unspec)
    v1_query = icmp(ROUTER, all_nodes, 130, v1)

    def query(name, src, msg, **kw):
        out[name] = ether(mc_mac(all_nodes), PEER_MAC, mld_packet(src, all_nodes, msg, **kw))
    query("rx_mld_v1", ROUTER, v1_query)
    query("rx_mld_hop255", ROUTER, v1_query, hop_limit=255)
    query("rx_mld_no_alert", ROUTER, v1_query, alert=False)
    query("rx_mld_global", PEER, icmp(PEER, all_nodes, 130, v1))
    # Version 2 general queries: maximum response code 0x8fff, QRV 1 (then 0), QQIC 125.
    for name, qrv in (("rx_mld_v2_qrv1", 1), ("rx_mld_v2_qrv0", 0)):
        body = struct.pack("!HH16sBBH", 0x8FFF, 0, unspec, qrv, 125, 0)
        query(name, ROUTER, icmp(ROUTER, all_nodes, 130, body))

    # State-change reports of one record each, from the link-local address to ff02::16.
    def report(name, rtype, sources):
        rec = struct.pack("!BBH16s", rtype, 0, len(sources), GROUP) + b"".join(sources)
        msg = icmp(LINK_LOCAL, MLD_ROUTERS, 143, struct.pack("!HH", 0, 1) + rec)
        out[name] = ether(mc_mac(MLD_ROUTERS), OWN_MAC, mld_packet(LINK_LOCAL, MLD_ROUTERS, msg))
    # Another listener's version-1 report for GROUP.
    other = addr("fe80::99")
    msg = icmp(other, GROUP, 131, struct.pack("!HH16s", 0, 0, GROUP))
    out["rx_mld_v1_report"] = ether(mc_mac(GROUP), PEER_MAC, mld_packet(other, GROUP, msg))
    report("tx_mld_to_exclude", 4, [])
    report("tx_mld_to_include", 3, [])
    report("tx_mld_allow", 5, [SOURCE])
    report("tx_mld_block", 6, [SOURCE])


def main():
    out = sys.stdout
    out.write("/* Generated by ndisc_golden.py. */\n#pragma once\n\nnamespace ndisc_golden\n{\n")
    for name, data in frames().items():
        out.write("inline const unsigned char %s[%d] = {" % (name, len(data)))
        out.write(",".join("0x%02x" % b for b in data))
        out.write("};\n")
    out.write("} // namespace ndisc_golden\n")


main()
