/*
 * The message ring: reservation, commit, extension and reading of records
 * (see printk_ringbuffer.h). Every shared word changes by compare-and-
 * exchange, and a writer keeps external interrupts off from its reservation
 * to its commit, so a writer interrupted by another writer stays safe; a
 * reader validates what it copied by reading the descriptor again.
 */
#include "printk_ringbuffer.h"

#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/vmcore_info.h>

#include <asm/irqflags.h>

namespace
{

/*
 * The kernel's built-in ring is zero-filled data (270 KB the boot wrapper
 * need not inflate), set up by printk_ring_builtin_init before the first
 * message; hosted builds have no such start-up and keep the ready state.
 */
#if defined(__powerpc__)
constinit prb_storage<11, 16> printk_rb_storage{prb_zeroed};
#else
constinit prb_storage<11, 16> printk_rb_storage;
#endif

u32 desc_count(const prb_desc_ring *dr)
{
	return u32(1) << dr->count_bits;
}
u32 id_of(u32 sv)
{
	return sv & DESC_ID_MASK;
}
desc_state state_of(u32 sv)
{
	return desc_state(sv >> DESC_STATE_SHIFT);
}
u32 read_u32(const atomic_t *a)
{
	return u32(atomic_read(a));
}
bool cmpxchg_u32(atomic_t *a, u32 *old, u32 val)
{
	int o = int(*old);
	bool done = atomic_try_cmpxchg(a, &o, int(val));
	*old = u32(o);
	return done;
}
prb_desc *to_desc(const prb_desc_ring *dr, u64 n)
{
	return &dr->descs[n & (desc_count(dr) - 1)];
}
printk_info *to_info(const prb_desc_ring *dr, u64 n)
{
	return &dr->infos[n & (desc_count(dr) - 1)];
}
/* The ID that occupied the slot of `id` one lap earlier. */
u32 id_prev_wrap(const prb_desc_ring *dr, u32 id)
{
	return (id - desc_count(dr)) & DESC_ID_MASK;
}

u32 data_size(const prb_data_ring *r)
{
	return u32(1) << r->size_bits;
}
u32 data_index(const prb_data_ring *r, u32 lpos)
{
	return lpos & (data_size(r) - 1);
}
u32 data_wraps(const prb_data_ring *r, u32 lpos)
{
	return lpos >> r->size_bits;
}
bool lpos_dataless(u32 lpos)
{
	return lpos & 1;
}
bool blk_dataless(const prb_data_blk_lpos *b)
{
	return lpos_dataless(b->begin) && lpos_dataless(b->next);
}
/* Whether `a` lies before `b` within one ring size. */
bool lpos_before(const prb_data_ring *r, u32 a, u32 b)
{
	return b - a - 1 < data_size(r);
}

/* A block: the owning descriptor ID, then the text. */
u32 *block_id(const prb_data_ring *r, u32 lpos)
{
	return reinterpret_cast<u32 *>(r->data + data_index(r, lpos));
}
char *block_text(const prb_data_ring *r, u32 lpos)
{
	return r->data + data_index(r, lpos) + sizeof(u32);
}

u32 to_blk_size(u32 size)
{
	return (size + u32(sizeof(u32)) + 3) & ~u32(3);
}

/* Text of this size fits in a block of at most half the ring (0 always fits). */
bool data_check_size(const prb_data_ring *r, u32 size)
{
	if (size == 0)
		return true;
	if (size > data_size(r))
		return false;
	return to_blk_size(size) <= data_size(r) / 2;
}

/* Where a block of `size` bytes beginning at `begin` ends; a block never straddles the end. */
u32 next_lpos(const prb_data_ring *r, u32 begin, u32 size)
{
	u32 next = begin + size;
	if (data_wraps(r, begin) == data_wraps(r, next - 1))
		return next;
	return ((data_wraps(r, begin) + 1) << r->size_bits) + size;
}

struct desc_copy {
	u32 state_var;
	prb_data_blk_lpos lpos;
	u64 seq;
	u32 caller_id;
};

/*
 * A consistent copy of descriptor `id`: the state is that of a second read
 * after the copy. False for a miss (the slot holds another ID, which
 * out->state_var shows).
 */
bool desc_read(const prb_desc_ring *dr, u32 id, desc_copy *out, desc_state *state)
{
	prb_desc *d = to_desc(dr, id);
	printk_info *info = to_info(dr, id);
	u32 sv = read_u32(&d->state_var);
	out->state_var = sv;
	if (id_of(sv) != id)
		return false;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	out->lpos.begin = load_once(d->text_blk_lpos.begin);
	out->lpos.next = load_once(d->text_blk_lpos.next);
	out->seq = load_once(info->seq);
	out->caller_id = load_once(info->caller_id);
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	sv = read_u32(&d->state_var);
	out->state_var = sv;
	if (id_of(sv) != id)
		return false;
	*state = state_of(sv);
	return true;
}

/* Makes the finalized block at `begin`..`end` walk reusable; the walk's end in *next. */
bool data_make_reusable(printk_ringbuffer *rb, u32 begin, u32 end, u32 *next)
{
	prb_data_ring *r = &rb->text_data_ring;
	prb_desc_ring *dr = &rb->desc_ring;

	while (lpos_before(r, begin, end)) {
		u32 id = load_once(*block_id(r, begin));
		desc_copy d;
		desc_state st;
		if (!desc_read(dr, id, &d, &st))
			return false;
		if (st == desc_state::reserved || st == desc_state::committed)
			return false;
		if (d.lpos.begin != begin)
			return false;
		if (st == desc_state::finalized) {
			u32 old = prb_desc_sv(id, desc_state::finalized);
			(void)cmpxchg_u32(&to_desc(dr, id)->state_var, &old,
					  prb_desc_sv(id, desc_state::reusable));
		}
		begin = d.lpos.next;
	}
	*next = begin;
	return true;
}

/* Frees the text ring up to `lpos` by recycling the oldest blocks. */
bool data_push_tail(printk_ringbuffer *rb, u32 lpos)
{
	prb_data_ring *r = &rb->text_data_ring;
	if (lpos_dataless(lpos))
		return true;

	u32 tail = read_u32(&r->tail_lpos);
	while (lpos_before(r, tail, lpos)) {
		u32 next;
		if (!data_make_reusable(rb, tail, lpos, &next)) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			u32 now = read_u32(&r->tail_lpos);
			if (now == tail)
				return false;
			tail = now;
			continue;
		}
		__atomic_thread_fence(__ATOMIC_RELEASE);
		if (cmpxchg_u32(&r->tail_lpos, &tail, next))
			break;
	}
	return true;
}

