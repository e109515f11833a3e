/*
 * Receive steering through the device-control ioctl: hash fields per flow
 * type, classification rules, the indirection table and key of receive
 * scaling with extra scaling contexts, the channel-count check, and
 * coalescing per queue. The caller has checked rights, taken the call's
 * locks and run the driver's begin hook; the device's scaling mutex is
 * held around every driver hashing call and every look at the contexts.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/idr.h>
#include <norva/mutex.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "user_records.h"

namespace
{

// The operations table may be null for a device without ethtool support, so the entry points here
// test the result before looking for a hook.
const ethtool_operations *ops_of(net_device *dev)
{
	return dev->ethtool_ops;
}

// Holds the device's scaling mutex for the enclosing scope, so every early return, including one
// out of TRY, releases it. The mutex is not recursive: code under this guard must not call a
// function that takes it again, such as highest_table_entry or ethtool_max_rule_ring.
struct scaling_lock {
	net_device *dev;
	explicit scaling_lock(net_device *d) : dev(d) { mutex_lock(&dev->ethtool_state.rss_lock); }
	~scaling_lock() { mutex_unlock(&dev->ethtool_state.rss_lock); }
};

// Returns null when no context has this id. The caller holds the scaling mutex for as long as it
// uses the pointer, because set_scaling frees contexts under that mutex.
ethtool_rxfh_context *context_of(net_device *dev, u32 id)
{
	return static_cast<ethtool_rxfh_context *>(idr_find(&dev->ethtool_state.rss_contexts, id));
}

// True if the cookie's low part is to be counted as a ring of this device. The two special values
// are excluded, and so is any cookie with something in bits 32 to 39: 5 counts, 0x100000005 does
// not.
bool cookie_names_ring(u64 cookie)
{
	return cookie != ETHTOOL_RING_DISCARD && cookie != ETHTOOL_RING_WAKE &&
	       !((cookie >> 32) & 0xff);
}

/* Calls fn for each rule the driver holds, stopping at the first error. */
template <typename F>
int each_rule(net_device *dev, int count, F fn)
{
	// The caller has already checked that read_rx_classification exists and that count is
	// positive. A nonzero result from fn ends the walk and becomes the return value, which lets a
	// callback report a match as an error code.
	const ethtool_operations *ops = ops_of(dev);
	auto *ids = static_cast<u32 *>(kcalloc(u32(count), sizeof(u32), GFP_KERNEL));
	if (!ids)
		return -ENOMEM;
	ethtool_rxnfc all = {};
	all.cmd = ETHTOOL_CMD_GET_RULE_IDS;
	all.rule_cnt = u32(count);
	int err = ops->read_rx_classification(dev, &all, ids);
	for (int i = 0; !err && i < count; i++) {
		ethtool_rxnfc rule = {};
		rule.cmd = ETHTOOL_CMD_GET_RULE;
		rule.fs.location = ids[i];
		err = ops->read_rx_classification(dev, &rule, nullptr);
		if (!err)
			err = fn(rule);
	}
	kfree(ids);
	return err;
}

/* The record read as the sub-command needs it; *len is what goes back out. */
int copy_in(u32 cmd, void *user, ethtool_rxnfc *rec, u32 *len)
{
	*rec = {};
	// Hash-field requests may come with a short record, so only 16 bytes are read at first. The
	// context id sits in rule_cnt, beyond those bytes, hence the full read once the flow type
	// carries the context flag.
	if (cmd == ETHTOOL_CMD_GET_HASH_FIELDS || cmd == ETHTOOL_CMD_SET_HASH_FIELDS) {
		TRY(ethtool_copy_in(rec, user, 16));
		*len = 16;
		if (rec->flow_type & ETHTOOL_FLOW_RSS) {
			TRY(ethtool_copy_in(rec, user, sizeof(*rec)));
			*len = sizeof(*rec);
			// User memory can change between the two reads. If the flag has gone in the second
			// copy, the length chosen from the first no longer fits the record, so the request is
			// refused.
			if (!(rec->flow_type & ETHTOOL_FLOW_RSS))
				return -EINVAL;
		}
	} else {
		TRY(ethtool_copy_in(rec, user, sizeof(*rec)));
		*len = sizeof(*rec);
	}
	// The command is checked in the last copy read, so the record acted on is the one the
	// dispatcher chose a handler for.
	return rec->cmd == cmd ? 0 : -EINVAL;
}

int copy_out(void *user, const ethtool_rxnfc *rec, u32 len, const u32 *ids)
{
	TRY(ethtool_copy_out(user, rec, len));
	// The rule ids do not follow the copied length but start at a fixed offset in the user's
	// record. The count is the one in rec after the driver's call, not the one the user sent.
	if (ids && rec->rule_cnt)
		return ethtool_copy_out(ethtool_user_at(user, ETHTOOL_RULE_IDS_OFFSET), ids,
					rec->rule_cnt * 4);
	return 0;
}

// In a record flagged with ETHTOOL_FLOW_RSS, rule_cnt holds a context id rather than a count. Id 0
// is the default context and needs no capability; any other id needs a driver that keeps hash
// fields per context.
bool per_context_fields_refused(net_device *dev, const ethtool_rxnfc &rec)
{
	return (rec.flow_type & ETHTOOL_FLOW_RSS) && rec.rule_cnt &&
	       !(ops_of(dev)->cap_flags & ETHTOOL_CAP_PER_CONTEXT_HASH_FIELDS);
}

