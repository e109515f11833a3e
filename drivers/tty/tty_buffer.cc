/*
 * Flip buffers and ports. A producer (a driver's interrupt or timer)
 * appends received characters to the port's chain of buffers without
 * sleeping; one worker hands them to the line discipline. Publishing is by
 * release stores of a buffer's commit and next fields, so producer and
 * consumer share no lock.
 */
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/tty.h>

#include "tty_internal.h"

namespace
{

constexpr u32 FLIP_MIN_SIZE = 256;
constexpr u32 FLIP_PIECE_MAX = 1792;
constexpr s32 FLIP_DEFAULT_LIMIT = 655360;

u8 *flip_chars(tty_flip_buf *b, u32 at)
{
	return reinterpret_cast<u8 *>(b + 1) + at;
}

u8 *flip_flags(tty_flip_buf *b, u32 at)
{
	return reinterpret_cast<u8 *>(b + 1) + b->size + at;
}

void flip_reset(tty_flip_buf *b, u32 size, bool flags)
{
	b->next = nullptr;
	b->used = b->commit = b->lookahead = b->read = 0;
	b->size = size;
	b->flags = flags;
}

tty_flip_buf *flip_alloc(tty_port *port, u32 size, bool flags)
{
	tty_flip_head *h = &port->buf;
	size = (size + FLIP_MIN_SIZE - 1) & ~(FLIP_MIN_SIZE - 1);
	tty_flip_buf *b = nullptr;
	if (size <= FLIP_MIN_SIZE && h->free_list) {
		size = FLIP_MIN_SIZE;
		b = h->free_list;
		h->free_list = b->next;
	} else {
		if (size < FLIP_MIN_SIZE)
			size = FLIP_MIN_SIZE;
		if (__atomic_load_n(&h->mem_used, __ATOMIC_RELAXED) > h->mem_limit)
			return nullptr;
		b = static_cast<tty_flip_buf *>(
		    kmalloc(sizeof(tty_flip_buf) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
		if (!b)
			return nullptr;
	}
	flip_reset(b, size, flags);
	__atomic_fetch_add(&h->mem_used, s32(size), __ATOMIC_RELAXED);
	return b;
}

void flip_free(tty_port *port, tty_flip_buf *b)
{
	tty_flip_head *h = &port->buf;
	WARN_ON(__atomic_sub_fetch(&h->mem_used, s32(b->size), __ATOMIC_RELAXED) < 0);
	if (b->size > FLIP_MIN_SIZE) {
		kfree(b);
	} else if (b->size == FLIP_MIN_SIZE) {
		b->next = h->free_list;
		h->free_list = b;
	}
	/* size 0: the sentinel stays */
}

/* Room for size characters (with flags or not): the count granted. */
size_t flip_request_room(tty_port *port, size_t size, bool flags)
{
	tty_flip_head *h = &port->buf;
	tty_flip_buf *b = h->tail;
	bool change = !b->flags && flags;
	size_t left = (b->flags ? 1 : 2) * b->size - b->used;
	if (!change && left >= size)
		return size;
	tty_flip_buf *n = flip_alloc(port, u32(size), flags);
	if (!n)
		return change ? 0 : left;
	h->tail = n;
	__atomic_store_n(&b->commit, b->used, __ATOMIC_RELEASE);
	__atomic_store_n(&b->next, n, __ATOMIC_RELEASE);
	return size;
}

/* The port's tty through the default client. */
size_t default_receive(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	tty *t = __atomic_load_n(&port->itty, __ATOMIC_ACQUIRE);
	if (!t)
		return 0;
	tty_ldisc *ld = tty_ldisc_ref(t);
	if (!ld)
		return 0;
	size_t taken = tty_ldisc_deliver(ld, p, f, count);
	tty_ldisc_deref(ld);
	return taken;
}

void default_lookahead(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	tty *t = __atomic_load_n(&port->itty, __ATOMIC_ACQUIRE);
	if (!t)
		return;
	tty_ldisc *ld = tty_ldisc_ref(t);
	if (!ld)
		return;
	if (ld->ops->lookahead_buf)
		ld->ops->lookahead_buf(t, p, f, count);
	tty_ldisc_deref(ld);
}

void default_write_wakeup(tty_port *port)
{
	tty *t = tty_port_tty_get(port);
	if (!t)
		return;
	tty_writers_wake(t);
	tty_kref_put(t);
}

void flip_lookahead(tty_port *port, tty_flip_buf *head)
{
	for (tty_flip_buf *b = head; b; b = __atomic_load_n(&b->next, __ATOMIC_ACQUIRE)) {
		u32 commit = __atomic_load_n(&b->commit, __ATOMIC_ACQUIRE);
		if (b->lookahead < b->read)
			b->lookahead = b->read;
		u32 n = commit - b->lookahead;
		if (n && port->client_ops->lookahead)
			port->client_ops->lookahead(
			    port, flip_chars(b, b->lookahead),
			    b->flags ? flip_flags(b, b->lookahead) : nullptr, n);
		b->lookahead = commit;
	}
}

} // namespace

extern "C" {

const tty_port_client_ops tty_port_default_client = {
    .receive = default_receive,
    .lookahead = default_lookahead,
    .write_wakeup = default_write_wakeup,
};

size_t __tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, bool mflags,
				      size_t size)
{
	bool need_flags = mflags || flags[0] != TTY_NORMAL;
	size_t copied = 0;
	while (copied < size) {
		size_t goal = min(size - copied, size_t(FLIP_PIECE_MAX));
		size_t space = flip_request_room(port, goal, need_flags);
		if (!space)
			break;
		tty_flip_buf *b = port->buf.tail;
		space = min(space, goal);
		KLIBC(memcpy)(flip_chars(b, b->used), chars + copied, space);
		if (mflags)
			KLIBC(memcpy)(flip_flags(b, b->used), flags + copied, space);
		else if (b->flags)
			KLIBC(memset)(flip_flags(b, b->used), flags[0], space);
		b->used += u32(space);
		copied += space;
	}
	return copied;
}

void tty_flip_kick(tty_port *port)
{
	(void)queue_work(port->flip_wq ? port->flip_wq : system_dfl_wq, &port->buf.work);
}

void tty_flip_buffer_push(tty_port *port)
{
	tty_flip_buf *b = port->buf.tail;
	__atomic_store_n(&b->commit, b->used, __ATOMIC_RELEASE);
	tty_flip_kick(port);
}

size_t tty_flip_insert_push(tty_port *port, const u8 *chars, size_t size)
{
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	size_t n = tty_insert_flip_string(port, chars, size);
	if (n) {
		tty_flip_buf *b = port->buf.tail;
		__atomic_store_n(&b->commit, b->used, __ATOMIC_RELEASE);
	}
	spin_unlock_irqrestore(&port->lock, irq);
	tty_flip_kick(port);
	return n;
}

int tty_flip_space(tty_port *port)
{
	int space = port->buf.mem_limit - __atomic_load_n(&port->buf.mem_used, __ATOMIC_RELAXED);
	return space < 0 ? 0 : space;
}

int tty_flip_set_limit(tty_port *port, int limit)
{
	if (limit < int(FLIP_MIN_SIZE))
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

void tty_flip_work(work_item *work)
{
	tty_flip_head *h = record_of(work, tty_flip_head, work);
	tty_port *port = record_of(h, tty_port, buf);
	mutex_lock(&h->lock);
	for (;;) {
		if (__atomic_load_n(&h->priority, __ATOMIC_ACQUIRE))
			break;
		tty_flip_buf *head = h->head;
		tty_flip_buf *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
		u32 count = __atomic_load_n(&head->commit, __ATOMIC_ACQUIRE) - head->read;
		if (!count) {
			if (!next)
				break;
			h->head = next;
			flip_free(port, head);
			continue;
		}
		u8 *p = flip_chars(head, head->read);
		const u8 *f = head->flags ? flip_flags(head, head->read) : nullptr;
		size_t taken = port->client_ops->receive(port, p, f, count);
		KLIBC(memset)(p, 0, taken);
		head->read += u32(taken);
		if (taken < count)
			flip_lookahead(port, head);
		if (!taken)
			break;
	}
	mutex_unlock(&h->lock);
}

void tty_flip_wait_work(tty_port *port)
{
	(void)flush_work(&port->buf.work);
}

void tty_flip_cancel_work(tty_port *port)
{
	(void)cancel_work_sync(&port->buf.work);
}

void tty_flip_flush(tty *t, tty_ldisc *ld)
{
	tty_port *port = t->port;
	if (!port)
		return;
	tty_flip_head *h = &port->buf;
	__atomic_fetch_add(&h->priority, 1, __ATOMIC_ACQ_REL);
	mutex_lock(&h->lock);
	while (tty_flip_buf *next = __atomic_load_n(&h->head->next, __ATOMIC_ACQUIRE)) {
		flip_free(port, h->head);
		h->head = next;
	}
	h->head->read = __atomic_load_n(&h->head->commit, __ATOMIC_ACQUIRE);
	h->head->lookahead = h->head->read;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(t);
	__atomic_fetch_sub(&h->priority, 1, __ATOMIC_ACQ_REL);
	mutex_unlock(&h->lock);
}

void tty_flip_lock_exclusive(tty_port *port) NO_THREAD_SAFETY_ANALYSIS
{
	__atomic_fetch_add(&port->buf.priority, 1, __ATOMIC_ACQ_REL);
	mutex_lock(&port->buf.lock);
}

void tty_flip_unlock_exclusive(tty_port *port) NO_THREAD_SAFETY_ANALYSIS
{
	tty_flip_head *h = &port->buf;
	bool pending = __atomic_load_n(&h->head->commit, __ATOMIC_ACQUIRE) != h->head->read;
	__atomic_fetch_sub(&h->priority, 1, __ATOMIC_ACQ_REL);
	mutex_unlock(&h->lock);
	if (pending)
		tty_flip_kick(port);
}

void tty_flip_free_all(tty_port *port)
{
	tty_flip_head *h = &port->buf;
	s32 before = h->mem_used, freed = 0;
	tty_flip_buf *b = h->head;
	while (b) {
		tty_flip_buf *next = b->next;
		freed += s32(b->size);
		if (b->size)
			kfree(b);
		b = next;
	}
	for (b = h->free_list; b;) {
		tty_flip_buf *next = b->next;
		kfree(b);
		b = next;
	}
	h->free_list = nullptr;
	flip_reset(&h->sentinel, 0, false);
	h->head = h->tail = &h->sentinel;
	h->mem_used = 0;
	if (before != freed)
		_printk(KERN_WARNING "we still have not freed %d bytes!\n", before - freed);
}

void tty_flip_init(tty_port *port)
{
	tty_flip_head *h = &port->buf;
	mutex_init_generic(&h->lock);
	flip_reset(&h->sentinel, 0, false);
	h->head = h->tail = &h->sentinel;
	h->free_list = nullptr;
	h->mem_used = 0;
	h->priority = 0;
	h->mem_limit = FLIP_DEFAULT_LIMIT;
	work_init(&h->work, tty_flip_work);
}

size_t tty_ldisc_deliver(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	tty *t = ld->owner;
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(t, p, f, count);
	size_t n = min(size_t(t->receive_room), count);
	if (n && ld->ops->receive_buf)
		ld->ops->receive_buf(t, p, f, n);
	return n;
}

void tty_port_init(tty_port *port)
{
	KLIBC(memset)(port, 0, sizeof(*port));
	tty_flip_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init_generic(&port->port_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = 500;
	port->closing_wait = 30000;
	port->client_ops = &tty_port_default_client;
	refcount_set(&port->ref, 1);
}

void tty_port_destroy(tty_port *port)
{
	tty_flip_cancel_work(port);
	tty_flip_free_all(port);
	port->flip_wq = nullptr;
}

void tty_port_put(tty_port *port)
{
	if (!port || !refcount_dec_and_test(&port->ref))
		return;
	if (WARN_ON(port->itty))
		return;
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

void tty_port_attach_line(tty_port *port, tty_driver *d, unsigned index)
{
	if (WARN_ON(index >= d->num))
		return;
	d->ports[index] = port;
	if (!port->flip_wq)
		port->flip_wq = d->flip_wq;
}

tty *tty_port_tty_get(tty_port *port)
{
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	tty *t = tty_kref_get(port->bound);
	spin_unlock_irqrestore(&port->lock, irq);
	return t;
}

void tty_port_tty_wakeup(tty_port *port)
{
	port->client_ops->write_wakeup(port);
}

bool tty_port_carrier(tty_port *port)
{
	return !port->ops || !port->ops->carrier_raised || port->ops->carrier_raised(port);
}

bool tty_port_kernel_opened(const tty_port *port)
{
	return port->flags & TTY_PORT_KOPENED;
}

int tty_port_open(tty_port *port, tty *t, file *f)
{
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	port->count++;
	tty *old = port->bound;
	port->bound = tty_kref_get(t);
	spin_unlock_irqrestore(&port->lock, irq);
	tty_kref_put(old);

	mutex_lock(&port->port_mutex);
	if (!(port->flags & TTY_PORT_INITIALIZED)) {
		tty_flag_clear(t, TTY_IO_ERROR);
		if (port->ops && port->ops->activate) {
			int err = port->ops->activate(port, t);
			if (err) {
				tty_flag_set(t, TTY_IO_ERROR);
				mutex_unlock(&port->port_mutex);
				return err;
			}
		}
		port->flags |= TTY_PORT_INITIALIZED;
	}
	mutex_unlock(&port->port_mutex);
	/* Lines of this system have no carrier to wait for: an open is ready at once. */
	port->flags |= TTY_PORT_ACTIVE;
	return 0;
}

void tty_port_close(tty_port *port, tty *t, file *f)
{
	(void)f;
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	if (t->count == 1 && port->count != 1) {
		_printk(KERN_WARNING "%s %s: %s: tty->count = 1 port count = %d\n",
			tty_driver_label(t), tty_display_name(t), "tty_port_close_start",
			port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		_printk(KERN_WARNING "%s %s: %s: bad port count (%d)\n", tty_driver_label(t),
			tty_display_name(t), "tty_port_close_start", port->count);
		port->count = 0;
	}
	bool last = port->count == 0;
	spin_unlock_irqrestore(&port->lock, irq);
	if (!last)
		return;
	tty_ldisc_flush_input(t);
	mutex_lock(&port->port_mutex);
	if (!(port->flags & TTY_PORT_CONSOLE) && (port->flags & TTY_PORT_INITIALIZED)) {
		port->flags &= ~TTY_PORT_INITIALIZED;
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
	mutex_unlock(&port->port_mutex);
	port->flags &= ~TTY_PORT_ACTIVE;
	irq = spin_lock_irqsave_flags(&port->lock);
	tty *old = port->bound;
	port->bound = nullptr;
	spin_unlock_irqrestore(&port->lock, irq);
	tty_kref_put(old);
}

void tty_port_hangup(tty_port *port)
{
	mutex_lock(&port->port_mutex);
	unsigned long irq = spin_lock_irqsave_flags(&port->lock);
	port->count = 0;
	tty *t = port->bound;
	if (t)
		tty_flag_set(t, TTY_IO_ERROR);
	port->bound = nullptr;
	spin_unlock_irqrestore(&port->lock, irq);
	port->flags &= ~TTY_PORT_ACTIVE;
	if (!(port->flags & TTY_PORT_CONSOLE) && (port->flags & TTY_PORT_INITIALIZED)) {
		port->flags &= ~TTY_PORT_INITIALIZED;
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
	mutex_unlock(&port->port_mutex);
	tty_kref_put(t);
	wake_up_all(&port->open_wait);
	wake_up_all(&port->delta_msr_wait);
}

} // extern "C"