/* Gives up the oldest descriptor, `tail_id`, with its text block. */
bool desc_push_tail(printk_ringbuffer *rb, u32 tail_id)
{
	prb_desc_ring *dr = &rb->desc_ring;
	desc_copy d;
	desc_state st;

	if (!desc_read(dr, tail_id, &d, &st)) {
		/* One lap behind: another writer is reserving the slot right now. */
		return id_of(d.state_var) != id_prev_wrap(dr, tail_id);
	}
	if (st == desc_state::reserved || st == desc_state::committed)
		return false;
	if (st == desc_state::finalized) {
		u32 old = prb_desc_sv(tail_id, desc_state::finalized);
		(void)cmpxchg_u32(&to_desc(dr, tail_id)->state_var, &old,
				  prb_desc_sv(tail_id, desc_state::reusable));
	}
	if (!data_push_tail(rb, d.lpos.next))
		return false;

	u32 next_id = (tail_id + 1) & DESC_ID_MASK;
	if (desc_read(dr, next_id, &d, &st) &&
	    (st == desc_state::finalized || st == desc_state::reusable)) {
		u32 old = tail_id;
		(void)cmpxchg_u32(&dr->tail_id, &old, next_id);
		return true;
	}
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return read_u32(&dr->tail_id) != tail_id;
}

bool desc_reserve(printk_ringbuffer *rb, u32 *id_out)
{
	prb_desc_ring *dr = &rb->desc_ring;
	u32 head = read_u32(&dr->head_id);
	u32 id;
	u32 prev;

	do {
		id = (head + 1) & DESC_ID_MASK;
		prev = id_prev_wrap(dr, id);
		if (prev == read_u32(&dr->tail_id) && !desc_push_tail(rb, prev))
			return false;
	} while (!cmpxchg_u32(&dr->head_id, &head, id));

	prb_desc *d = to_desc(dr, id);
	u32 old = read_u32(&d->state_var);
	if (WARN_ON_ONCE(old != 0 && old != prb_desc_sv(prev, desc_state::reusable)))
		return false;
	/* The slot is this writer's once the head moved to it: a store claims it. */
	atomic_set(&d->state_var, int(prb_desc_sv(id, desc_state::reserved)));
	*id_out = id;
	return true;
}

