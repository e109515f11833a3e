/*
 * The file-system map: which physical ranges of a mounted volume are free,
 * which hold fixed metadata (super-block copies, descriptors, reserved
 * descriptors, bitmaps, inode tables) and, by elimination, which hold
 * anything else (owner unknown). Records come out in block order for a key
 * range, one at a time to an output function; a query resumes after the
 * last record of an earlier one, and a capacity of 0 only counts.
 *
 * Free space comes from the allocator's free-range walk group by group; a
 * free run that ends a group is held back so that it merges with a run
 * continuing in the next one.
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/dev_number.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>

namespace
{

constexpr int QUERY_STOP = 1;

struct meta_rec {
	u64 pblk;
	u64 len;
	u64 owner;
	bool dropped;
};

struct fsmap_query {
	ext4_fsmap_head *head;
	ext4_fsmap_format fmt;
	void *priv;
	u64 next; /* the next block expected */
	u32 dev;
	u64 low;   /* records ending at or before it are skipped */
	bool last; /* the closing dummy: only the gap before it counts */
	bool have_free;
	u64 free_pblk, free_len; /* the retained free run */
	meta_rec *meta;
	u32 nmeta;
};

int report(fsmap_query *q, u64 pblk, u64 len, u64 owner)
{
	ext4_fsmap_head *h = q->head;
	if (signal_fatal_pending(current))
		return -EINTR;
	u64 end = pblk + len;
	if (end <= q->low) {
		q->next = max(q->next, end);
		return 0;
	}
	if (!h->count) {
		if (h->entries == ~0u)
			return QUERY_STOP;
		if (pblk > q->next)
			h->entries++;
		if (!q->last && h->entries != ~0u)
			h->entries++;
		q->next = max(q->next, end);
		return 0;
	}
	if (pblk > q->next) {
		if (h->entries >= h->count)
			return QUERY_STOP;
		ext4_fsmap_rec gap = {.dev = q->dev,
				      .flags = EXT4_FSMAP_SPECIAL_OWNER,
				      .pblk = q->next,
				      .owner = EXT4_FSMAP_OWN_UNKNOWN,
				      .len = pblk - q->next};
		TRY(q->fmt(&gap, q->priv));
		h->entries++;
	}
	if (!q->last) {
		if (h->entries >= h->count)
			return QUERY_STOP;
		ext4_fsmap_rec rec = {.dev = q->dev,
				      .flags = EXT4_FSMAP_SPECIAL_OWNER,
				      .pblk = pblk,
				      .owner = owner,
				      .len = len};
		TRY(q->fmt(&rec, q->priv));
		h->entries++;
	}
	q->next = max(q->next, end);
	return 0;
}

int report_retained(fsmap_query *q)
{
	if (!q->have_free)
		return 0;
	q->have_free = false;
	return report(q, q->free_pblk, q->free_len, EXT4_FSMAP_OWN_FREE);
}

/* Metadata reported before the free run or used range at [start, end]. */
int report_meta_before(fsmap_query *q, u64 start, u64 end, bool overlapping)
{
	for (u32 k = 0; k < q->nmeta; k++) {
		meta_rec *m = &q->meta[k];
		if (m->dropped)
			continue;
		if (m->pblk + m->len <= q->next) {
			m->dropped = true;
			continue;
		}
		bool hit =
		    overlapping ? m->pblk <= end && m->pblk + m->len > start : m->pblk < start;
		if (!hit)
			continue;
		if (overlapping)
			TRY(report_retained(q));
		TRY(report(q, m->pblk, m->len, m->owner));
		m->dropped = true;
	}
	return 0;
}

/* The used clusters at the start of a group's walk: the metadata inside them. A used range
 * without metadata is left for the gap before the next record, so that it is reported as
 * one unknown record even when it runs on from an earlier group. */
int meta_step(super_block *sb, u32 group, u32 start, u32 len, void *priv)
{
	ext4_fs_info *s = EXT4_SB(sb);
	auto *q = static_cast<fsmap_query *>(priv);
	u64 first = ext4_group_first_block(s, group) + (u64(start) << s->cluster_bits);
	return report_meta_before(q, first, first + (u64(len) << s->cluster_bits), true);
}