/* Symmetric hashing: only the address and port pairs (bits 4-7), each pair whole. */
bool fields_symmetric(u64 data)
{
	// Examples: 0x30 passes (bits 4 and 5 both set), 0xf0 passes, 0 passes, 0x10 fails because its
	// partner bit 5 is clear, and 0x130 fails because bit 8 lies outside the mask.
	return !(data & ~u64(0xf0)) && ((data >> 4) & 1) == ((data >> 5) & 1) &&
	       ((data >> 6) & 1) == ((data >> 7) & 1);
}

int get_hash_fields(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->read_hash_fields)
		return -EOPNOTSUPP;
	ethtool_rxnfc rec;
	u32 len;
	TRY(copy_in(ETHTOOL_CMD_GET_HASH_FIELDS, user, &rec, &len));
	if (per_context_fields_refused(dev, rec))
		return -EINVAL;
	bool flagged = rec.flow_type & ETHTOOL_FLOW_RSS;
	// The driver gets the bare flow type and the context id as separate fields; an unflagged
	// request is turned into context 0 whatever rule_cnt holds.
	ethtool_rxfh_fields f = {0, rec.flow_type & ~ETHTOOL_FLOW_RSS, flagged ? rec.rule_cnt : 0};
	int err;
	{
		scaling_lock l(dev);
		err = ops->read_hash_fields(dev, &f);
	}
	if (err < 0)
		return err;
	rec.data = f.data;
	return copy_out(user, &rec, len, nullptr);
}

// Lists the flow types for which set_hash_fields accepts data bit 9. The value is compared whole,
// so the caller must not expect flag bits to be ignored.
bool discard_flow_type(u32 t)
{
	static constexpr u8 types[] = {5, 6, 7, 8, 11, 12, 17, 20, 22, 24, 26, 28, 30};
	for (u8 x : types)
		if (x == t)
			return true;
	return false;
}

int set_hash_fields(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->write_hash_fields)
		return -EOPNOTSUPP;
	ethtool_rxnfc rec;
	u32 len;
	TRY(copy_in(ETHTOOL_CMD_SET_HASH_FIELDS, user, &rec, &len));
	if (rec.data & 0x200) {
		if (!discard_flow_type(rec.flow_type))
			return -EINVAL;
	} else if (per_context_fields_refused(dev, rec)) {
		return -EINVAL;
	}
	bool flagged = rec.flow_type & ETHTOOL_FLOW_RSS;
	// Held to the end of the function, so the symmetry test and the write see the same hashing
	// state. set_scaling makes the opposite test, new transform against existing fields, under the
	// same mutex, so the two cannot slip past each other.
	scaling_lock l(dev);
	if (ops->read_rx_hashing) {
		ethtool_rxfh_params p = {};
		TRY(ops->read_rx_hashing(dev, &p));
		// While a symmetric transform is active, the new fields must keep both directions of a
		// flow on the same hash. The zeroed params carry no table or key buffer, so this read
		// serves only to learn input_xfrm.
		if (p.input_xfrm != ETHTOOL_XFRM_KEEP && (p.input_xfrm & 3) &&
		    !fields_symmetric(rec.data))
			return -EINVAL;
	}
	ethtool_rxfh_fields f = {u32(rec.data), rec.flow_type & ~ETHTOOL_FLOW_RSS,
				 flagged ? rec.rule_cnt : 0};
	return ops->write_hash_fields(dev, &f, nullptr);
}

int rx_rings(net_device *dev, void *user)
{
	ethtool_rxnfc rec;
	u32 len;
	TRY(copy_in(ETHTOOL_CMD_RX_RINGS, user, &rec, &len));
	// The count comes back as a negative error or a ring number; the sign has to be tested before
	// the cast to u64, which would turn an error into a huge count.
	int rings = ethtool_rx_ring_count(dev);
	if (rings < 0)
		return rings;
	rec.data = u64(rings);
	return copy_out(user, &rec, len, nullptr);
}

int get_rules(net_device *dev, u32 cmd, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->read_rx_classification)
		return -EOPNOTSUPP;
	ethtool_rxnfc rec;
	u32 len;
	TRY(copy_in(cmd, user, &rec, &len));
	u32 *ids = nullptr;
	if (cmd == ETHTOOL_CMD_GET_RULE_IDS && rec.rule_cnt) {
		// The count comes straight from the user and sizes a kernel allocation. The cap of
		// 0x100000 ids limits that to 4 MiB.
		if (rec.rule_cnt > 0x100000)
			return -ENOMEM;
		ids = static_cast<u32 *>(kcalloc(rec.rule_cnt, sizeof(u32), GFP_KERNEL));
		if (!ids)
			return -ENOMEM;
	}
	int err = ops->read_rx_classification(dev, &rec, ids);
	// The id list is copied only for the id query; for the other commands ids is null and just the
	// record goes back.
	if (err >= 0)
		err = copy_out(user, &rec, len, cmd == ETHTOOL_CMD_GET_RULE_IDS ? ids : nullptr);
	kfree(ids);
	return err;
}

