/*
 * The network-event chain: an atomic notifier chain, so that events may be
 * raised from the receive soft interrupt as well as from settings writes.
 */
#include <norva/netevent.h>
#include <norva/notifier.h>

namespace
{

constinit notifier_chain_atomic netevent_chain = {};

} // namespace

extern "C" {

int register_netevent_notifier(notifier_entry *entry)
{
	return atomic_notifier_chain_add(&netevent_chain, entry);
}

int unregister_netevent_notifier(notifier_entry *entry)
{
	return atomic_notifier_chain_remove(&netevent_chain, entry);
}

int netevent_notify(unsigned long event, void *data)
{
	return atomic_notifier_chain_invoke(&netevent_chain, event, data);
}

} // extern "C"
