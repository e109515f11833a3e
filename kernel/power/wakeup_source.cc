/*
 * Wake-up sources, least form: the list of sources, their event and
 * activation counts and their active state, under one lock with interrupts
 * off (sources are kept awake from wake-up callbacks in any context).
 */
#include <norva/pm_wakeup.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>

namespace
{

constinit spinlock sources_lock = {};
constinit list_head sources = LIST_HEAD_INIT(sources);
constinit unsigned long deleted_events = 0;

} // namespace

extern "C" {

wakeup_source *wakeup_source_create_and_add(const char *name)
{
	auto *ws = static_cast<wakeup_source *>(kzalloc(sizeof(wakeup_source), GFP_KERNEL));
	if (!ws)
		return nullptr;
	size_t len = strlen(name ? name : "") + 1;
	char *copy = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!copy) {
		kfree(ws);
		return nullptr;
	}
	memcpy(copy, name ? name : "", len);
	ws->name = copy;
	unsigned long flags;
	spin_lock_irqsave(&sources_lock, flags);
	list_add_tail(&ws->link, &sources);
	spin_unlock_irqrestore(&sources_lock, flags);
	return ws;
}

void wakeup_source_stay_awake(wakeup_source *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&sources_lock, flags);
	ws->event_count++;
	if (!ws->active) {
		ws->active = true;
		ws->active_count++;
	}
	spin_unlock_irqrestore(&sources_lock, flags);
}

void wakeup_source_relax(wakeup_source *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&sources_lock, flags);
	if (ws->active) {
		ws->active = false;
		ws->relax_count++;
	}
	spin_unlock_irqrestore(&sources_lock, flags);
}

void wakeup_source_remove_and_destroy(wakeup_source *ws)
{
	if (!ws)
		return;
	unsigned long flags;
	spin_lock_irqsave(&sources_lock, flags);
	list_del(&ws->link);
	deleted_events += ws->event_count;
	spin_unlock_irqrestore(&sources_lock, flags);
	synchronize_rcu();
	kfree(ws->name);
	kfree(ws);
}

unsigned long wakeup_sources_deleted_events(void)
{
	return load_once(deleted_events);
}

} // extern "C"
