/*
 * Netlink attributes: the policy validator (liberal to strict, nesting
 * bounded at depth 10), the readers, and the builders that append
 * messages and attributes to a socket buffer only when they fit.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/netlink.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/skbuff.h>
#include <norva/string.h>

namespace
{

// Depths 0 to 9 are parsed and depth 10 is refused. The bound limits stack use, since nested
// policies are followed by recursion and may refer to themselves.
constexpr int MAX_POLICY_DEPTH = 10;

/* The exact payload of the fixed-width integer kinds (0: none). */
constexpr int exact_len(u8 kind)
{
	switch (kind) {
	case NLA_U8:
	case NLA_S8:
		return 1;
	case NLA_U16:
	case NLA_S16:
	case NLA_BE16:
		return 2;
	case NLA_U32:
	case NLA_S32:
	case NLA_BE32:
		return 4;
	case NLA_U64:
	case NLA_S64:
		return 8;
	default:
		return 0;
	}
}

/* The minimum payload of the integer kinds and msecs. */
constexpr int min_len(u8 kind)
{
	// Kinds without a fixed size give 0, so the default branch of validate_one accepts any length
	// for them unless the policy sets one.
	return kind == NLA_MSECS ? 8 : exact_len(kind);
}

const char *task_name()
{
	return current->comm;
}

// NLA_BINARY belongs here because its range applies to the payload length, an unsigned number.
bool is_unsigned_kind(u8 k)
{
	switch (k) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_MSECS:
	case NLA_BINARY:
	case NLA_BE16:
	case NLA_BE32:
	case NLA_UINT:
		return true;
	default:
		return false;
	}
}

bool is_signed_kind(u8 k)
{
	return k == NLA_S8 || k == NLA_S16 || k == NLA_S32 || k == NLA_S64 || k == NLA_SINT;
}

// Widens the value for range and mask checks. validate_one has already checked the length, so the
// bytes read here are present.
u64 read_unsigned(const netlink_attr *a, u8 kind)
{
	const u8 *p = static_cast<const u8 *>(nla_data(a));
	switch (kind) {
	case NLA_U8:
		return *p;
	case NLA_U16:
	case NLA_BE16: /* the machine's order is network order */
		return *reinterpret_cast<const u16 *>(p);
	case NLA_U32:
	case NLA_BE32:
		return *reinterpret_cast<const u32 *>(p);
	case NLA_UINT:
		// This kind may be sent in 4 or 8 bytes; validate_one has refused other sizes.
		if (nla_len(a) == 4)
			return *reinterpret_cast<const u32 *>(p);
		return nla_read_u64(a);
	case NLA_BINARY:
		// The length stands in for the value, so a policy range limits the size of the data.
		return u64(nla_len(a));
	default:
		return nla_read_u64(a);
	}
}

// The counterpart for signed kinds. Narrow values are sign-extended: four bytes 0xffffffff become
// -1.
s64 read_signed(const netlink_attr *a, u8 kind)
{
	const u8 *p = static_cast<const u8 *>(nla_data(a));
	switch (kind) {
	case NLA_S8:
		return *reinterpret_cast<const s8 *>(p);
	case NLA_S16:
		return *reinterpret_cast<const s16 *>(p);
	case NLA_S32:
		return *reinterpret_cast<const s32 *>(p);
	case NLA_SINT:
		if (nla_len(a) == 4)
			return *reinterpret_cast<const s32 *>(p);
		return s64(nla_read_u64(a));
	default:
		return s64(nla_read_u64(a));
	}
}

// Checks the value, or the length for NLA_BINARY, against the policy's limits, both ends included.
int validate_range_unsigned(const netlink_attr_policy *pt, const netlink_attr *a, unsigned validate,
			    netlink_extack_record *ack)
{
	u64 min, max;
	if (nla_policy_range_unsigned(pt, &min, &max))
		return -EINVAL;
	u64 value = read_unsigned(a, pt->kind);
	// This rule tolerates oversized binary data: liberal validation only logs it, strict
	// validation refuses it. Data below the minimum still falls through to the range error.
	if (pt->validation == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->kind == NLA_BINARY &&
	    value > max) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    task_name(), pt->kind);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			netlink_extack_set_bad_attr(ack, "invalid attribute length", a, pt);
			return -EINVAL;
		}
		return 0;
	}
	if (value < min || value > max) {
		netlink_extack_set_bad_attr(ack,
					    pt->kind == NLA_BINARY
						? "binary attribute size out of range"
						: "integer out of range",
					    a, pt);
		return -ERANGE;
	}
	return 0;
}

