/*
 * Line disciplines: the table of registered kinds, the attachment of one
 * instance to a tty, switching and reopening under the halted state, and
 * the discipline semaphore whose writers can give up after a timeout.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/tty.h>

#include "tty_internal.h"

namespace
{

// Guards the slots of ldisc_table and is held just for a load or a store, so no callback of a kind
// runs under it.
constinit DEFINE_SPINLOCK(ldisc_table_lock);
const tty_ldisc_desc *ldisc_table[NR_LDISCS] GUARDED_BY(ldisc_table_lock);

/* Waits on the semaphore until ready() holds or the timeout passes; true when it held. */
template <typename F>
bool ldisc_sem_wait(tty_ldisc_sem *sem, long timeout, F ready)
{
	// The entry is queued before ready() runs, so a wake-up between a failed check and the sleep
	// is not lost. ready() runs under sem->lock and both tests and takes the count there, which
	// makes the two one step.
	wait_entry entry;
	init_wait_entry(&entry, 0);
	bool ok;
	for (;;) {
		prepare_to_wait(&sem->wait, &entry, TASK_UNINTERRUPTIBLE);
		unsigned long irq = spin_lock_irqsave_flags(&sem->lock);
		ok = ready();
		spin_unlock_irqrestore(&sem->lock, irq);
		// A timeout of 0 still gets one check, and a timed sleep that ran out comes back here for
		// a last one.
		if (ok || timeout <= 0)
			break;
		// The timeout is not counted down here, so this wait ends only with ok true; callers
		// passing TTY_WAIT_FOREVER may therefore drop the result.
		if (timeout >= TTY_WAIT_FOREVER)
			schedule();
		else
			timeout = schedule_timeout(timeout);
	}
	finish_wait(&sem->wait, &entry);
	return ok;
}

// num must already be within the table, as it is not checked here. No count is taken, so the
// lookup does not keep the kind registered.
const tty_ldisc_desc *ldisc_kind_get(int num)
{
	unsigned long irq = spin_lock_irqsave_flags(&ldisc_table_lock);
	const tty_ldisc_desc *desc = ldisc_table[num];
	spin_unlock_irqrestore(&ldisc_table_lock, irq);
	return desc;
}

/* Attaches an instance: the open flag goes up before the kind's open. */
int ldisc_start(tty *t, tty_ldisc *ld)
{
	WARN_ON(tty_flag_test(t, TTY_LDISC_OPEN));
	tty_flag_set(t, TTY_LDISC_OPEN);
	if (ld->ops->open) {
		int ret = ld->ops->open(t);
		// A failed open takes the flag down again, so callers must not follow it with
		// ldisc_stop(), which warns when the flag is clear.
		if (ret) {
			tty_flag_clear(t, TTY_LDISC_OPEN);
			return ret;
		}
	}
	return 0;
}

void ldisc_stop(tty *t, tty_ldisc *ld)
{
	WARN_ON(!tty_flag_test(t, TTY_LDISC_OPEN));
	tty_flag_clear(t, TTY_LDISC_OPEN);
	if (ld->ops->close)
		ld->ops->close(t);
}

// Does nothing without a discipline, which lets tty_ldisc_on_hangup() try one reopen after another
// when an open has failed.
void ldisc_kill(tty *t)
{
	if (!t->ldisc)
		return;
	ldisc_stop(t, t->ldisc);
	tty_ldisc_drop(t->ldisc);
	t->ldisc = nullptr;
}

/* Makes ld the tty's discipline with its number in the settings. */
void ldisc_install(tty *t, tty_ldisc *ld)
{
	t->ldisc = ld;
	down_write(&t->termios_rwsem);
	t->termios.c_line = u8(ld->ops->num);
	up_write(&t->termios_rwsem);
	// Cleared before ldisc_start() so that the new kind's open does not find the former
	// discipline's data.
	t->disc_data = nullptr;
	t->receive_room = 0;
}

/* Installs and opens ld; a failed open leaves the tty without a discipline. */
int ldisc_install_open(tty *t, tty_ldisc *ld)
{
	ldisc_install(t, ld);
	int ret = ldisc_start(t, ld);
	if (ret) {
		tty_ldisc_drop(ld);
		t->ldisc = nullptr;
	}
	return ret;
}

int ldisc_try_number(tty *t, int num)
{
	tty_ldisc *ld = tty_ldisc_acquire(t, num);
	if (is_error_ptr(ld))
		return int(ptr_error(ld));
	return ldisc_install_open(t, ld);
}