int free_step(super_block *sb, u32 group, u32 start, u32 len, void *priv)
{
	ext4_fs_info *s = EXT4_SB(sb);
	auto *q = static_cast<fsmap_query *>(priv);
	u64 pblk = ext4_group_first_block(s, group) + (u64(start) << s->cluster_bits);
	u64 blocks = u64(len) << s->cluster_bits;
	if (q->have_free) {
		if (q->free_pblk + q->free_len == pblk) {
			q->free_len += blocks;
			return 0;
		}
		TRY(report_retained(q));
	}
	TRY(report_meta_before(q, pblk, pblk + blocks, false));
	if (pblk + blocks == ext4_group_first_block(s, group + 1)) {
		q->have_free = true;
		q->free_pblk = pblk;
		q->free_len = blocks;
		return 0;
	}
	return report(q, pblk, blocks, EXT4_FSMAP_OWN_FREE);
}

void add_meta(fsmap_query *q, u64 pblk, u64 len, u64 owner)
{
	if (len)
		q->meta[q->nmeta++] = {.pblk = pblk, .len = len, .owner = owner, .dropped = false};
}

/* Every group's fixed metadata, sorted by block and merged where one owner touches. */
int build_meta_list(super_block *sb, fsmap_query *q)
{
	ext4_fs_info *s = EXT4_SB(sb);
	q->meta = static_cast<meta_rec *>(
	    kvmalloc(sizeof(meta_rec) * 6 * size_t(s->groups_count), GFP_NOFS));
	if (!q->meta)
		return -ENOMEM;
	bool meta_bg = ext4_has_incompat(s, EXT4_INCOMPAT_META_BG);
	u32 first_meta = le32_to_cpu(s->es->first_meta_bg);
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!d)
			return -EUCLEAN;
		u64 b = ext4_group_first_block(s, g);
		bool backup = ext4_group_has_super_backup(s, g);
		if (backup)
			add_meta(q, b++, 1, EXT4_FSMAP_OWN_FS);
		u32 gdt = ext4_group_gdt_blocks(s, g);
		add_meta(q, b, gdt, EXT4_FSMAP_OWN_GDT);
		b += gdt;
		/* Reserved descriptors follow the descriptor backups of the plain layout. */
		if (backup && (!meta_bg || g / s->desc_per_block < first_meta))
			add_meta(q, b, le16_to_cpu(s->es->reserved_gdt_blocks),
				 EXT4_FSMAP_OWN_RESV_GDT);
		add_meta(q, ext4_block_bitmap(s, d), 1, EXT4_FSMAP_OWN_BLKBM);
		add_meta(q, ext4_inode_bitmap(s, d), 1, EXT4_FSMAP_OWN_INOBM);
		add_meta(q, ext4_inode_table(s, d), s->itb_per_group, EXT4_FSMAP_OWN_INODES);
	}
	/* Stable insertion sort: most records arrive in order already. */
	for (u32 k = 1; k < q->nmeta; k++) {
		meta_rec m = q->meta[k];
		u32 j = k;
		for (; j > 0 && q->meta[j - 1].pblk > m.pblk; j--)
			q->meta[j] = q->meta[j - 1];
		q->meta[j] = m;
	}
	u32 out = 0;
	for (u32 k = 0; k < q->nmeta; k++) {
		meta_rec *prev = out ? &q->meta[out - 1] : nullptr;
		if (prev && prev->owner == q->meta[k].owner &&
		    prev->pblk + prev->len == q->meta[k].pblk)
			prev->len += q->meta[k].len;
		else
			q->meta[out++] = q->meta[k];
	}
	q->nmeta = out;
	return 0;
}

