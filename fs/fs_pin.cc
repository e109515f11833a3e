/*
 * Mount pins: killed once, by whoever comes first; a second killer waits
 * for the first to remove the pin. And the file-type code tables.
 */
#include <norva/fs_pin.h>
#include <norva/kernel.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/spinlock.h>

namespace
{

/* Guards both pin lists of every mount and super block. */
constinit DEFINE_SPINLOCK(pin_list_lock);

fs_pin *first_pin(hash_list_head *pins, bool sb_list)
{
	hash_list_node *n = load_once(pins->first);
	if (!n)
		return nullptr;
	return sb_list ? record_of(n, fs_pin, sb_link) : record_of(n, fs_pin, mnt_link);
}

void pins_kill(hash_list_head *pins, bool sb_list)
{
	for (;;) {
		rcu_read_lock();
		fs_pin *pin = first_pin(pins, sb_list);
		if (!pin) {
			rcu_read_unlock();
			return;
		}
		pin_kill_one(pin);
	}
}

/* Mode type bits >> 12 to file-type code. */
constexpr unsigned char ftype_of_mode_type[16] = {
    0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0,
};
/* File-type code to directory-entry type. */
constexpr unsigned char dtype_of_ftype[8] = {0, 8, 4, 2, 6, 1, 12, 10};

} // namespace

void init_fs_pin(fs_pin *pin, void (*kill)(fs_pin *pin))
{
	init_waitqueue_head(&pin->wait);
	pin->done = 0;
	hash_list_node_init(&pin->sb_link);
	hash_list_node_init(&pin->mnt_link);
	pin->kill = kill;
}

void pin_insert(fs_pin *pin, hash_list_head *mnt_pins, hash_list_head *sb_pins)
{
	spin_guard guard(&pin_list_lock);
	if (mnt_pins)
		hash_list_add_head(&pin->mnt_link, mnt_pins);
	if (sb_pins)
		hash_list_add_head(&pin->sb_link, sb_pins);
}

void pin_remove(fs_pin *pin)
{
	spin_lock(&pin_list_lock);
	hash_list_del_init(&pin->mnt_link);
	hash_list_del_init(&pin->sb_link);
	spin_unlock(&pin_list_lock);
	spin_lock_irq(&pin->wait.lock);
	pin->done = 1;
	__wake_up_locked(&pin->wait, TASK_NORMAL, 0);
	spin_unlock_irq(&pin->wait.lock);
}

void pin_kill_one(fs_pin *pin)
{
	if (!pin) {
		rcu_read_unlock();
		return;
	}
	spin_lock_irq(&pin->wait.lock);
	if (pin->done == 0) {
		pin->done = -1;
		spin_unlock_irq(&pin->wait.lock);
		rcu_read_unlock();
		pin->kill(pin);
		return;
	}
	if (pin->done > 0) {
		spin_unlock_irq(&pin->wait.lock);
		rcu_read_unlock();
		return;
	}
	spin_unlock_irq(&pin->wait.lock);
	/* Another task kills it: wait until it is removed. */
	wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(&pin->wait, &wait, TASK_UNINTERRUPTIBLE);
		if (load_once(pin->done) > 0) {
			finish_wait(&pin->wait, &wait);
			break;
		}
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		if (list_empty(&wait.link) || load_once(pin->done) > 0) {
			finish_wait(&pin->wait, &wait);
			break;
		}
	}
	rcu_read_unlock();
}

void sb_pins_kill(hash_list_head *pins)
{
	pins_kill(pins, true);
}

void mount_pin_list_kill(hash_list_head *pins)
{
	pins_kill(pins, false);
}

unsigned char fs_umode_to_ftype(unsigned mode)
{
	return ftype_of_mode_type[(mode & 0xf000u) >> 12];
}

unsigned char fs_ftype_to_dtype(unsigned ftype)
{
	return ftype < 8 ? dtype_of_ftype[ftype] : 0;
}

unsigned char fs_umode_to_dtype(unsigned mode)
{
	return fs_ftype_to_dtype(fs_umode_to_ftype(mode));
}