int change_rule(net_device *dev, u32 cmd, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->write_rx_classification)
		return -EOPNOTSUPP;
	ethtool_rxnfc rec;
	u32 len;
	TRY(copy_in(cmd, user, &rec, &len));
	if (cmd == ETHTOOL_CMD_INSERT_RULE && (rec.fs.flow_type & ETHTOOL_FLOW_RSS)) {
		// With the context flag, the ring in the low 32 bits of the cookie is an offset added to
		// the context's table entries. A driver without that ability can take only offset 0.
		if (!(ops->cap_flags & ETHTOOL_CAP_CONTEXT_RING_ADD) && u32(rec.fs.ring_cookie))
			return -EINVAL;
		// A rule may only point at a context that exists. The mutex covers just this lookup and is
		// dropped again before the driver's insert hook runs.
		if (rec.rule_cnt) {
			scaling_lock l(dev);
			if (!context_of(dev, rec.rule_cnt))
				return -EINVAL;
		}
	}
	TRY(ops->write_rx_classification(dev, &rec));
	// Insertion sends the record back because the driver may have filled in fields, for instance
	// the location it picked for the rule. Deletion has nothing to return.
	if (cmd == ETHTOOL_CMD_INSERT_RULE)
		return ethtool_copy_out(user, &rec, sizeof(rec));
	return 0;
}

u32 *alloc_table(u32 n)
{
	// A size of zero still allocates one entry, so a null result means a failed allocation and
	// nothing else.
	return static_cast<u32 *>(kcalloc(n ? n : 1, sizeof(u32), GFP_KERNEL));
}

/* The default spread: entry i is ring i mod rings; a device without rings has none. */
int fill_default_spread(u32 *table, u32 size, int rings)
{
	// This test also keeps the modulo below from dividing by zero. With 3 rings and 8 entries the
	// table becomes 0, 1, 2, 0, 1, 2, 0, 1.
	if (rings <= 0)
		return -EINVAL;
	for (u32 i = 0; i < size; i++)
		table[i] = i % u32(rings);
	return 0;
}

// The caller must have dealt with a negative ring count first, since the cast would make it a huge
// limit that lets every entry through. With 0 rings any nonempty table is refused.
int check_entries(const u32 *table, u32 size, int rings)
{
	for (u32 i = 0; i < size; i++)
		if (table[i] >= u32(rings))
			return -EINVAL;
	return 0;
}

int get_indirection(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->indirection_size || !ops->read_rx_hashing)
		return -EOPNOTSUPP;
	u32 size = ops->indirection_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	u8 *at = ethtool_user_at(user, 4);
	u32 want;
	TRY(ethtool_copy_in(&want, at, sizeof(want)));
	// The device's size is written back before the user's size is judged, so a caller can send 0
	// to ask for the size, and one whose buffer is too small gets -EINVAL but still learns the
	// size needed.
	TRY(ethtool_copy_out(at, &size, sizeof(size)));
	if (!want)
		return 0;
	if (want < size)
		return -EINVAL;
	u32 *table = alloc_table(size);
	if (!table)
		return -ENOMEM;
	ethtool_rxfh_params p = {};
	p.indir = table;
	int err;
	{
		scaling_lock l(dev);
		err = ops->read_rx_hashing(dev, &p);
	}
	if (!err)
		err = ethtool_copy_out(ethtool_user_at(user, 8), table, size * 4);
	kfree(table);
	return err;
}

int set_indirection(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->indirection_size || !ops->write_rx_hashing)
		return -EOPNOTSUPP;
	u32 size = ops->indirection_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	u32 want;
	TRY(ethtool_copy_in(&want, ethtool_user_at(user, 4), sizeof(want)));
	// Zero asks for the default spread. Any other size must match the device exactly, unlike the
	// read side, which accepts a larger buffer.
	if (want && want != size)
		return -EINVAL;
	u32 *table = alloc_table(size);
	if (!table)
		return -ENOMEM;
	int rings = ethtool_rx_ring_count(dev);
	int err = rings < 0 ? rings : 0;
	if (!err && !want)
		err = fill_default_spread(table, size, rings);
	else if (!err) {
		err = ethtool_copy_in(table, ethtool_user_at(user, 8), size * 4);
		if (!err)
			err = check_entries(table, size, rings);
	}
	if (!err) {
		ethtool_rxfh_params p = {};
		p.indir = table;
		p.indir_size = size;
		scaling_lock l(dev);
		err = ops->write_rx_hashing(dev, &p, nullptr);
		// Remembers whether the default table was chosen by a user; zero marks it as the driver's
		// to spread. highest_table_entry reads this to decide if the default table limits a
		// channel change. It is updated only once the driver has accepted the table.
		if (!err)
			dev->ethtool_state.rss_indir_user_size = want ? size : 0;
	}
	kfree(table);
	return err;
}

