/*
 * TCP's statistics for a transmit time stamp: what the generic time-stamp
 * code attaches to the error-queue report of a TCP socket that asked for
 * them (SOF_TIMESTAMPING_OPT_STATS).
 */
#pragma once

struct sock;
struct skbuff;

extern "C" {

/* A new buffer of netlink attributes on sk's state when orig (the time-stamped segment) left;
 * ack, when given, is the acknowledgement that stamped it. None when memory is short. */
skbuff *tcp_stats_attributes(sock *sk, const skbuff *orig, const skbuff *ack);
}
