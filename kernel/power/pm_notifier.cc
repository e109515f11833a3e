/* The power-management notifier chain: a blocking chain of sleep events. */
#include <norva/suspend.h>

#include "power.h"

namespace
{
// Wraps one file-private notifier chain, so that other code can subscribe to sleep events and
// raise them without touching the chain.
constinit notifier_chain_blocking pm_chain = NOTIFIER_CHAIN_BLOCKING_INIT(pm_chain);
}

extern "C" {

int register_pm_notifier(notifier_entry *entry)
{
	return blocking_notifier_chain_register(&pm_chain, entry);
}

int unregister_pm_notifier(notifier_entry *entry)
{
	return blocking_notifier_chain_unregister(&pm_chain, entry);
}

int pm_notifier_call_chain_robust(unsigned long up, unsigned long down)
{
	return blocking_notifier_call_with_rollback(&pm_chain, up, down, nullptr);
}

// No rollback here: the event goes through the chain once and the chain's result is returned.
int pm_notifier_call_chain(unsigned long event)
{
	return blocking_notifier_call_chain(&pm_chain, event, nullptr);
}
}