/* The highest entry of any table: the contexts', then the default one a user set. */
u32 highest_table_entry(net_device *dev)
{
	const ethtool_operations *ops = ops_of(dev);
	scaling_lock l(dev);
	u32 top = 0;
	int id = 0;
	// idr_get_next moves id to the next one in use, at or after its value, and returns null at the
	// end; the id++ steps past the context just seen.
	for (void *p; (p = idr_get_next(&dev->ethtool_state.rss_contexts, &id)); id++) {
		u32 m = ethtool_context_max_entry(static_cast<ethtool_rxfh_context *>(p));
		top = m > top ? m : top;
	}
	// A default table that no user set does not hold back a channel change, so only the contexts
	// count here.
	if (!dev->ethtool_state.rss_indir_user_size || !ops->indirection_size ||
	    !ops->read_rx_hashing)
		return top;
	u32 size = ops->indirection_size(dev);
	if (!size)
		return top;
	u32 *table = alloc_table(size);
	// A table that cannot be read must not be taken for an empty one. The largest u32 stands for
	// an unknown maximum and makes set_channels refuse the change.
	if (!table)
		return 0xffffffffu;
	ethtool_rxfh_params p = {};
	p.indir = table;
	if (ops->read_rx_hashing(dev, &p)) {
		top = 0xffffffffu;
	} else {
		for (u32 i = 0; i < size; i++)
			top = table[i] > top ? table[i] : top;
	}
	kfree(table);
	return top;
}

int set_channels(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->read_channels || !ops->write_channels)
		return -EOPNOTSUPP;
	ethtool_channels want;
	TRY(ethtool_copy_in(&want, user, sizeof(want)));
	ethtool_channels cur = {};
	cur.cmd = 0x3c;
	ops->read_channels(dev, &cur);
	// A request equal to the current state succeeds without reaching the driver or the checks
	// below.
	if (want.rx_count == cur.rx_count && want.tx_count == cur.tx_count &&
	    want.combined_count == cur.combined_count && want.other_count == cur.other_count)
		return 0;
	if (want.rx_count > cur.max_rx || want.tx_count > cur.max_tx ||
	    want.combined_count > cur.max_combined || want.other_count > cur.max_other)
		return -EINVAL;
	// The device must keep at least one way to receive and one to send: combined channels, or both
	// rx and tx. This also guarantees that n below is at least 1, so a highest ring of 0 never
	// blocks a change.
	if (!want.combined_count && (!want.rx_count || !want.tx_count))
		return -EINVAL;
	// Receive rings are the rx and combined channels together, added in 64 bits so the sum cannot
	// wrap. Rings are numbered from 0: if a table or rule uses ring 7, n must be at least 8. Each
	// lookup takes the scaling mutex itself, so it is not held here.
	u64 n = u64(want.rx_count) + want.combined_count;
	u64 rule_top = 0;
	if (ethtool_max_rule_ring(dev, &rule_top))
		rule_top = 0;
	if (highest_table_entry(dev) >= n)
		return -EINVAL;
	if (rule_top >= n)
		return -EINVAL;
	/* No receive queue has a memory provider or a lease here, so none is in use. */
	return ops->write_channels(dev, &want);
}

/* The scaling record's header with the device's sizes, after the checks both directions share. */
int scaling_header(net_device *dev, void *user, bool write, ethtool_rxfh_header *h, u32 *dev_indir,
		   u32 *dev_key)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !(write ? ops->write_rx_hashing != nullptr : ops->read_rx_hashing != nullptr))
		return -EOPNOTSUPP;
	*dev_indir = ops->indirection_size ? ops->indirection_size(dev) : 0;
	*dev_key = ops->hash_key_size ? ops->hash_key_size(dev) : 0;
	// The header keeps the sizes the user asked for, while the device's sizes go out through the
	// separate pointers, so both directions can compare them.
	TRY(ethtool_copy_in(h, user, sizeof(*h)));
	// Reserved bytes have to be zero so that they can be given a meaning later without old callers
	// sending garbage in them.
	if (h->rsvd8[0] || h->rsvd8[1] || h->rsvd32)
		return -EINVAL;
	if (h->rss_context && !ops->create_hashing_context)
		return -EOPNOTSUPP;
	return 0;
}