/* Hands out the text area of a new block of `size` text bytes for descriptor `id`. */
char *data_alloc(printk_ringbuffer *rb, u32 size, prb_data_blk_lpos *blk, u32 id)
{
	prb_data_ring *r = &rb->text_data_ring;
	if (size == 0) {
		blk->begin = blk->next = PRB_EMPTY_LINE_LPOS;
		return nullptr;
	}
	size = to_blk_size(size);
	u32 begin = read_u32(&r->head_lpos);
	u32 next;
	do {
		next = next_lpos(r, begin, size);
		if (WARN_ON_ONCE(next - begin > data_size(r)) ||
		    !data_push_tail(rb, next - data_size(r))) {
			blk->begin = blk->next = PRB_FAILED_LPOS;
			return nullptr;
		}
	} while (!cmpxchg_u32(&r->head_lpos, &begin, next));

	store_once(*block_id(r, begin), id);
	char *text = block_text(r, begin);
	if (data_wraps(r, begin) != data_wraps(r, next - 1)) {
		store_once(*block_id(r, 0), id);
		text = block_text(r, 0);
	}
	__atomic_thread_fence(__ATOMIC_RELEASE);
	blk->begin = begin;
	blk->next = next;
	return text;
}

/* Where a block's text lies and how many bytes it holds (data-less: empty or null). */
const char *get_data(const prb_data_ring *r, const prb_data_blk_lpos *b, u32 *len)
{
	if (blk_dataless(b)) {
		if (b->begin == PRB_EMPTY_LINE_LPOS && b->next == PRB_EMPTY_LINE_LPOS) {
			*len = 0;
			return "";
		}
		return nullptr;
	}
	const char *text;
	if (data_wraps(r, b->begin) == data_wraps(r, b->next - 1)) {
		text = block_text(r, b->begin);
		*len = b->next - b->begin;
	} else if (data_wraps(r, b->begin + data_size(r)) == data_wraps(r, b->next - 1)) {
		text = block_text(r, 0);
		*len = data_index(r, b->next);
	} else {
		WARN_ON_ONCE(1);
		return nullptr;
	}
	if (WARN_ON_ONCE((b->begin & 3) || (b->next & 3)))
		return nullptr;
	if (WARN_ON_ONCE(*len <= sizeof(u32) || !data_check_size(r, *len - u32(sizeof(u32)))))
		return nullptr;
	*len -= u32(sizeof(u32));
	return text;
}

u32 space_used(const prb_data_ring *r, const prb_data_blk_lpos *b)
{
	if (blk_dataless(b))
		return 0;
	if (data_wraps(r, b->begin) == data_wraps(r, b->next - 1))
		return b->next - b->begin;
	return data_index(r, b->next) + data_size(r) - data_index(r, b->begin);
}

/* Grows the newest block of descriptor `id` to `size` text bytes, its text kept. */
char *data_realloc(printk_ringbuffer *rb, u32 size, prb_data_blk_lpos *blk, u32 id)
{
	prb_data_ring *r = &rb->text_data_ring;
	u32 head = read_u32(&r->head_lpos);
	if (head != blk->next)
		return nullptr;
	u32 old_len;
	char *old_text = const_cast<char *>(get_data(r, blk, &old_len));
	if (!old_text)
		return nullptr;

	u32 next = next_lpos(r, blk->begin, to_blk_size(size));
	if (!lpos_before(r, head, next))
		return old_text;
	if (WARN_ON_ONCE(next - blk->begin > data_size(r)))
		return nullptr;
	if (!data_push_tail(rb, next - data_size(r)))
		return nullptr;
	if (!cmpxchg_u32(&r->head_lpos, &head, next))
		return nullptr;

	char *text = old_text;
	bool wrapped_before = data_wraps(r, blk->begin) != data_wraps(r, blk->next - 1);
	if (!wrapped_before && data_wraps(r, blk->begin) != data_wraps(r, next - 1)) {
		store_once(*block_id(r, 0), id);
		text = block_text(r, 0);
		memcpy(text, old_text, old_len);
	}
	blk->next = next;
	return text;
}

