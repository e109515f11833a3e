/*
 * Netlink wire records (message header, attributes), the attribute
 * policies receivers declare with their validator, the extended
 * acknowledgement of one request, and the helpers that build messages
 * and attributes in a socket buffer.
 */
#pragma once

#include <norva/gfp.h>
#include <norva/types.h>

struct skbuff;

/* The header at the start of every message (16 bytes, machine order). */
struct netlink_msg_header {
	u32 len;
	u16 type;
	u16 nlmsg_flags;
	u32 seq;
	u32 portid;
};
static_assert(sizeof(netlink_msg_header) == 16);

/* Control message types. */
constexpr u16 NLMSG_NOOP = 1, NLMSG_ERROR = 2, NLMSG_DONE = 3, NLMSG_OVERRUN = 4;
constexpr u16 NLMSG_MIN_TYPE = 16;

/* nlmsg_flags bits; in acknowledgements 0x100 and 0x200 mean capped and attributes. */
constexpr u16 NLM_F_REQUEST = 0x1, NLM_F_MULTI = 0x2, NLM_F_ACK = 0x4, NLM_F_ECHO = 0x8,
	      NLM_F_DUMP_INTR = 0x10, NLM_F_ROOT = 0x100, NLM_F_MATCH = 0x200, NLM_F_DUMP = 0x300,
	      NLM_F_CAPPED = 0x100, NLM_F_ACK_TLVS = 0x200;

static constexpr u32 netlink_align(u32 n)
{
	return (n + 3u) & ~3u;
}
constexpr u32 NLMSG_HDRLEN = sizeof(netlink_msg_header);

/* An attribute: a 4-byte header, then its payload, padded to 4 bytes. */
struct netlink_attr {
	u16 len;
	u16 type;
};
static_assert(sizeof(netlink_attr) == 4);
constexpr u16 NLA_F_NESTED = 0x8000, NLA_F_NET_BYTEORDER = 0x4000, NLA_TYPE_MASK = 0x3fff;
constexpr u32 NLA_HDRLEN = sizeof(netlink_attr);

/* The kind of payload a policy entry expects (numbers are reported to users). */
enum netlink_attr_kind : u8 {
	NLA_UNSPEC = 0,
	NLA_U8 = 1,
	NLA_U16 = 2,
	NLA_U32 = 3,
	NLA_U64 = 4,
	NLA_STRING = 5,
	NLA_FLAG = 6,
	NLA_MSECS = 7,
	NLA_NESTED = 8,
	NLA_NESTED_ARRAY = 9,
	NLA_NUL_STRING = 10,
	NLA_BINARY = 11,
	NLA_S8 = 12,
	NLA_S16 = 13,
	NLA_S32 = 14,
	NLA_S64 = 15,
	NLA_BITFIELD32 = 16,
	NLA_REJECT = 17,
	NLA_BE16 = 18,
	NLA_BE32 = 19,
	NLA_SINT = 20,
	NLA_UINT = 21,
	NLA_KIND_MAX = 21,
};

/* How an entry checks the value beyond its kind. */
enum netlink_validation_kind : u8 {
	NLA_VALIDATE_NONE = 0,
	NLA_VALIDATE_RANGE = 1,
	NLA_VALIDATE_RANGE_WARN_TOO_LONG = 2,
	NLA_VALIDATE_MIN = 3,
	NLA_VALIDATE_MAX = 4,
	NLA_VALIDATE_MASK = 5,
	NLA_VALIDATE_RANGE_PTR = 6,
	NLA_VALIDATE_FUNCTION = 7,
};

/* The payload of a bitfield32 attribute. */
struct netlink_bitfield32 {
	u32 value;
	u32 selector;
};

/* The range record of NLA_VALIDATE_RANGE_PTR. */
struct netlink_attr_range {
	union {
		struct {
			u64 min, max;
		} u;
		struct {
			s64 min, max;
		} s;
	};
};

struct netlink_extack_record;
struct netlink_attr_policy;

/* One policy entry; a policy is an array of them indexed by attribute type. */
struct netlink_attr_policy {
	u8 kind;
	u8 validation;
	u16 len;
	union {
		u16 strict_start_type; /* entry 0 only */
		u32 mask;              /* bitfield32 valid bits, mask validation */
		const char *reject_message;
		const netlink_attr_policy *nested_policy;
		const netlink_attr_range *range;
		struct {
			s16 min, max;
		} bounds;
		int (*validate)(const netlink_attr *attr, netlink_extack_record *ack);
	};
};

/* Strictness of a validation, a bit set: 0 liberal, NL_VALIDATE_STRICT all of them. */
constexpr unsigned NL_VALIDATE_TRAILING = 0x1, NL_VALIDATE_MAXTYPE = 0x2, NL_VALIDATE_UNSPEC = 0x4,
		   NL_VALIDATE_STRICT_ATTRS = 0x8, NL_VALIDATE_NESTED = 0x10,
		   NL_VALIDATE_LIBERAL = 0, NL_VALIDATE_STRICT = 0x1f;

/* The extended acknowledgement of one request (zeroed before each request is handled). */
struct netlink_extack_record {
	const char *msg;
	const netlink_attr *bad_attr;
	const netlink_attr_policy *policy;
	const netlink_attr *miss_nest;
	u16 miss_type;
	u8 cookie[8];
	u8 cookie_len;
	char msg_buf[80];
};

extern "C" {
/* The trace hook every stored message text passes (no effect in this system). */
void do_trace_netlink_extack(const char *msg);
}

/* Stores a constant message text into an acknowledgement (none: nothing). */
static inline void netlink_extack_set_message(netlink_extack_record *ack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (ack)
		ack->msg = msg;
}