int get_scaling(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	u32 dev_indir, dev_key;
	ethtool_rxfh_header h;
	TRY(scaling_header(dev, user, false, &h, &dev_indir, &dev_key));
	// The requested sizes are saved before the header is overwritten with the device's. The header
	// goes out ahead of the mismatch test, so a caller sending zeros or wrong sizes still learns
	// the right ones.
	u32 user_indir = h.indir_size, user_key = h.key_size;
	h.indir_size = dev_indir;
	h.key_size = dev_key;
	TRY(ethtool_copy_out(user, &h, sizeof(h)));
	if ((user_indir && user_indir != dev_indir) || (user_key && user_key != dev_key))
		return -EINVAL;
	u32 bytes = user_key + 4 * user_indir;
	auto *data = static_cast<u8 *>(kzalloc(bytes ? bytes : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	// One buffer mirrors the user's layout after the 24-byte header: table first, then key. With
	// 128 entries the key begins at byte 512; if no table was asked for, it begins at 0.
	u32 *table = reinterpret_cast<u32 *>(data);
	u8 *key = data + 4 * user_indir;
	int err = 0;
	{
		scaling_lock l(dev);
		// An extra context is answered from the kernel's own copy, which set_scaling keeps up to
		// date; only the default context is read from the driver.
		if (h.rss_context) {
			ethtool_rxfh_context *ctx = context_of(dev, h.rss_context);
			if (!ctx) {
				err = -ENOENT;
			} else {
				if (user_indir)
					memcpy(table, ethtool_context_indir(ctx), 4 * user_indir);
				if (ops->cap_flags & ETHTOOL_CAP_PER_CONTEXT_KEY) {
					if (user_key)
						memcpy(key, ethtool_context_key(ctx), user_key);
					h.hfunc = ctx->hfunc;
				} else {
					// Without per-context keys, the context has no key or hash function of its own
					// to show. Clearing user_key also leaves the key out of the final copy.
					h.key_size = 0;
					user_key = 0;
					h.hfunc = 0;
				}
				h.input_xfrm = ctx->input_xfrm;
			}
		} else {
			ethtool_rxfh_params p = {};
			p.indir = user_indir ? table : nullptr;
			p.key = user_key ? key : nullptr;
			err = ops->read_rx_hashing(dev, &p);
			h.hfunc = p.hfunc;
			h.input_xfrm = p.input_xfrm;
		}
	}
	if (!err) {
		err = ethtool_copy_out(ethtool_user_at(user, 12), &h.key_size, 4);
		if (!err)
			err = ethtool_copy_out(ethtool_user_at(user, 16), &h.hfunc, 2);
		if (!err && (user_indir || user_key))
			err = ethtool_copy_out(ethtool_user_at(user, 24), data,
					       4 * user_indir + user_key);
	}
	kfree(data);
	return err;
}

/* Every hashable flow type of the default context must hash symmetrically. */
int check_symmetric_flows(net_device *dev)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops->read_hash_fields)
		return 0;
	for (u32 t = 1; t <= 30; t++) {
		if (t > 12 && t < 16)
			continue;
		ethtool_rxfh_fields f = {0, t, 0};
		// A flow type the driver cannot report is skipped rather than treated as a failure. The
		// caller holds the scaling mutex, as the driver hook requires.
		if (!ops->read_hash_fields(dev, &f) && !fields_symmetric(f.data))
			return -EINVAL;
	}
	return 0;
}