/* Copies up to buf_size bytes of the `len`-byte text; counts its lines when asked. */
bool copy_data(const prb_data_ring *r, const prb_data_blk_lpos *b, u32 len, char *buf, u32 buf_size,
	       unsigned *line_count)
{
	if ((!buf || !buf_size) && !line_count)
		return true;
	u32 have;
	const char *text = get_data(r, b, &have);
	if (!text || have < len)
		return false;
	if (line_count) {
		unsigned lines = 1;
		for (u32 i = 0; i < len; i++)
			lines += text[i] == '\n';
		*line_count = lines;
	}
	if (buf && buf_size)
		memcpy(buf, text, min(len, buf_size));
	return true;
}

/* 0: record `seq` of descriptor `id` is readable; -ENOENT: its text was lost; -EINVAL: not there.
 */
int desc_read_finalized_seq(const prb_desc_ring *dr, u32 id, u64 seq, desc_copy *d)
{
	desc_state st;
	if (!desc_read(dr, id, d, &st) || st == desc_state::reserved ||
	    st == desc_state::committed || d->seq != seq)
		return -EINVAL;
	if (st == desc_state::reusable ||
	    (d->lpos.begin == PRB_FAILED_LPOS && d->lpos.next == PRB_FAILED_LPOS))
		return -ENOENT;
	return 0;
}

int prb_read(printk_ringbuffer *rb, u64 seq, prb_record *r, unsigned *line_count)
{
	prb_desc_ring *dr = &rb->desc_ring;
	u32 id = id_of(read_u32(&to_desc(dr, seq)->state_var));
	desc_copy d;
	int err = desc_read_finalized_seq(dr, id, seq, &d);
	if (err || (!r && !line_count))
		return err;
	printk_info *info = to_info(dr, id);
	u32 len = load_once(info->text_len);
	if (r && r->info)
		memcpy(r->info, info, sizeof(*info));
	if (!copy_data(&rb->text_data_ring, &d.lpos, len, r ? r->text_buf : nullptr,
		       r ? r->text_buf_size : 0, line_count))
		return -ENOENT;
	return desc_read_finalized_seq(dr, id, seq, &d);
}

/* The sequence number of the oldest descriptor, read until it is consistent. */
u64 first_seq(printk_ringbuffer *rb)
{
	prb_desc_ring *dr = &rb->desc_ring;
	for (;;) {
		u32 id = read_u32(&dr->tail_id);
		desc_copy d;
		desc_state st;
		if (desc_read(dr, id, &d, &st) &&
		    (st == desc_state::finalized || st == desc_state::reusable))
			return d.seq;
	}
}

u64 last_finalized_seq(printk_ringbuffer *rb)
{
	u32 low = read_u32(&rb->desc_ring.last_finalized_seq);
	u64 tail = first_seq(rb);
	return tail + u64(s64(s32(low - u32(tail))));
}

void update_last_finalized(printk_ringbuffer *rb)
{
	const prb_desc_ring *dr = &rb->desc_ring;
	u64 old = last_finalized_seq(rb);
	for (;;) {
		u64 fin = old;
		u64 attempt = fin + 1;
		/* The next record is usually readable as it is; the skipping read handles the
		 * rest. */
		while (!prb_read(rb, attempt, nullptr, nullptr) ||
		       prb_read_skipping(rb, &attempt, nullptr, nullptr, panic_on_this_cpu())) {
			fin = attempt;
			/* Nothing follows the head: a record reserved after it updates this
			 * itself once final. */
			if (id_of(read_u32(&to_desc(dr, attempt)->state_var)) ==
			    read_u32(&dr->head_id))
				break;
			attempt++;
		}
		if (fin == old)
			return;
		u32 low = u32(old);
		if (cmpxchg_u32(&rb->desc_ring.last_finalized_seq, &low, u32(fin)))
			return;
		old = last_finalized_seq(rb);
	}
}