int validate_range_signed(const netlink_attr_policy *pt, const netlink_attr *a,
			  netlink_extack_record *ack)
{
	s64 min, max;
	if (nla_policy_range_signed(pt, &min, &max))
		return -EINVAL;
	s64 value = read_signed(a, pt->kind);
	if (value < min || value > max) {
		netlink_extack_set_bad_attr(ack, "integer out of range", a, pt);
		return -ERANGE;
	}
	return 0;
}

// Allows only the bits in the policy's mask: with mask 0x0f the value 0x13 leaves 0x10 and is
// refused.
int validate_mask(const netlink_attr_policy *pt, const netlink_attr *a, netlink_extack_record *ack)
{
	switch (pt->kind) {
	case NLA_U8:
	case NLA_U16:
	case NLA_BE16:
	case NLA_U32:
	case NLA_BE32:
	case NLA_U64:
	case NLA_UINT:
		break;
	default:
		return -EINVAL;
	}
	if (read_unsigned(a, pt->kind) & ~u64(pt->mask)) {
		netlink_extack_set_bad_attr(ack, "reserved bit set", a, nullptr);
		return -EINVAL;
	}
	return 0;
}

// Declared early because the validators call each other: parse checks each attribute through
// validate_one, which returns to parse for nested contents.
int validate_parse(const netlink_attr *head, int len, int maxtype,
		   const netlink_attr_policy *policy, unsigned validate, netlink_extack_record *ack,
		   const netlink_attr **table, unsigned depth);

// Each element is an attribute that wraps a list of its own. The element's type is not looked at;
// its contents are checked against the policy.
int validate_array(const netlink_attr *head, int len, int maxtype,
		   const netlink_attr_policy *policy, unsigned validate, netlink_extack_record *ack,
		   unsigned depth)
{
	int rem = len;
	for (const netlink_attr *e = head; nla_ok(e, rem); e = nla_next(e, &rem)) {
		// Empty elements are allowed and carry nothing to check.
		if (nla_len(e) == 0)
			continue;
		if (nla_len(e) < int(NLA_HDRLEN)) {
			netlink_extack_set_bad_attr(ack, "Array element too short", e, policy);
			return -ERANGE;
		}
		// The depth is passed on unchanged, as validate_one already added the level. No table is
		// filled for nested contents.
		int err = validate_parse(static_cast<const netlink_attr *>(nla_data(e)), nla_len(e),
					 maxtype, policy, validate, ack, nullptr, depth);
		if (err < 0)
			return err;
	}
	return 0;
}

