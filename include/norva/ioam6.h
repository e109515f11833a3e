/*
 * In-situ OAM over IPv6: the IOAM namespaces and opaque-state schemas a
 * network namespace knows, and what the hop-by-hop option parser asks of
 * them (the namespace of a trace, the filling of this node's data).
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/rcupdate.h>
#include <norva/rhashtable.h>
#include <norva/types.h>

struct net_namespace;
struct skbuff;
struct ioam6_schema;

constexpr u32 IOAM6_U32_UNAVAILABLE = 0xffffffffu;
constexpr u64 IOAM6_U64_UNAVAILABLE = ~0ull;
constexpr int IOAM6_EVENT_TRACE = 1;

struct ioam6_namespace {
	rhash_head head;
	ioam6_schema *schema; /* linked, or none */
	u16 id;
	u32 data;
	u64 data_wide;
	rcu_callback rcu;
};

struct ioam6_schema {
	rhash_head head;
	ioam6_namespace *ns; /* linked, or none */
	u32 id;
	u32 len;  /* the data's length rounded up to 4 bytes */
	be32 hdr; /* length in 4-byte units (top 8 bits) and the id (low 24) */
	rcu_callback rcu;
	u8 data[];
};

extern "C" {
/* The namespace with id (network order), or none; under RCU. */
ioam6_namespace *ioam6_namespace_find(net_namespace *net, be16 id);
/* The 4-byte units one node fills for a 24-bit trace type (the snapshot not included). */
u8 ioam6_node_length(u32 trace_type);
/* A trace event to the "ioam6_events" group of net when it has listeners. */
void ioam6_event_send(int type, net_namespace *net, unsigned gfp, const u8 *opt, u32 opt_len);
/* Writes this node's data into the trace (the option's data, namespace id first). */
void ioam6_fill_trace(skbuff *skb, ioam6_namespace *ns, u8 *trace, bool is_input);
[[nodiscard]] int ioam6_startup(void);
void ioam6_shutdown(void);
}