void desc_make_final(printk_ringbuffer *rb, u32 id)
{
	u32 old = prb_desc_sv(id, desc_state::committed);
	/* Usually already final: spare the exchange. */
	if (read_u32(&to_desc(&rb->desc_ring, id)->state_var) != old)
		return;
	if (cmpxchg_u32(&to_desc(&rb->desc_ring, id)->state_var, &old,
			prb_desc_sv(id, desc_state::finalized)))
		update_last_finalized(rb);
}

void commit_as(prb_writer_entry *e, desc_state st)
{
	prb_desc *d = to_desc(&e->rb->desc_ring, e->id);
	/* Only the owner changes a reserved descriptor: a release store does. */
	WARN_ON_ONCE(read_u32(&d->state_var) != prb_desc_sv(e->id, desc_state::reserved));
	__atomic_thread_fence(__ATOMIC_RELEASE);
	atomic_set(&d->state_var, int(prb_desc_sv(e->id, st)));
	arch_local_irq_restore(e->irqflags);
}

void clear_record(prb_record *r)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = 0;
}

} // namespace

extern "C" {

constinit printk_ringbuffer printk_rb_static = printk_rb_storage.ring();
printk_ringbuffer *prb = &printk_rb_static;

void printk_ring_builtin_init(void)
{
	printk_rb_storage.set_initial_state();
}

void prb_setup(printk_ringbuffer *rb, char *text_buf, u32 size_bits, prb_desc *descs,
	       u32 count_bits, printk_info *infos)
{
	u32 count = u32(1) << count_bits;
	memset(descs, 0, count * sizeof(*descs));
	memset(infos, 0, count * sizeof(*infos));
	u32 desc0 = prb_desc0_id(count_bits);

	rb->desc_ring = {.count_bits = count_bits,
			 .descs = descs,
			 .infos = infos,
			 .head_id = ATOMIC_INIT(int(desc0)),
			 .tail_id = ATOMIC_INIT(int(desc0)),
			 .last_finalized_seq = ATOMIC_INIT(0)};
	u32 start = 0u - (u32(1) << size_bits);
	rb->text_data_ring = {.size_bits = size_bits,
			      .data = text_buf,
			      .head_lpos = ATOMIC_INIT(int(start)),
			      .tail_lpos = ATOMIC_INIT(int(start))};
	atomic_set(&rb->fail, 0);

	atomic_set(&descs[count - 1].state_var, int(prb_desc_sv(desc0, desc_state::reusable)));
	descs[count - 1].text_blk_lpos = {PRB_FAILED_LPOS, PRB_FAILED_LPOS};
	infos[0].seq = u64(0) - count;
	infos[count - 1].seq = 0;
}

bool prb_reserve_record(prb_writer_entry *e, printk_ringbuffer *rb, prb_record *r)
{
	prb_desc_ring *dr = &rb->desc_ring;
	if (!data_check_size(&rb->text_data_ring, r->text_buf_size)) {
		clear_record(r);
		return false;
	}
	e->irqflags = arch_local_irq_save();
	u32 id;
	if (!desc_reserve(rb, &id)) {
		atomic_inc(&rb->fail);
		arch_local_irq_restore(e->irqflags);
		clear_record(r);
		return false;
	}
	prb_desc *d = to_desc(dr, id);
	printk_info *info = to_info(dr, id);
	u64 seq = info->seq;
	u32 slot = id & (desc_count(dr) - 1);
	seq = (seq == 0 && slot != 0) ? slot : seq + desc_count(dr);
	/* A fresh record: the device strings need only be empty (their readers stop at the
	 * NUL), which spares clearing 64 bytes per message. */
	info->seq = seq;
	info->ts_nsec = 0;
	info->text_len = 0;
	info->facility = 0;
	info->flags_level = 0;
	info->caller_id = 0;
	info->dev_info.subsystem[0] = '\0';
	info->dev_info.device[0] = '\0';

	e->rb = rb;
	e->id = id;
	if (seq > 0)
		desc_make_final(rb, (id - 1) & DESC_ID_MASK);

	r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	if (r->text_buf_size && !r->text_buf) {
		prb_commit_record(e);
		clear_record(r);
		return false;
	}
	r->info = info;
	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;
}

void prb_commit_record(prb_writer_entry *e)
{
	commit_as(e, desc_state::committed);
	/* A newer record exists: this one can no longer be extended. */
	if (read_u32(&e->rb->desc_ring.head_id) != e->id)
		desc_make_final(e->rb, e->id);
}

void prb_finalize_record(prb_writer_entry *e)
{
	printk_ringbuffer *rb = e->rb;
	prb_desc_ring *dr = &rb->desc_ring;
	u32 seq = u32(load_once(to_info(dr, e->id)->seq));
	commit_as(e, desc_state::finalized);
	/*
	 * The usual case: every older record was final and none follows this
	 * one, so it becomes the last final record without a walk. A writer
	 * that came in between moves the mark itself: the exchange then fails
	 * and the walk decides.
	 */
	u32 before = seq - 1;
	if (read_u32(&dr->head_id) == e->id && cmpxchg_u32(&dr->last_finalized_seq, &before, seq))
		return;
	update_last_finalized(rb);
}

bool prb_extend_last_record(prb_writer_entry *e, printk_ringbuffer *rb, prb_record *r,
			    u32 caller_id, u32 max_size)
{
	prb_desc_ring *dr = &rb->desc_ring;
	prb_data_ring *tr = &rb->text_data_ring;

	e->irqflags = arch_local_irq_save();
	u32 id = read_u32(&dr->head_id);
	prb_desc *d = to_desc(dr, id);
	printk_info *info = to_info(dr, id);
	u32 old = prb_desc_sv(id, desc_state::committed);
	if (load_once(info->caller_id) != caller_id ||
	    !cmpxchg_u32(&d->state_var, &old, prb_desc_sv(id, desc_state::reserved))) {
		arch_local_irq_restore(e->irqflags);
		clear_record(r);
		return false;
	}
	e->rb = rb;
	e->id = id;

	if (blk_dataless(&d->text_blk_lpos)) {
		if (info->text_len != 0) {
			pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}
		if (!data_check_size(tr, r->text_buf_size) || r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	} else {
		u32 have;
		if (!get_data(tr, &d->text_blk_lpos, &have))
			goto fail;
		if (have < info->text_len) {
			pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len,
				     have);
			info->text_len = u16(have);
		}
		r->text_buf_size += info->text_len;
		if (!data_check_size(tr, r->text_buf_size) || r->text_buf_size > max_size)
			goto fail;
		r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	}
	if (r->text_buf_size && !r->text_buf)
		goto fail;
	r->info = info;
	e->text_space = space_used(tr, &d->text_blk_lpos);
	return true;

fail:
	prb_commit_record(e);
	clear_record(r);
	return false;
}

bool prb_read_skipping(printk_ringbuffer *rb, u64 *seq, prb_record *r, unsigned *line_count,
		       bool panic_reader)
{
	for (;;) {
		int err = prb_read(rb, *seq, r, line_count);
		if (!err)
			return true;
		u64 tail = first_seq(rb);
		if (*seq < tail)
			*seq = tail;
		else if (err == -ENOENT)
			(*seq)++;
		else if (panic_reader && *seq + 1 < prb_seq_after_head(rb))
			(*seq)++;
		else
			return false;
	}
}

bool prb_read_record(printk_ringbuffer *rb, u64 seq, prb_record *r)
{
	return prb_read_skipping(rb, &seq, r, nullptr, panic_on_this_cpu());
}

bool prb_read_record_info(printk_ringbuffer *rb, u64 seq, printk_info *info, unsigned *line_count)
{
	prb_record r = {.info = info, .text_buf = nullptr, .text_buf_size = 0};
	return prb_read_skipping(rb, &seq, &r, line_count, panic_on_this_cpu());
}

u64 prb_first_readable_seq(printk_ringbuffer *rb)
{
	u64 seq = 0;
	if (!prb_read_skipping(rb, &seq, nullptr, nullptr, panic_on_this_cpu()))
		return 0;
	return seq;
}

u64 prb_next_unread_seq(printk_ringbuffer *rb)
{
	u64 seq = last_finalized_seq(rb);
	if (seq != 0)
		seq++;
	while (prb_read_skipping(rb, &seq, nullptr, nullptr, panic_on_this_cpu()))
		seq++;
	return seq;
}

u64 prb_seq_after_head(printk_ringbuffer *rb)
{
	prb_desc_ring *dr = &rb->desc_ring;
	u32 desc0 = prb_desc0_id(dr->count_bits);
	u64 seq = last_finalized_seq(rb);
	u32 head = read_u32(&dr->head_id);
	u32 id;
	for (;;) {
		id = id_of(read_u32(&to_desc(dr, seq)->state_var));
		desc_copy d;
		if (desc_read_finalized_seq(dr, id, seq, &d) != -EINVAL)
			break;
		if (seq == 0) {
			if (head == desc0)
				return 0;
			/* The first record ever is DESC0 + 1 with sequence 0. */
			id = (desc0 + 1) & DESC_ID_MASK;
			break;
		}
		seq = last_finalized_seq(rb);
	}
	return seq + ((head - id) & DESC_ID_MASK) + 1;
}

u32 prb_entry_text_space(const prb_writer_entry *e)
{
	return e->text_space;
}

void prb_vmcoreinfo_append(const void *clear_seq)
{
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "prb", (unsigned long)&prb);
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "printk_rb_static",
			       (unsigned long)&printk_rb_static);
	vmcoreinfo_append_line("SYMBOL(%s)=%lx\n", "clear_seq", (unsigned long)clear_seq);