int data_device_query(super_block *sb, fsmap_query *q, const ext4_fsmap_rec *high_key)
{
	ext4_fs_info *s = EXT4_SB(sb);
	u64 first = s->first_data_block, end = s->blocks_count;
	u64 low = q->low, high = high_key->pblk;
	if (low >= end)
		return 0;
	low = max(low, first);
	high = min(high, end - 1);
	if (high < low)
		return 0;
	u32 g_low, off_low, g_high, off_high;
	ext4_block_to_group_offset(s, low, &g_low, &off_low);
	ext4_block_to_group_offset(s, high, &g_high, &off_high);
	int err = build_meta_list(sb, q);
	for (u32 g = g_low; !err && g <= g_high; g++) {
		u32 from = g == g_low ? off_low : 0;
		u32 to = g == g_high ? off_high : ext4_group_cluster_count(s, g) - 1;
		err = ext4_mb_query_free_ranges(sb, g, from, to, meta_step, free_step, q);
	}
	if (!err)
		err = report_retained(q);
	if (!err) {
		q->last = true;
		err = report(q, high + 1, 0, EXT4_FSMAP_OWN_FREE);
	}
	kvfree(q->meta);
	q->meta = nullptr;
	q->nmeta = 0;
	return err;
}

/* An external log's one record: its blocks on its own device, from a query at its start. */
int log_device_query(fsmap_query *q, jbd2_journal *j)
{
	if (q->low)
		return 0;
	return report(q, j->start_block, j->total_len, EXT4_FSMAP_OWN_LOG);
}

/* a below b: by device, then physical start, then owner. */
bool key_below(const ext4_fsmap_rec &a, const ext4_fsmap_rec &b)
{
	if (a.dev != b.dev)
		return a.dev < b.dev;
	if (a.pblk != b.pblk)
		return a.pblk < b.pblk;
	return a.owner < b.owner;
}

} // namespace

extern "C" {

int ext4_getfsmap(super_block *sb, ext4_fsmap_head *head, ext4_fsmap_format fmt, void *priv)
{
	/* The volume's own device, and an external log's when the journal has one. */
	struct device_handler {
		u32 dev;
		bool log;
	} handlers[2] = {{dev_encode32(sb->dev), false}, {0, true}};
	u32 nr = 1;
	jbd2_journal *j = EXT4_SB(sb)->journal;
	if (j && j->dev != sb->bdev) {
		handlers[1].dev = dev_encode32(j->dev->devnum);
		nr = 2;
		if (handlers[1].dev < handlers[0].dev) {
			device_handler t = handlers[0];
			handlers[0] = handlers[1];
			handlers[1] = t;
		}
	}
	if (head->iflags)
		return -EINVAL;
	for (const ext4_fsmap_rec &k : head->keys) {
		bool known = k.dev == 0 || k.dev == ~0u;
		for (u32 h = 0; h < nr; h++)
			known = known || k.dev == handlers[h].dev;
		if (!known)
			return -EINVAL;
	}
	head->entries = 0;
	ext4_fsmap_rec low = head->keys[0];
	low.pblk += low.len;
	low.owner = 0;
	low.len = 0;
	if (!key_below(low, head->keys[1]))
		return -EINVAL;
	fsmap_query q = {};
	q.head = head;
	q.fmt = fmt;
	q.priv = priv;
	q.next = head->keys[0].pblk + head->keys[0].len;
	int err = 0;
	const ext4_fsmap_rec all = {
	    .dev = ~0u, .flags = ~0u, .pblk = ~0ull, .owner = ~0ull, .len = ~0ull};
	for (u32 h = 0; h < nr && !err; h++) {
		u32 dev = handlers[h].dev;
		if (low.dev > dev)
			continue;
		if (head->keys[1].dev < dev)
			break;
		const ext4_fsmap_rec *high = head->keys[1].dev == dev ? &head->keys[1] : &all;
		/* A later device is mapped from its start. */
		if (dev > low.dev) {
			low = {};
			q.next = 0;
		}
		q.dev = dev;
		q.low = low.pblk;
		q.last = false;
		err = handlers[h].log ? log_device_query(&q, j) : data_device_query(sb, &q, high);
	}
	head->oflags = EXT4_FSMAP_HEAD_DEV_T;
	return err;
}
}