// Checks one attribute in stages: length and nesting flag, then the rules of its kind, then the
// policy's value check. The caller must pass a type from 1 to the policy's highest, since it is
// used as an index unchecked.
int validate_one(const netlink_attr *a, const netlink_attr_policy *policy, unsigned validate,
		 netlink_extack_record *ack, unsigned depth)
{
	// Type 0 is never validated as an attribute, so entry 0 of a policy is free to hold this
	// setting.
	u16 strict_start = policy[0].strict_start_type;
	int type = nla_type(a);
	const netlink_attr_policy *pt = &policy[type];
	int n = nla_len(a);
	// The default for the jumps to out_err; branches that want another error set it first.
	int err = -ERANGE;

	// Attributes from this type on are always strict: with a start of 5, type 3 keeps the caller's
	// mode and type 7 becomes strict. The change reaches nested contents but not the attributes
	// that follow.
	if (strict_start && type >= strict_start)
		validate |= NL_VALIDATE_STRICT;
	BUG_ON(pt->kind > NLA_KIND_MAX);

	// A wrong size for a fixed-width integer is logged, but fatal here only in strict mode.
	// Otherwise the default branch below still refuses payloads that are too short.
	if (exact_len(pt->kind) && n != exact_len(pt->kind)) {
		pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n",
				    task_name(), type);
		if (validate & NL_VALIDATE_STRICT_ATTRS) {
			netlink_extack_set_bad_attr(ack, "invalid attribute length", a, pt);
			return -EINVAL;
		}
	}
	if (validate & NL_VALIDATE_NESTED) {
		bool nested_kind = pt->kind == NLA_NESTED || pt->kind == NLA_NESTED_ARRAY;
		if (nested_kind && !(a->type & NLA_F_NESTED)) {
			netlink_extack_set_bad_attr(ack, "NLA_F_NESTED is missing", a, pt);
			return -EINVAL;
		}
		// NLA_UNSPEC is left out, because such a policy entry says nothing about the contents.
		if (!nested_kind && pt->kind != NLA_UNSPEC && (a->type & NLA_F_NESTED)) {
			netlink_extack_set_bad_attr(ack, "NLA_F_NESTED not expected", a, pt);
			return -EINVAL;
		}
	}

	switch (pt->kind) {
	case NLA_REJECT:
		// The policy's own message replaces the general one when there is somewhere to put it.
		if (ack && pt->reject_message) {
			netlink_extack_set_bad_attr(ack, pt->reject_message, a, nullptr);
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;
	case NLA_FLAG:
		if (n > 0)
			goto out_err;
		break;
	case NLA_BITFIELD32: {
		if (n != int(sizeof(netlink_bitfield32)))
			goto out_err;
		netlink_bitfield32 bf;
		memcpy(&bf, nla_data(a), sizeof(bf));
		u32 valid = pt->mask;
		// The value may set only selected bits, and the selector only valid ones. With valid 0x7
		// and selector 0x3, value 0x4 is refused.
		if (!valid || (bf.selector & ~valid) || (bf.value & ~(valid & bf.selector))) {
			err = -EINVAL;
			goto out_err;
		}
		break;
	}
	case NLA_NUL_STRING: {
		// Looks for the terminator only where it may stand: a limit of 15 searches the first 16
		// bytes. An empty payload gives 0 and is refused.
		int m = pt->len ? (n < pt->len + 1 ? n : pt->len + 1) : n;
		if (!m || !memchr(nla_data(a), 0, size_t(m))) {
			err = -EINVAL;
			goto out_err;
		}
	}
		[[fallthrough]];
	case NLA_STRING:
		if (n < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = static_cast<const char *>(nla_data(a));
			// One closing NUL is not counted against the limit, so both terminated and bare
			// strings may use it in full.
			int l = buf[n - 1] == '\0' ? n - 1 : n;
			if (l > pt->len)
				goto out_err;
		}
		break;
	case NLA_BINARY:
		if (pt->len && n > pt->len)
			goto out_err;
		break;
	case NLA_NESTED:
	case NLA_NESTED_ARRAY:
		// An empty nest is valid and skips the inner policy.
		if (n == 0)
			break;
		if (n < int(NLA_HDRLEN))
			goto out_err;
		if (pt->nested_policy) {
			const netlink_attr *inner = static_cast<const netlink_attr *>(nla_data(a));
			// For nested kinds the policy's len field holds the highest inner type, not a byte
			// count.
			err = pt->kind == NLA_NESTED
				  ? validate_parse(inner, n, pt->len, pt->nested_policy, validate,
						   ack, nullptr, depth + 1)
				  : validate_array(inner, n, pt->len, pt->nested_policy, validate,
						   ack, depth + 1);
			if (err < 0)
				return err;
		}
		break;
	case NLA_SINT:
	case NLA_UINT:
		if (n != 4 && n != 8) {
			netlink_extack_set_bad_attr(ack, "invalid attribute length", a, pt);
			return -EINVAL;
		}
		break;
	case NLA_UNSPEC:
		if (validate & NL_VALIDATE_UNSPEC) {
			netlink_extack_set_bad_attr(ack, "Unsupported attribute", a, nullptr);
			return -EINVAL;
		}
		if (n < pt->len)
			goto out_err;
		break;
	default:
		// Here len is a minimum; without it the kind's own minimum applies. In liberal mode a u32
		// with 6 bytes passes, while one with 3 fails.
		if (pt->len ? n < pt->len : n < min_len(pt->kind))
			goto out_err;
		break;
	}

	// Runs after the length checks, so the value readers find enough bytes.
	switch (pt->validation) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
	case NLA_VALIDATE_RANGE_PTR:
		if (is_unsigned_kind(pt->kind))
			return validate_range_unsigned(pt, a, validate, ack);
		if (is_signed_kind(pt->kind))
			return validate_range_signed(pt, a, ack);
		WARN_ON_ONCE(1);
		return -EINVAL;
	case NLA_VALIDATE_MASK:
		return validate_mask(pt, a, ack);
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(a, ack);
			if (err < 0)
				return err;
		}
		break;
	default:
		break;
	}
	return 0;
