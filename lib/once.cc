/*
 * Do-once gates. The first callers are serialised by the interrupt-safe
 * section (or by a mutex for sleeping initialisations); the static key of
 * the site is switched off afterwards from the system work queue. Module
 * references are not taken yet: there is no module loader, so no gate can
 * belong to a module that goes away.
 */
#include <norva/bug.h>
#include <norva/mutex.h>
#include <norva/once.h>
#include <norva/preempt.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>

namespace
{

struct once_key_record {
	work_item work;
	static_key *key;
	module *mod;
};
static_assert(sizeof(once_key_record) == 24);

DEFINE_MUTEX(once_mutex);

void once_key_work(work_item *w)
{
	once_key_record *r = record_of(w, once_key_record, work);
	BUG_ON(!static_key_count_get(r->key));
	static_key_disable_now(r->key);
	kfree(r);
}

} // namespace

extern "C" {

bool once_begin(bool *done, unsigned long *flags)
{
	*flags = arch_local_irq_save();
	preempt_disable();
	if (*done) {
		preempt_enable();
		arch_local_irq_restore(*flags);
		return false;
	}
	return true;
}

void once_finish(bool *done, static_key *key, unsigned long *flags, module *mod)
{
	*done = true;
	preempt_enable();
	arch_local_irq_restore(*flags);
	once_disable_key(key, mod);
}

bool once_sleepable_begin(bool *done) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

void once_sleepable_finish(bool *done, static_key *key, module *mod) NO_THREAD_SAFETY_ANALYSIS
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_key(key, mod);
}

void once_disable_key(static_key *key, module *mod)
{
	once_key_record *r = static_cast<once_key_record *>(kmalloc(sizeof(*r), GFP_ATOMIC));
	if (!r)
		return;
	work_init(&r->work, once_key_work);
	r->key = key;
	r->mod = mod;
	schedule_work(&r->work);
}
}