#define LAYOUT_SIZE(t) vmcoreinfo_append_line("SIZE(%s)=%lu\n", #t, (unsigned long)sizeof(t))
#define LAYOUT_OFFSET(t, f) \
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", #t, #f, (unsigned long)offsetof(t, f))
#define LAYOUT_LENGTH(n, v) vmcoreinfo_append_line("LENGTH(%s)=%lu\n", n, (unsigned long)(v))
	LAYOUT_SIZE(printk_ringbuffer);
	LAYOUT_OFFSET(printk_ringbuffer, desc_ring);
	LAYOUT_OFFSET(printk_ringbuffer, text_data_ring);
	LAYOUT_OFFSET(printk_ringbuffer, fail);
	LAYOUT_SIZE(prb_desc_ring);
	LAYOUT_OFFSET(prb_desc_ring, count_bits);
	LAYOUT_OFFSET(prb_desc_ring, descs);
	LAYOUT_OFFSET(prb_desc_ring, infos);
	LAYOUT_OFFSET(prb_desc_ring, head_id);
	LAYOUT_OFFSET(prb_desc_ring, tail_id);
	LAYOUT_SIZE(prb_desc);
	LAYOUT_OFFSET(prb_desc, state_var);
	LAYOUT_OFFSET(prb_desc, text_blk_lpos);
	LAYOUT_SIZE(prb_data_blk_lpos);
	LAYOUT_OFFSET(prb_data_blk_lpos, begin);
	LAYOUT_OFFSET(prb_data_blk_lpos, next);
	LAYOUT_SIZE(printk_info);
	LAYOUT_OFFSET(printk_info, seq);
	LAYOUT_OFFSET(printk_info, ts_nsec);
	LAYOUT_OFFSET(printk_info, text_len);
	LAYOUT_OFFSET(printk_info, caller_id);
	LAYOUT_OFFSET(printk_info, dev_info);
	LAYOUT_SIZE(dev_printk_info);
	LAYOUT_OFFSET(dev_printk_info, subsystem);
	LAYOUT_LENGTH("printk_info_subsystem", sizeof(dev_printk_info::subsystem));
	LAYOUT_OFFSET(dev_printk_info, device);
	LAYOUT_LENGTH("printk_info_device", sizeof(dev_printk_info::device));
	LAYOUT_SIZE(prb_data_ring);
	LAYOUT_OFFSET(prb_data_ring, size_bits);
	LAYOUT_OFFSET(prb_data_ring, data);
	LAYOUT_OFFSET(prb_data_ring, head_lpos);
	LAYOUT_OFFSET(prb_data_ring, tail_lpos);
	vmcoreinfo_append_line("SIZE(%s)=%lu\n", "atomic_long_t", (unsigned long)sizeof(atomic_t));
	vmcoreinfo_append_line("OFFSET(%s.%s)=%lu\n", "atomic_long_t", "counter",
			       (unsigned long)offsetof(atomic_t, counter));
	LAYOUT_SIZE(latched_seq);
	LAYOUT_OFFSET(latched_seq, val);
#undef LAYOUT_SIZE
#undef LAYOUT_OFFSET
#undef LAYOUT_LENGTH
}
}