/* Restores a working discipline after a failed switch: the old one, n_tty, n_null. */
void ldisc_restore(tty *t, int old)
{
	// The old kind gets a new instance, as the former one is already closed. It may refuse this
	// second open or be unregistered by now, hence the further steps.
	if (!ldisc_try_number(t, old))
		return;
	_printk(KERN_WARNING "Falling back ldisc for %s.\n", t->name);
	if (!ldisc_try_number(t, N_TTY))
		return;
	if (ldisc_try_number(t, N_NULL))
		panic("Couldn't open N_NULL ldisc for %s.", t->name);
}

ssize_t n_null_read(tty *, file *, u8 *, size_t, void **, unsigned long)
{
	return -EOPNOTSUPP;
}

ssize_t n_null_write(tty *, file *, const u8 *, size_t)
{
	return -EOPNOTSUPP;
}

} // namespace

extern "C" {

bool tty_legacy_tiocsti = false;
int tty_ldisc_autoload = 0;

const tty_ldisc_desc n_null_ops = {
    .name = "n_null",
    .num = N_NULL,
    .read = n_null_read,
    .write = n_null_write,
};

int tty_register_ldisc(const tty_ldisc_desc *desc)
{
	if (desc->num < N_TTY || desc->num >= NR_LDISCS)
		return -EINVAL;
	unsigned long irq = spin_lock_irqsave_flags(&ldisc_table_lock);
	ldisc_table[desc->num] = desc;
	spin_unlock_irqrestore(&ldisc_table_lock, irq);
	return 0;
}

void tty_unregister_ldisc(const tty_ldisc_desc *desc)
{
	unsigned long irq = spin_lock_irqsave_flags(&ldisc_table_lock);
	// The slot is cleared only while it still holds this descriptor: registering a number again
	// replaces the entry, and the replacement must survive.
	if (desc->num >= 0 && desc->num < NR_LDISCS && ldisc_table[desc->num] == desc)
		ldisc_table[desc->num] = nullptr;
	spin_unlock_irqrestore(&ldisc_table_lock, irq);
}

// Returns an instance the caller owns, or an error pointer, never null. A missing kind costs one
// module request and a second lookup: -EPERM means the request was not permitted, -EINVAL that the
// number is out of range or still unregistered.
tty_ldisc *tty_ldisc_acquire(tty *t, int num)
{
	if (num < N_TTY || num >= NR_LDISCS)
		return static_cast<tty_ldisc *>(error_ptr(-EINVAL));
	const tty_ldisc_desc *desc = ldisc_kind_get(num);
	if (!desc) {
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return static_cast<tty_ldisc *>(error_ptr(-EPERM));
		(void)__request_module(true, "tty-ldisc-%d", num);
		desc = ldisc_kind_get(num);
		if (!desc)
			return static_cast<tty_ldisc *>(error_ptr(-EINVAL));
	}
	auto *ld = static_cast<tty_ldisc *>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
	ld->ops = desc;
	ld->owner = t;
	return ld;
}

void tty_ldisc_drop(tty_ldisc *ld)
{
	kfree(ld);
}

void tty_ldisc_sem_init(tty_ldisc_sem *sem)
{
	// Above 0 it is the number of readers, -1 means a writer holds the semaphore, and 0 means it
	// is free.
	sem->count = 0;
	sem->writers_waiting = 0;
	init_waitqueue_head(&sem->wait);
	spin_lock_init(&sem->lock);
}

int tty_ldisc_sem_try_read(tty_ldisc_sem *sem)
{
	unsigned long irq = spin_lock_irqsave_flags(&sem->lock);
	bool ok = sem->count >= 0 && !sem->writers_waiting;
	if (ok)
		sem->count++;
	spin_unlock_irqrestore(&sem->lock, irq);
	return ok;
}

int tty_ldisc_sem_down_read(tty_ldisc_sem *sem, long timeout)
{
	return ldisc_sem_wait(sem, timeout, [sem] {
		if (sem->count < 0 || sem->writers_waiting)
			return false;
		sem->count++;
		return true;
	});
}

void tty_ldisc_sem_up_read(tty_ldisc_sem *sem)
{
	unsigned long irq = spin_lock_irqsave_flags(&sem->lock);
	// Only the fall to 0 can let anyone in: a writer needs exactly 0, and queued readers wait for
	// writers, not for other readers.
	bool last = --sem->count == 0;
	spin_unlock_irqrestore(&sem->lock, irq);
	if (last)
		wake_up_all(&sem->wait);
}

int tty_ldisc_sem_down_write(tty_ldisc_sem *sem, long timeout)
{
	unsigned long irq = spin_lock_irqsave_flags(&sem->lock);
	// Announced before the wait: new readers are refused from here on, so a steady flow of them
	// cannot keep the count above 0.
	sem->writers_waiting++;
	spin_unlock_irqrestore(&sem->lock, irq);
	bool got = ldisc_sem_wait(sem, timeout, [sem] {
		if (sem->count != 0)
			return false;
		sem->count = -1;
		return true;
	});
	irq = spin_lock_irqsave_flags(&sem->lock);
	sem->writers_waiting--;
	spin_unlock_irqrestore(&sem->lock, irq);
	if (!got)
		wake_up_all(&sem->wait); /* readers held back by this writer may go on */
	return got;
}

void tty_ldisc_sem_up_write(tty_ldisc_sem *sem)
{
	unsigned long irq = spin_lock_irqsave_flags(&sem->lock);
	sem->count = 0;
	spin_unlock_irqrestore(&sem->lock, irq);
	wake_up_all(&sem->wait);
}

// A non-null result holds the semaphore for reading until tty_ldisc_deref(). Null means that a
// writer holds it or waits, or that no discipline is attached; the caller then has nothing to give
// back.
tty_ldisc *tty_ldisc_ref(tty *t)
{
	if (!tty_ldisc_sem_try_read(&t->ldisc_sem))
		return nullptr;
	if (!t->ldisc)
		tty_ldisc_sem_up_read(&t->ldisc_sem);
	return t->ldisc;
}

tty_ldisc *tty_ldisc_ref_blocking(tty *t)
{
	(void)tty_ldisc_sem_down_read(&t->ldisc_sem, TTY_WAIT_FOREVER);
	if (!t->ldisc)
		tty_ldisc_sem_up_read(&t->ldisc_sem);
	return t->ldisc;
}

void tty_ldisc_deref(tty_ldisc *ld)
{
	tty_ldisc_sem_up_read(&ld->owner->ldisc_sem);
}

int tty_ldisc_halt_lock(tty *t, long timeout)
{
	tty_flag_set(t, TTY_LDISC_CHANGING);
	// Sleepers on these queues may hold references, which would keep the writer below waiting;
	// once awake they can give them up.
	wake_up_all(&t->read_wait);
	wake_up_all(&t->write_wait);
	if (!tty_ldisc_sem_down_write(&t->ldisc_sem, timeout))
		return -EBUSY;
	tty_flag_set(t, TTY_LDISC_HALTED);
	return 0;
}

void tty_ldisc_halt_unlock(tty *t)
{
	tty_flag_clear(t, TTY_LDISC_HALTED);
	tty_flag_clear(t, TTY_LDISC_CHANGING);
	tty_ldisc_sem_up_write(&t->ldisc_sem);
}

int tty_ldisc_switch(tty *t, int num)
{
	if (num < N_TTY || num >= NR_LDISCS)
		return -EINVAL;
	// Acquired before the tty is locked, so a module request does not run under that lock.
	tty_ldisc *fresh = tty_ldisc_acquire(t, num);
	if (is_error_ptr(fresh))
		return int(ptr_error(fresh));

	tty_lock(t);
	int ret = tty_ldisc_halt_lock(t, 5 * HZ);
	if (ret) {
		tty_unlock(t);
		tty_ldisc_drop(fresh);
		return ret;
	}
	// The instance to free at the end: the fresh one if nothing was switched, else the old one,
	// even when the new open failed, because ldisc_restore() builds its own.
	tty_ldisc *surplus = fresh;
	tty_ldisc *old = t->ldisc;
	if (!old || tty_flag_test(t, TTY_HUPPED)) {
		ret = -EIO;
	} else if (old->ops->num == num) {
		ret = 0;
	} else if (t->ops->ldisc_ok && (ret = t->ops->ldisc_ok(t, num)) != 0) {
		/* the driver vetoed the change */
	} else {
		int old_num = old->ops->num;
		ldisc_stop(t, old);
		ldisc_install(t, fresh);
		ret = ldisc_start(t, fresh);
		surplus = old;
		if (ret) {
			t->ldisc = nullptr;
			tty_ldisc_drop(fresh);
			ldisc_restore(t, old_num);
		}
		// A failed switch that got its old number back is no change for the driver; a fallback to
		// another kind is.
		if (t->ldisc && t->ldisc->ops->num != old_num && t->ops->set_ldisc) {
			down_read(&t->termios_rwsem);
			t->ops->set_ldisc(t);
			up_read(&t->termios_rwsem);
		}
	}
	tty_ldisc_halt_unlock(t);
	if (t->port)
		tty_flip_kick(t->port);
	tty_ldisc_drop(surplus);
	tty_unlock(t);
	return ret;
}

int tty_ldisc_reopen(tty *t, int num)
{
	if (num < N_TTY || num >= NR_LDISCS)
		return -EINVAL;
	// Acquired before the old one is killed, so an unavailable number leaves the current
	// discipline in place. A failed open after that leaves none.
	tty_ldisc *ld = tty_ldisc_acquire(t, num);
	if (is_error_ptr(ld)) {
		BUG_ON(num == N_TTY);
		return int(ptr_error(ld));
	}
	ldisc_kill(t);
	return ldisc_install_open(t, ld);
}

int tty_ldisc_first_open(tty *t, tty *peer)
{
	int ret = ldisc_start(t, t->ldisc);
	if (ret || !peer)
		return ret;
	ret = ldisc_start(peer, peer->ldisc);
	if (ret)
		ldisc_stop(t, t->ldisc);
	return ret;
}

void tty_ldisc_on_hangup(tty *t, bool reinit)
{
	if (tty_ldisc *ld = tty_ldisc_ref(t)) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(t);
		tty_driver_flush(t);
		if (tty_flag_test(t, TTY_DO_WRITE_WAKEUP) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(t);
		if (ld->ops->hangup)
			ld->ops->hangup(t);
		// Must come before the halt below, which waits without limit for the count to reach 0 and
		// would wait for this reference too.
		tty_ldisc_deref(ld);
	}
	wake_up_all(&t->write_wait);
	wake_up_all(&t->read_wait);
	(void)tty_ldisc_halt_lock(t, TTY_WAIT_FOREVER);
	if (t->driver->flags & TTY_DRIVER_FRESH_SETTINGS) {
		down_write(&t->termios_rwsem);
		t->termios = t->driver->init_termios;
		tty_termios_encode_speed(&t->termios, tty_termios_input_speed(&t->termios),
					 tty_termios_baud_rate(&t->termios));
		up_write(&t->termios_rwsem);
	}
	if (t->ldisc) {
		if (reinit) {
			// c_line is read after the reset above, so a driver with fresh settings gets the
			// discipline of its initial settings.
			if (tty_ldisc_reopen(t, t->termios.c_line) < 0 &&
			    tty_ldisc_reopen(t, N_TTY) < 0 && tty_ldisc_reopen(t, N_NULL) < 0)
				WARN_ON(true);
		} else {
			ldisc_kill(t);
		}
	}
	tty_ldisc_halt_unlock(t);
}

void tty_ldisc_final_release(tty *t)
{
	tty *peer = t->link;
	// The lower address is locked first, so releases started from either end take the two
	// semaphores in the same order and cannot deadlock. Without a peer, second is null.
	tty *first = (peer && peer < t) ? peer : t;
	tty *second = first == t ? peer : t;
	(void)tty_ldisc_sem_down_write(&first->ldisc_sem, TTY_WAIT_FOREVER);
	if (second)
		(void)tty_ldisc_sem_down_write(&second->ldisc_sem, TTY_WAIT_FOREVER);
	tty_flag_set(t, TTY_LDISC_HALTED);
	if (peer)
		tty_flag_set(peer, TTY_LDISC_HALTED);
	ldisc_kill(t);
	if (peer)
		ldisc_kill(peer);
	tty_ldisc_sem_up_write(&first->ldisc_sem);
	if (second)
		tty_ldisc_sem_up_write(&second->ldisc_sem);
}

int tty_ldisc_attach_default(tty *t)
{
	tty_ldisc *ld = tty_ldisc_acquire(t, N_TTY);
	if (is_error_ptr(ld))
		return int(ptr_error(ld));
	// Attached but not opened; tty_ldisc_first_open() does that later.
	t->ldisc = ld;
	return 0;
}

void tty_ldisc_detach(tty *t)
{
	if (t->ldisc)
		tty_ldisc_drop(t->ldisc);
	t->ldisc = nullptr;
}

void tty_ldisc_flush_input(tty *t)
{
	tty_ldisc *ld = tty_ldisc_ref(t);
	tty_flip_flush(t, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

void tty_ldisc_boot_init(void)
{
	if (tty_register_ldisc(&n_tty_ops))
		panic("Couldn't register N_TTY ldisc");
}

int tty_ldiscs_show(char *buf, size_t size)
{
	size_t len = 0;
	for (int i = 0; i < NR_LDISCS; i++) {
		const tty_ldisc_desc *desc = ldisc_kind_get(i);
		if (!desc)
			continue;
		// len may pass size, as it adds up the full line lengths; the room is then given as 0
		// instead of wrapping round.
		len += size_t(KLIBC(snprintf)(buf + len, len < size ? size - len : 0, "%-10s %2d\n",
					      desc->name ? desc->name : "???", i));
	}
	return int(len);
}

int tty_n_null_init(void)
{
	if (tty_register_ldisc(&n_null_ops))
		panic("Couldn't register N_NULL ldisc");
	return 0;
}

} // extern "C"

core_initcall(tty_n_null_init);