/* Sets the offending attribute and policy entry together with a constant text. */
static inline void netlink_extack_set_bad_attr(netlink_extack_record *ack, const char *msg,
					       const netlink_attr *attr,
					       const netlink_attr_policy *policy)
{
	do_trace_netlink_extack(msg);
	if (ack) {
		ack->msg = msg;
		ack->bad_attr = attr;
		ack->policy = policy;
	}
}

/* Attribute payloads and walking. */
static inline void *nla_data(const netlink_attr *a)
{
	return (u8 *)a + NLA_HDRLEN;
}
static inline int nla_len(const netlink_attr *a)
{
	return int(a->len) - int(NLA_HDRLEN);
}
static inline int nla_type(const netlink_attr *a)
{
	return a->type & NLA_TYPE_MASK;
}
static inline bool nla_ok(const netlink_attr *a, int rem)
{
	return rem >= int(NLA_HDRLEN) && a->len >= NLA_HDRLEN && int(a->len) <= rem;
}
static inline const netlink_attr *nla_next(const netlink_attr *a, int *rem)
{
	u32 step = netlink_align(a->len);
	*rem -= int(step);
	return (const netlink_attr *)((const u8 *)a + step);
}
static inline void *nlmsg_data(const netlink_msg_header *h)
{
	return (u8 *)h + NLMSG_HDRLEN;
}
static inline bool nlmsg_ok(const netlink_msg_header *h, int rem)
{
	return rem >= int(NLMSG_HDRLEN) && h->len >= NLMSG_HDRLEN && int(h->len) <= rem;
}

extern "C" {
/* Validates a stream and fills table[1..maxtype] (cleared first): 0 or -EINVAL/-ERANGE. */
[[nodiscard]] int __nla_parse(const netlink_attr **table, int maxtype, const netlink_attr *head,
			      int len, const netlink_attr_policy *policy, unsigned validate,
			      netlink_extack_record *ack);
[[nodiscard]] int __nla_validate(const netlink_attr *head, int len, int maxtype,
				 const netlink_attr_policy *policy, unsigned validate,
				 netlink_extack_record *ack);
/* The first attribute of type in a stream, or none. */
const netlink_attr *nla_find(const netlink_attr *head, int len, int type);
/* The full range of an integer entry after its validation (0, or -EINVAL for a policy error). */
int nla_policy_range_unsigned(const netlink_attr_policy *pt, u64 *min, u64 *max);
int nla_policy_range_signed(const netlink_attr_policy *pt, s64 *min, s64 *max);

/* One entry's description in a nest of nest_type: 0, -ENODATA (not described), -ENOBUFS. */
int nl_policy_desc_write_entry(skbuff *skb, const netlink_attr_policy *pt, int nest_type);
/* The room a description of the entry may take. */
u32 nl_policy_desc_size_estimate(const netlink_attr_policy *pt);

/* Reading. */
int nla_memcpy(void *dst, const netlink_attr *src, int count);
ssize_t nla_strscpy(char *dst, const netlink_attr *nla, size_t dstsize);
/* The payload as a new NUL-terminated string (kfree), or none without memory. */
char *nla_strdup(const netlink_attr *nla, gfp_mask gfp);
int nla_strcmp(const netlink_attr *nla, const char *str);
int nla_compare_bytes(const netlink_attr *nla, const void *data, int size);
u64 nla_read_u64(const netlink_attr *nla);

/* Building: the checked forms fail (null or -EMSGSIZE) and append nothing without room. */
netlink_msg_header *netlink_msg_header_put(skbuff *skb, u32 portid, u32 seq, u16 type, u32 len,
					   u16 flags);
netlink_msg_header *netlink_msg_header_put_unchecked(skbuff *skb, u32 portid, u32 seq, u16 type,
						     u32 len, u16 flags);
void netlink_msg_end(skbuff *skb, netlink_msg_header *h);
void netlink_msg_cancel(skbuff *skb, netlink_msg_header *h);
netlink_attr *nla_reserve(skbuff *skb, int type, int len);
netlink_attr *nla_reserve_unchecked(skbuff *skb, int type, int len);
[[nodiscard]] int nla_put(skbuff *skb, int type, int len, const void *data);
void nla_put_unchecked(skbuff *skb, int type, int len, const void *data);
/* Payloads holding 64-bit values: this machine reads them unaligned, so no pad is put. */
[[nodiscard]] int nla_put_64bit(skbuff *skb, int type, int len, const void *data, int padtype);
void nla_put_64bit_unchecked(skbuff *skb, int type, int len, const void *data, int padtype);
netlink_attr *nla_reserve_padded64(skbuff *skb, int type, int len, int padtype);
void *nla_reserve_bare(skbuff *skb, int len);
void *nla_reserve_bare_unchecked(skbuff *skb, int len);
[[nodiscard]] int nla_put_u8(skbuff *skb, int type, u8 v);
[[nodiscard]] int nla_put_u16(skbuff *skb, int type, u16 v);
[[nodiscard]] int nla_put_u32(skbuff *skb, int type, u32 v);
[[nodiscard]] int nla_put_u64(skbuff *skb, int type, u64 v);
[[nodiscard]] int nla_put_s32(skbuff *skb, int type, s32 v);
[[nodiscard]] int nla_put_string(skbuff *skb, int type, const char *str);
[[nodiscard]] int nla_put_flag(skbuff *skb, int type);
/* A nest (with NLA_F_NESTED): its start, or none without room; end fixes its length. */
netlink_attr *nla_nest_start(skbuff *skb, int type);
netlink_attr *nla_nest_start_plain(skbuff *skb, int type);
int nla_nest_end(skbuff *skb, netlink_attr *start);
void nla_nest_cancel(skbuff *skb, netlink_attr *start);
}