out_err:
	netlink_extack_set_bad_attr(ack, "Attribute failed policy validation", a, pt);
	return err;
}

// Walks a run of attributes, validates each against the policy and, if asked, files it by type.
// Without a policy it only files them.
int validate_parse(const netlink_attr *head, int len, int maxtype,
		   const netlink_attr_policy *policy, unsigned validate, netlink_extack_record *ack,
		   const netlink_attr **table, unsigned depth)
{
	if (depth >= MAX_POLICY_DEPTH) {
		netlink_extack_set_message(ack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}
	// The table needs maxtype + 1 slots. Clearing it first makes an absent attribute read as null.
	if (table)
		memset(table, 0, sizeof(*table) * size_t(maxtype + 1));
	int rem = len;
	const netlink_attr *a = head;
	for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
		int type = nla_type(a);
		// Unknown types are skipped unless the caller asked for strictness, so newer senders can
		// talk to an older receiver.
		if (type == 0 || type > maxtype) {
			if (validate & NL_VALIDATE_MAXTYPE) {
				netlink_extack_set_bad_attr(ack, "Unknown attribute type", a,
							    nullptr);
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_one(a, policy, validate, ack, depth);
			if (err < 0)
				return err;
		}
		// A repeated type overwrites the earlier entry, so the last one wins.
		if (table)
			table[type] = a;
	}
	// Bytes remain when the rest is too short for a header or an attribute claims more than is
	// left. The message is recorded in both modes, but only NL_VALIDATE_TRAILING makes it an
	// error.
	if (rem > 0) {
		pr_warn_ratelimited(
		    "netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
		    task_name());
		netlink_extack_set_message(ack, "bytes leftover after parsing attributes");
		if (validate & NL_VALIDATE_TRAILING)
			return -EINVAL;
	}
	return 0;
}

/* Appends len bytes when they fit: their address, or none. */
/* Takes size bytes at the tail, whose room the caller checked: their start. */
inline u8 *take_tail(skbuff *skb, u32 size)
{
	u8 *at = skb_tail_pointer(skb);
	skb->tail += size;
	skb->len += size;
	return at;
}

/*
 * Zeroes the padding (under four bytes) that ends an aligned area of size
 * bytes at at: its whole last word, which the header or the payload
 * written after it overlays again.
 */
inline void zero_padding(u8 *at, u32 used, u32 size)
{
	// With 6 bytes used of 8, bytes 4 to 7 are cleared and the payload then rewrites 4 and 5. This
	// must run before the payload is written, and keeps old buffer contents out of the message.
	if (size > used)
		__builtin_memset(at + size - 4, 0, 4);
}

/* Writes the header of an attribute of len payload bytes and zeroes its padding. */
inline netlink_attr *attr_fill(u8 *at, int type, u32 len)
{
	zero_padding(at, NLA_HDRLEN + len, netlink_align(NLA_HDRLEN + len));
	auto *a = reinterpret_cast<netlink_attr *>(at);
	// The length excludes the padding: a one-byte payload records 5 but takes up 8 bytes.
	a->len = u16(NLA_HDRLEN + len);
	a->type = u16(type);
	return a;
}

/* Writes a message header for len payload bytes and zeroes its padding. */
inline netlink_msg_header *header_fill(u8 *at, u32 portid, u32 seq, u16 type, u32 len, u16 flags)
{
	zero_padding(at, NLMSG_HDRLEN + len, netlink_align(NLMSG_HDRLEN + len));
	auto *h = reinterpret_cast<netlink_msg_header *>(at);
	*h = {NLMSG_HDRLEN + len, type, flags, seq, portid};
	return h;
}

/* An attribute of len payload bytes at the tail, its room checked: its header, or none. */
inline netlink_attr *reserve_checked(skbuff *skb, int type, u32 len)
{
	u32 size = netlink_align(NLA_HDRLEN + len);
	// Tested before the tail moves, so a refusal leaves the buffer exactly as it was.
	if (skb_tailroom(skb) < size)
		return nullptr;
	return attr_fill(take_tail(skb, size), type, len);
}

/* A fixed-size value as an attribute: 0 or -EMSGSIZE. */
template <typename T>
int put_value(skbuff *skb, int type, T v)
{
	netlink_attr *a = reserve_checked(skb, type, sizeof(T));
	if (!a)
		return -EMSGSIZE;
	// Copied bytewise because attributes are aligned to four bytes only, which is less than a
	// 64-bit value may want.
	__builtin_memcpy(nla_data(a), &v, sizeof(T));
	return 0;
}

} // namespace