int set_scaling(net_device *dev, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	u32 dev_indir, dev_key;
	ethtool_rxfh_header h;
	TRY(scaling_header(dev, user, true, &h, &dev_indir, &dev_key));
	if (h.input_xfrm >= 3 && h.input_xfrm != ETHTOOL_XFRM_KEEP)
		return -EINVAL;
	if (h.input_xfrm != ETHTOOL_XFRM_KEEP && (h.input_xfrm & ~ops->rxfh_input_transforms))
		return -EOPNOTSUPP;
	if (h.indir_size && h.indir_size != ETHTOOL_INDIR_KEEP && h.indir_size != dev_indir)
		return -EINVAL;
	if (h.key_size && h.key_size != dev_key)
		return -EINVAL;
	bool create = h.rss_context == ETHTOOL_CONTEXT_NEW;
	// A request that would change nothing is refused, except when it creates a context, which is a
	// change in itself.
	if (!create && h.indir_size == ETHTOOL_INDIR_KEEP && !h.key_size && !h.hfunc &&
	    h.input_xfrm == ETHTOOL_XFRM_KEEP)
		return -EINVAL;
	bool per_context_key = ops->cap_flags & ETHTOOL_CAP_PER_CONTEXT_KEY;
	// Here an extra context may have only its own table; key, hash function and transform are
	// shared with the whole device and can be set through context 0 alone.
	if (h.rss_context && !per_context_key &&
	    (h.key_size || h.hfunc || (h.input_xfrm >= 1 && h.input_xfrm <= 254)))
		return -EOPNOTSUPP;

	u32 bytes = dev_key + 4 * dev_indir;
	auto *data = static_cast<u8 *>(kzalloc(bytes ? bytes : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	u32 *table = reinterpret_cast<u32 *>(data);
	u8 *key = data + 4 * dev_indir;
	ethtool_rxfh_params p = {};
	int rings = ethtool_rx_ring_count(dev);
	int err = rings < 0 ? rings : 0;
	bool table_given = false;
	// A table size of 0 means "delete" for an extra context and "back to the default spread" for
	// context 0. ETHTOOL_INDIR_KEEP matches neither branch and leaves p.indir null, which tells
	// the driver to leave the table alone.
	if (!err && h.indir_size == 0) {
		if (h.rss_context) {
			p.rss_delete = 1;
		} else {
			err = fill_default_spread(table, dev_indir, rings);
			p.indir = table;
			p.indir_size = dev_indir;
		}
	} else if (!err && h.indir_size == dev_indir) {
		err = ethtool_copy_in(table, ethtool_user_at(user, 24), 4 * dev_indir);
		if (!err)
			err = check_entries(table, dev_indir, rings);
		p.indir = table;
		p.indir_size = dev_indir;
		table_given = true;
	}
	if (!err && h.key_size) {
		// The key follows the table only if the user sent one. With 128 entries it is read from
		// byte 24 + 512 = 536, otherwise from byte 24.
		u32 at = 24 + (table_given ? 4 * dev_indir : 0);
		err = ethtool_copy_in(key, ethtool_user_at(user, at), dev_key);
		p.key = key;
		p.key_size = dev_key;
	}
	// All table and key input has been read and checked before the mutex is taken. From here on,
	// errors are carried in err down to the single unlock and free at the end.
	if (err) {
		kfree(data);
		return err;
	}

	mutex_lock(&dev->ethtool_state.rss_lock);
	ethtool_rxfh_context *ctx = nullptr;
	u32 id = h.rss_context;
	if (h.input_xfrm == 1 || h.input_xfrm == 2)
		err = check_symmetric_flows(dev);
	// A context that a classification rule still points to cannot be deleted. The mutex is already
	// held, which works because ethtool_context_busy does not take it.
	if (!err && p.rss_delete && !create)
		err = ethtool_context_busy(dev, id);
	if (!err && create && p.rss_delete)
		err = -EINVAL;
	if (!err && create) {
		ctx = ethtool_context_alloc(ops, dev_indir, dev_key);
		if (!ctx) {
			err = -ENOMEM;
		} else {
			// Ids start at 1 because 0 names the default context. A driver limit of 8 counts the
			// default too and gives 7 as the last id; without a limit the search ends at
			// 0xfffffffe, short of the top u32 value.
			u32 next = 1;
			unsigned long last =
			    ops->rxfh_max_contexts ? ops->rxfh_max_contexts - 1 : 0xfffffffeul;
			err = idr_alloc_at(&dev->ethtool_state.rss_contexts, ctx, &next, last,
					   GFP_KERNEL);
			if (err)
				kfree(ctx);
			else
				id = next;
		}
	} else if (!err && id) {
		ctx = context_of(dev, id);
		if (!ctx)
			err = -ENOENT;
	}
	if (!err) {
		p.rss_context = id;
		p.hfunc = h.hfunc;
		p.input_xfrm = h.input_xfrm;
		if (create) {
			err = ops->create_hashing_context(dev, ctx, &p, nullptr);
			// The context was entered in the table before the driver saw it, so a refusal has to
			// take it out again before freeing it, or later lookups would find freed memory.
			if (err) {
				(void)idr_remove(&dev->ethtool_state.rss_contexts, id);
				kfree(ctx);
			} else if (!p.key && per_context_key) {
				// The user gave no key, so the driver was to choose one and store it in the
				// context. An all-zero key suggests that it did not, which is worth a warning but
				// does not undo the creation.
				bool zero = true;
				for (u32 i = 0; i < dev_key; i++)
					zero &= !ethtool_context_key(ctx)[i];
				WARN_ON_ONCE(dev_key && zero);
			}
		} else if (p.rss_delete) {
			err = ops->remove_hashing_context
				  ? ops->remove_hashing_context(dev, ctx, id, nullptr)
				  : -EOPNOTSUPP;
		} else if (id) {
			err = ops->modify_hashing_context
				  ? ops->modify_hashing_context(dev, ctx, &p, nullptr)
				  : -EOPNOTSUPP;
		} else {
			err = ops->write_rx_hashing(dev, &p, nullptr);
		}
	}
	if (!err) {
		// The driver has already made the change, so a failed copy of the id only sets the return
		// value; the kernel's records below are updated all the same to stay in step with the
		// device.
		if (ethtool_copy_out(ethtool_user_at(user, 4), &id, sizeof(id)))
			err = -EFAULT;
		if (!id) {
			if (h.indir_size == 0)
				dev->ethtool_state.rss_indir_user_size = 0;
			else if (h.indir_size != ETHTOOL_INDIR_KEEP)
				dev->ethtool_state.rss_indir_user_size = dev_indir;
		}
		if (p.rss_delete) {
			// The context is freed only after the driver has let go of it and the id no longer
			// leads to it.
			WARN_ON(idr_remove(&dev->ethtool_state.rss_contexts, id) != ctx);
			kfree(ctx);
		} else if (ctx) {
			// Only what the request supplied is copied into the record; omitted parts keep their
			// earlier values, or what the driver wrote at creation. get_scaling and
			// highest_table_entry rely on this copy.
			if (p.indir) {
				memcpy(ethtool_context_indir(ctx), p.indir, 4 * dev_indir);
				ctx->indir_configured_size = dev_indir;
				ctx->indir_configured = 1;
			}
			if (p.key) {
				memcpy(ethtool_context_key(ctx), p.key, dev_key);
				ctx->key_configured = 1;
			}
			if (h.hfunc)
				ctx->hfunc = h.hfunc;
			if (h.input_xfrm != ETHTOOL_XFRM_KEEP)
				ctx->input_xfrm = h.input_xfrm;
		}
	}
	mutex_unlock(&dev->ethtool_state.rss_lock);
	kfree(data);
	return err;
}

// The loops over this range index queue_mask up to word 4095 / 32 = 127, so the mask must hold 128
// words.
constexpr u32 QUEUE_BITS = 4096;
constexpr u32 COALESCE_BYTES = sizeof(ethtool_coalesce);

bool queue_selected(const ethtool_per_queue_header &h, u32 q)
{
	return (h.queue_mask[q / 32] >> (q % 32)) & 1;
}

int coalesce_supported(const ethtool_operations *ops, const ethtool_coalesce &c)
{
	// Only nonzero parameters need support: bit i of the driver's mask covers params[i], and a
	// zero passes even where the driver lacks the setting.
	for (u32 i = 0; i < 22; i++)
		if (c.params[i] && !((ops->supported_coalesce_params >> i) & 1))
			return -EOPNOTSUPP;
	return 0;
}

int per_queue(net_device *dev, u32 perm_cmd, void *user)
{
	const ethtool_operations *ops = ops_of(dev);
	auto *h = static_cast<ethtool_per_queue_header *>(
	    kmalloc(sizeof(ethtool_per_queue_header), GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	int err = ethtool_copy_in(h, user, sizeof(*h));
	// The sub-command is read again from user memory here, so it must still equal the perm_cmd the
	// caller passed in; otherwise the user could swap it after that value was taken.
	if (!err && h->sub_command != perm_cmd)
		err = -EINVAL;
	if (!err && h->sub_command != 0x0e && h->sub_command != 0x0f)
		err = -EOPNOTSUPP;
	// Records are packed by selection, not by queue number: with queues 0 and 5 selected, queue 5
	// uses the second slot. That is why slot advances only for selected queues.
	u8 *slot = ethtool_user_at(user, sizeof(*h));
	if (!err && h->sub_command == 0x0e) {
		if (!ops || !ops->read_queue_coalescing)
			err = -EOPNOTSUPP;
		for (u32 q = 0; !err && q < QUEUE_BITS; q++) {
			if (!queue_selected(*h, q))
				continue;
			ethtool_coalesce c = {};
			c.cmd = 0x0e;
			err = ops->read_queue_coalescing(dev, q, &c);
			if (!err)
				err = ethtool_copy_out(slot, &c, COALESCE_BYTES);
			slot += COALESCE_BYTES;
		}
	} else if (!err) {
		if (!ops || !ops->write_queue_coalescing || !ops->read_queue_coalescing)
			err = -EOPNOTSUPP;
		u32 selected = 0;
		for (u32 q = 0; q < QUEUE_BITS; q++)
			selected += queue_selected(*h, q);
		auto *backup = static_cast<ethtool_coalesce *>(
		    kcalloc(selected ? selected : 1, COALESCE_BYTES, GFP_KERNEL));
		if (!err && !backup)
			err = -ENOMEM;
		u32 done = 0;
		for (u32 q = 0; !err && q < QUEUE_BITS; q++) {
			if (!queue_selected(*h, q))
				continue;
			// The old settings are saved before the new ones are read and written. done grows only
			// after a successful write, so backup[0] to backup[done - 1] belong to exactly the
			// queues that were changed.
			err = ops->read_queue_coalescing(dev, q, &backup[done]);
			ethtool_coalesce c;
			if (!err)
				err = ethtool_copy_in(&c, slot, COALESCE_BYTES);
			if (!err)
				err = coalesce_supported(ops, c);
			if (!err)
				err = ops->write_queue_coalescing(dev, q, &c);
			slot += COALESCE_BYTES;
			if (!err)
				done++;
		}
		/* After a failure the queues already written get their settings back. */
		for (u32 q = 0, i = 0; err && i < done && q < QUEUE_BITS; q++)
			if (queue_selected(*h, q))
				(void)ops->write_queue_coalescing(dev, q, &backup[i++]);
		kfree(backup);
	}
	kfree(h);
	return err;
}

// Runs as the idr_for_each callback during teardown. The driver's result is ignored because the
// context goes away regardless, and returning 0 keeps the walk going.
int free_context(int id, void *p, void *data)
{
	auto *dev = static_cast<net_device *>(data);
	auto *ctx = static_cast<ethtool_rxfh_context *>(p);
	if (dev->ethtool_ops && dev->ethtool_ops->remove_hashing_context)
		(void)dev->ethtool_ops->remove_hashing_context(dev, ctx, u32(id), nullptr);
	kfree(ctx);
	return 0;
}

u8 system_key[256];
bool system_key_ready;

} // namespace

extern "C" {

// The caller must have checked that the device has operations and a read_rx_classification hook. A
// negative value is the driver's error.
int ethtool_rule_count(net_device *dev)
{
	ethtool_rxnfc rec = {};
	rec.cmd = ETHTOOL_CMD_RULE_COUNT;
	int err = ops_of(dev)->read_rx_classification(dev, &rec, nullptr);
	return err ? err : int(rec.rule_cnt);
}

// *ring is written only on success. Having no rules is reported as -EINVAL, which set_channels
// treats as a highest ring of 0. The caller must not hold the scaling mutex, since the walk may
// take it.
int ethtool_max_rule_ring(net_device *dev, u64 *ring)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->read_rx_classification)
		return -EOPNOTSUPP;
	int count = ethtool_rule_count(dev);
	if (count <= 0)
		return -EINVAL;
	u64 top = 0;
	TRY(each_rule(dev, count, [&](const ethtool_rxnfc &rule) {
		if (!cookie_names_ring(rule.fs.ring_cookie))
			return 0;
		u64 r = rule.fs.ring_cookie;
		if (rule.flow_type & ETHTOOL_FLOW_RSS) {
			scaling_lock l(dev);
			ethtool_rxfh_context *ctx = context_of(dev, rule.rule_cnt);
			if (ctx)
				r += ethtool_context_max_entry(ctx);
			else
				WARN_ON_ONCE(1);
		}
		top = r > top ? r : top;
		return 0;
	}));
	*ring = top;
	return 0;
}

// An empty table gives 0, the same as a table that uses only ring 0. The caller holds the scaling
// mutex so the table cannot change during the scan.
u32 ethtool_context_max_entry(ethtool_rxfh_context *ctx)
{
	u32 top = 0;
	const u32 *table = ethtool_context_indir(ctx);
	for (u32 i = 0; i < ctx->indir_size; i++)
		top = table[i] > top ? table[i] : top;
	return top;
}

// Returns 0 if no rule uses the context, which includes drivers without classification. The
// callback's -EBUSY ends the walk at the first match; a rule that cannot be read also gives an
// error, so a deletion stops rather than guess.
int ethtool_context_busy(net_device *dev, u32 id)
{
	const ethtool_operations *ops = ops_of(dev);
	if (!ops || !ops->read_rx_classification)
		return 0;
	int count = ethtool_rule_count(dev);
	if (count < 0)
		return -EINVAL;
	if (!count)
		return 0;
	return each_rule(dev, count, [&](const ethtool_rxnfc &rule) {
		return (rule.fs.flow_type & ETHTOOL_FLOW_RSS) && rule.rule_cnt == id ? -EBUSY : 0;
	});
}

ethtool_rxfh_context *ethtool_context_alloc(const ethtool_operations *ops, u32 indir_size,
					    u32 key_size)
{
	// The driver's private area is rounded up to a multiple of 4 so the u32 table after it is
	// aligned: 6 bytes become 8. With 128 table entries and no larger reserve, key_off is then 8 +
	// 512 = 520.
	u32 priv = (ops->rxfh_priv_size + 3u) & ~3u;
	// The driver may reserve more room than the current sizes need, so the larger value wins.
	// indir_size still records the entries in use, which is what the scans go by.
	u32 indir = 4 * (indir_size > ops->rxfh_indir_space ? indir_size : ops->rxfh_indir_space);
	u32 key = key_size > ops->rxfh_key_space ? key_size : ops->rxfh_key_space;
	auto *ctx = static_cast<ethtool_rxfh_context *>(
	    kzalloc(sizeof(ethtool_rxfh_context) + priv + indir + key, GFP_KERNEL));
	if (!ctx)
		return nullptr;
	ctx->indir_size = indir_size;
	ctx->key_size = key_size;
	ctx->priv_size = ops->rxfh_priv_size;
	ctx->key_off = priv + indir;
	return ctx;
}

void ethtool_default_hash_key(u8 *buf, u32 len)
{
	// A request longer than the stored key warns and is cut to 256 bytes; the rest of buf is left
	// as the caller had it.
	if (WARN_ON(len > sizeof(system_key)))
		len = sizeof(system_key);
	// The key is drawn on first use and then kept, so later calls copy from the same bytes instead
	// of drawing new ones.
	if (!system_key_ready) {
		get_random_bytes(system_key, sizeof(system_key));
		system_key_ready = true;
	}
	memcpy(buf, system_key, len);
}

void ethtool_rss_contexts_free(net_device *dev)
{
	// The walk frees the contexts but leaves their stale pointers in the table, so idr_destroy
	// must follow before the mutex is released.
	mutex_lock(&dev->ethtool_state.rss_lock);
	(void)idr_for_each(&dev->ethtool_state.rss_contexts, free_context, dev);
	idr_destroy(&dev->ethtool_state.rss_contexts);
	mutex_unlock(&dev->ethtool_state.rss_lock);
}

// perm_cmd matters only to the per-queue command, whose sub-command is nested in the user's
// record. Commands not listed give -EOPNOTSUPP.
int ethtool_steering_command(net_device *dev, u32 cmd, u32 perm_cmd, void *user)
{
	switch (cmd) {
	case ETHTOOL_CMD_GET_HASH_FIELDS:
		return get_hash_fields(dev, user);
	case ETHTOOL_CMD_SET_HASH_FIELDS:
		return set_hash_fields(dev, user);
	case ETHTOOL_CMD_RX_RINGS:
		return rx_rings(dev, user);
	case ETHTOOL_CMD_RULE_COUNT:
	case ETHTOOL_CMD_GET_RULE:
	case ETHTOOL_CMD_GET_RULE_IDS:
		return get_rules(dev, cmd, user);
	case ETHTOOL_CMD_DELETE_RULE:
	case ETHTOOL_CMD_INSERT_RULE:
		return change_rule(dev, cmd, user);
	case ETHTOOL_CMD_GET_INDIRECTION:
		return get_indirection(dev, user);
	case ETHTOOL_CMD_SET_INDIRECTION:
		return set_indirection(dev, user);
	case ETHTOOL_CMD_SET_CHANNELS:
		return set_channels(dev, user);
	case ETHTOOL_CMD_GET_SCALING:
		return get_scaling(dev, user);
	case ETHTOOL_CMD_SET_SCALING:
		return set_scaling(dev, user);
	case ETHTOOL_CMD_PER_QUEUE:
		return per_queue(dev, perm_cmd, user);
	default:
		return -EOPNOTSUPP;
	}
}

} // extern "C"