extern "C" {

void do_trace_netlink_extack(const char *) {}

// Starts from the full range of the kind and narrows it by the policy's rule, so a minimum of 10
// on NLA_U8 gives 10 to 255. Fails for kinds that are not unsigned.
int nla_policy_range_unsigned(const netlink_attr_policy *pt, u64 *min, u64 *max)
{
	switch (pt->kind) {
	case NLA_U8:
		*min = 0, *max = 0xff;
		break;
	case NLA_U16:
	case NLA_BE16:
	// An attribute's length field has 16 bits, which caps the size of binary data.
	case NLA_BINARY:
		*min = 0, *max = 0xffff;
		break;
	case NLA_U32:
	case NLA_BE32:
		*min = 0, *max = 0xffffffffu;
		break;
	case NLA_U64:
	case NLA_MSECS:
	case NLA_UINT:
		*min = 0, *max = ~0ull;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	switch (pt->validation) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		// The bounds are stored signed. A negative one would turn into a huge unsigned limit, so
		// it is reported and refused.
		if (WARN_ON_ONCE(pt->bounds.min < 0 || pt->bounds.max < 0))
			return -EINVAL;
		*min = u64(pt->bounds.min), *max = u64(pt->bounds.max);
		break;
	case NLA_VALIDATE_MIN:
		if (WARN_ON_ONCE(pt->bounds.min < 0))
			return -EINVAL;
		*min = u64(pt->bounds.min);
		break;
	case NLA_VALIDATE_MAX:
		if (WARN_ON_ONCE(pt->bounds.max < 0))
			return -EINVAL;
		*max = u64(pt->bounds.max);
		break;
	// Takes both limits from a separate range record instead of the bounds inside the policy
	// entry.
	case NLA_VALIDATE_RANGE_PTR:
		*min = pt->range->u.min, *max = pt->range->u.max;
		break;
	default:
		break;
	}
	return 0;
}

// The signed counterpart of nla_policy_range_unsigned, where negative bounds are valid.
int nla_policy_range_signed(const netlink_attr_policy *pt, s64 *min, s64 *max)
{
	switch (pt->kind) {
	case NLA_S8:
		*min = -128, *max = 127;
		break;
	case NLA_S16:
		*min = -32768, *max = 32767;
		break;
	case NLA_S32:
		*min = -2147483647ll - 1, *max = 2147483647;
		break;
	// The minimum is written as -max - 1, because its magnitude does not fit in a signed 64-bit
	// literal.
	case NLA_S64:
	case NLA_SINT:
		*min = -9223372036854775807ll - 1, *max = 9223372036854775807ll;
		break;
	default:
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	switch (pt->validation) {
	case NLA_VALIDATE_RANGE:
		*min = pt->bounds.min, *max = pt->bounds.max;
		break;
	case NLA_VALIDATE_MIN:
		*min = pt->bounds.min;
		break;
	case NLA_VALIDATE_MAX:
		*max = pt->bounds.max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*min = pt->range->s.min, *max = pt->range->s.max;
		break;
	default:
		break;
	}
	return 0;
}

// Validates and fills the table in one pass. After an error the table may be partly filled, so
// callers should not use it then.
int __nla_parse(const netlink_attr **table, int maxtype, const netlink_attr *head, int len,
		const netlink_attr_policy *policy, unsigned validate, netlink_extack_record *ack)
{
	return validate_parse(head, len, maxtype, policy, validate, ack, table, 0);
}

int __nla_validate(const netlink_attr *head, int len, int maxtype,
		   const netlink_attr_policy *policy, unsigned validate, netlink_extack_record *ack)
{
	return validate_parse(head, len, maxtype, policy, validate, ack, nullptr, 0);
}

// Returns the first match, whereas the table from __nla_parse keeps the last. Nothing is validated
// apart from each attribute fitting in the run.
const netlink_attr *nla_find(const netlink_attr *head, int len, int type)
{
	int rem = len;
	for (const netlink_attr *a = head; nla_ok(a, rem); a = nla_next(a, &rem))
		if (nla_type(a) == type)
			return a;
	return nullptr;
}

// Fills exactly count bytes: a 3-byte payload copied into 8 gives 3 bytes and 5 zeros, and a
// longer one is cut. Returns the number of bytes taken from the attribute.
int nla_memcpy(void *dst, const netlink_attr *src, int count)
{
	int n = nla_len(src) < count ? nla_len(src) : count;
	memcpy(dst, nla_data(src), size_t(n));
	if (count > n)
		memset(static_cast<u8 *>(dst) + n, 0, size_t(count - n));
	return n;
}

// Copies a string that may lack its terminator. The result is terminated for any accepted size:
// "hello" into 4 bytes gives "hel" and -E2BIG, while a fit returns the length.
ssize_t nla_strscpy(char *dst, const netlink_attr *nla, size_t dstsize)
{
	if (dstsize == 0 || WARN_ON_ONCE(dstsize > 65535))
		return -E2BIG;
	size_t srclen = size_t(nla_len(nla));
	const char *src = static_cast<const char *>(nla_data(nla));
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	ssize_t ret = ssize_t(srclen);
	if (srclen >= dstsize) {
		srclen = dstsize - 1;
		ret = -E2BIG;
	}
	memcpy(dst, src, srclen);
	// Clears the whole rest, not just one byte, so no old contents remain in a buffer that is
	// later copied elsewhere.
	memset(dst + srclen, 0, dstsize - srclen);
	return ret;
}

// Ignores trailing NULs in the attribute. Lengths are compared first, so the sign is not
// alphabetical order: "b" against "aa" gives -1.
int nla_strcmp(const netlink_attr *nla, const char *str)
{
	int len = nla_len(nla);
	const char *buf = static_cast<const char *>(nla_data(nla));
	while (len > 0 && buf[len - 1] == '\0')
		len--;
	int d = len - int(strlen(str));
	return d ? d : memcmp(buf, str, size_t(len));
}

int nla_compare_bytes(const netlink_attr *nla, const void *data, int size)
{
	int d = nla_len(nla) - size;
	return d ? d : memcmp(nla_data(nla), data, size_t(size));
}

// Drops one closing NUL if present and adds its own, so the copy is terminated either way. The
// caller frees it with kfree.
char *nla_strdup(const netlink_attr *nla, gfp_mask gfp)
{
	size_t len = size_t(nla_len(nla));
	const char *src = static_cast<const char *>(nla_data(nla));
	if (len && !src[len - 1])
		len--;
	auto *dst = static_cast<char *>(kmalloc(len + 1, gfp));
	if (!dst)
		return nullptr;
	memcpy(dst, src, len);
	dst[len] = 0;
	return dst;
}

// Copying avoids any alignment demand. A short payload fills the first bytes, which are the high
// ones in network order: a 4-byte 1 would read as 0x100000000, so the readers above handle 4-byte
// values themselves.
u64 nla_read_u64(const netlink_attr *nla)
{
	u64 v = 0;
	nla_memcpy(&v, nla, sizeof(v));
	return v;
}

// For callers that sized the buffer beforehand, as room is not tested here.
netlink_msg_header *netlink_msg_header_put_unchecked(skbuff *skb, u32 portid, u32 seq, u16 type,
						     u32 len, u16 flags)
{
	auto *at = static_cast<u8 *>(skb_put(skb, netlink_align(NLMSG_HDRLEN + len)));
	return header_fill(at, portid, seq, type, len, flags);
}

// Returns null and leaves the buffer untouched when header and payload do not fit.
netlink_msg_header *netlink_msg_header_put(skbuff *skb, u32 portid, u32 seq, u16 type, u32 len,
					   u16 flags)
{
	u32 size = netlink_align(NLMSG_HDRLEN + len);
	if (skb_tailroom(skb) < size)
		return nullptr;
	return header_fill(take_tail(skb, size), portid, seq, type, len, flags);
}

// Sets the final length from the current tail, so it also covers the attributes added since the
// header. Call it after the last one.
void netlink_msg_end(skbuff *skb, netlink_msg_header *h)
{
	h->len = u32(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(h));
}

// Cuts the buffer back to where the header began, dropping a half-built message and keeping those
// before it.
void netlink_msg_cancel(skbuff *skb, netlink_msg_header *h)
{
	skb_trim(skb, u32(reinterpret_cast<u8 *>(h) - skb->data));
}

netlink_attr *nla_reserve_unchecked(skbuff *skb, int type, int len)
{
	auto *at = static_cast<u8 *>(skb_put(skb, netlink_align(NLA_HDRLEN + u32(len))));
	return attr_fill(at, type, u32(len));
}

netlink_attr *nla_reserve(skbuff *skb, int type, int len)
{
	return reserve_checked(skb, type, u32(len));
}

void nla_put_unchecked(skbuff *skb, int type, int len, const void *data)
{
	memcpy(nla_data(nla_reserve_unchecked(skb, type, len)), data, size_t(len));
}

// Returns -EMSGSIZE with the buffer unchanged when the attribute does not fit, so a builder can
// cancel and try again in a new buffer.
int nla_put(skbuff *skb, int type, int len, const void *data)
{
	netlink_attr *a = reserve_checked(skb, type, u32(len));
	if (!a)
		return -EMSGSIZE;
	memcpy(nla_data(a), data, size_t(len));
	return 0;
}

/* This machine reads unaligned 64-bit values directly: no pad attribute is needed. */
int nla_put_64bit(skbuff *skb, int type, int len, const void *data, int)
{
	return nla_put(skb, type, len, data);
}

void nla_put_64bit_unchecked(skbuff *skb, int type, int len, const void *data, int)
{
	nla_put_unchecked(skb, type, len, data);
}

netlink_attr *nla_reserve_padded64(skbuff *skb, int type, int len, int)
{
	return nla_reserve(skb, type, len);
}

// Reserves aligned space with no attribute header and clears all of it, so bytes the caller leaves
// unwritten are zero.
void *nla_reserve_bare_unchecked(skbuff *skb, int len)
{
	u32 size = netlink_align(u32(len));
	void *p = skb_put(skb, size);
	memset(p, 0, size);
	return p;
}

void *nla_reserve_bare(skbuff *skb, int len)
{
	if (skb_tailroom(skb) < netlink_align(u32(len)))
		return nullptr;
	return nla_reserve_bare_unchecked(skb, len);
}

// Even one byte takes a full 8 in the buffer: header, value and three bytes of padding.
int nla_put_u8(skbuff *skb, int type, u8 v)
{
	return put_value(skb, type, v);
}
int nla_put_u16(skbuff *skb, int type, u16 v)
{
	return put_value(skb, type, v);
}
int nla_put_u32(skbuff *skb, int type, u32 v)
{
	return put_value(skb, type, v);
}
int nla_put_u64(skbuff *skb, int type, u64 v)
{
	return put_value(skb, type, v);
}
int nla_put_s32(skbuff *skb, int type, s32 v)
{
	return put_value(skb, type, v);
}
// The terminator is sent too: "eth0" has a payload of 5, records length 9 and takes up 12 bytes.
int nla_put_string(skbuff *skb, int type, const char *str)
{
	return nla_put(skb, type, int(strlen(str) + 1), str);
}
// A flag has no payload; its presence is the value.
int nla_put_flag(skbuff *skb, int type)
{
	return nla_reserve(skb, type, 0) ? 0 : -EMSGSIZE;
}

// Opens a nest without NLA_F_NESTED, which strict validation of nested kinds would refuse. The
// length is provisional until nla_nest_end.
netlink_attr *nla_nest_start_plain(skbuff *skb, int type)
{
	return nla_reserve(skb, type, 0);
}

// Attributes added from here on become the nest's contents. A null result means no room, and then
// nla_nest_end must not be called.
netlink_attr *nla_nest_start(skbuff *skb, int type)
{
	return nla_nest_start_plain(skb, type | NLA_F_NESTED);
}

// Stretches the opening attribute over everything appended since. Inner nests must be closed first
// for their own lengths to be right. Returns the buffer's total length.
int nla_nest_end(skbuff *skb, netlink_attr *start)
{
	start->len = u16(skb_tail_pointer(skb) - reinterpret_cast<u8 *>(start));
	return int(skb->len);
}

// Removes the nest's header together with all it contains, leaving what was written before it.
void nla_nest_cancel(skbuff *skb, netlink_attr *start)
{
	skb_trim(skb, u32(reinterpret_cast<u8 *>(start) - skb->data));
}

} // extern "C"
