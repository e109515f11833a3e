/*
 * Constraint sets: the requests of a set sit in a priority-sorted list, so
 * the aggregate is its first (smallest) or last (largest) node. Lists and
 * targets change with interrupts off; the notifier chain hears of a new
 * target afterwards, with interrupts on, and may sleep.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/pm_qos.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>

namespace
{
// Combines the requests of many holders into one effective value: pm_qos_apply_request does so for
// numeric sets, pm_qos_apply_flags for flag sets, and the freq_qos functions build a minimum and a
// maximum frequency on the former. A frequency request must be added before it is updated or
// removed, because adding binds it to a pair and type, from which freq_set later finds the
// constraint set. This one lock guards the list changes of both kinds, while readers take the
// published target without it.
constinit spinlock qos_lock = {};

pm_qos_constraint_set *freq_set(freq_constraint_pair *qos, int type)
{
	if (type == FREQ_QOS_MIN)
		return &qos->min_freq;
	if (type == FREQ_QOS_MAX)
		return &qos->max_freq;
	return nullptr;
}
} // namespace

extern "C" {

int pm_qos_read_target(pm_qos_constraint_set *c)
{
	return load_once(c->target_value);
}

// Works on the list itself, so the list must not change meanwhile; pm_qos_apply_request calls it
// under the lock. With requests 100 and 200, QOS_TAKE_MIN gives 100 and QOS_TAKE_MAX gives 200.
int pm_qos_get_value(pm_qos_constraint_set *c)
{
	if (plist_head_empty(&c->requests))
		return c->no_constraint_value;
	switch (c->type) {
	case QOS_TAKE_MIN:
		return plist_first(&c->requests)->prio;
	case QOS_TAKE_MAX:
		return plist_last(&c->requests)->prio;
	default:
		WARN(1, "Unknown PM QoS type in %s\n", "pm_qos_get_value");
		return 0;
	}
}

// Returns 1 if the aggregate changed and 0 if not. The aggregate is taken before and after the
// list operation, so a request hidden behind a stronger one notifies nobody.
int pm_qos_apply_request(pm_qos_constraint_set *c, plist_item *node, int action, int value)
{
	unsigned long flags;
	spin_lock_irqsave(&qos_lock, flags);
	int prev = pm_qos_get_value(c);
	int v = value == QOS_DEFAULT_VALUE ? c->default_value : value;
	switch (action) {
	case QOS_REMOVE_REQ:
		plist_remove(node, &c->requests);
		break;
	// The list is sorted by priority, so a new value needs a removal and a fresh insertion rather
	// than a change in place.
	case QOS_UPDATE_REQ:
		plist_remove(node, &c->requests);
		[[fallthrough]];
	case QOS_ADD_REQ:
		plist_node_init(node, v);
		plist_insert(node, &c->requests);
		break;
	default:
		break;
	}
	int curr = pm_qos_get_value(c);
	// Published under the lock, for pm_qos_read_target to load without it.
	store_once(c->target_value, curr);
	spin_unlock_irqrestore(&qos_lock, flags);
	if (prev == curr)
		return 0;
	if (c->notifiers)
		(void)blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr),
						   nullptr);
	return 1;
}

// Returns whether the union of flags changed; there is no notifier, so acting on it is up to the
// caller.
bool pm_qos_apply_flags(pm_qos_flag_set *pqf, pm_qos_flag_request *req, int action, s32 val)
{
	unsigned long flags;
	spin_lock_irqsave(&qos_lock, flags);
	s32 prev = list_empty(&pqf->requests) ? 0 : pqf->effective_flags;
	switch (action) {
	case QOS_REMOVE_REQ:
		list_del(&req->node);
		break;
	case QOS_UPDATE_REQ:
		list_del(&req->node);
		[[fallthrough]];
	case QOS_ADD_REQ:
		req->flags = val;
		INIT_LIST_HEAD(&req->node);
		list_add_tail(&req->node, &pqf->requests);
		break;
	default:
		break;
	}
	// Rebuilt from all requests, since a removed request's bits may still be wanted by another:
	// with 1 and 3 the union is 3, and dropping the 3 leaves 1.
	s32 curr = 0;
	pm_qos_flag_request *r;
	list_for_each_entry(r, &pqf->requests, node) curr |= r->flags;
	pqf->effective_flags = curr;
	spin_unlock_irqrestore(&qos_lock, flags);
	return prev != curr;
}

void freq_constraints_setup(freq_constraint_pair *qos)
{
	struct init {
		pm_qos_constraint_set *c;
		notifier_chain_blocking *n;
		int type;
		int value;
	};
	// The minimum follows the largest request and starts at 0, the maximum follows the smallest
	// and starts at QOS_VALUE_MAX, so an empty pair restricts nothing.
	const init sets[] = {
	    {&qos->min_freq, &qos->min_freq_notifiers, QOS_TAKE_MAX, 0},
	    {&qos->max_freq, &qos->max_freq_notifiers, QOS_TAKE_MIN, QOS_VALUE_MAX},
	};
	for (const init &s : sets) {
		plist_head_init(&s.c->requests);
		s.c->target_value = s.value;
		s.c->default_value = s.value;
		s.c->no_constraint_value = s.value;
		s.c->type = s.type;
		__init_rwsem(&s.n->rwsem, "&(c->notifiers)->rwsem", nullptr);
		s.n->head = nullptr;
		s.c->notifiers = s.n;
	}
}

s32 freq_qos_read_target(freq_constraint_pair *qos, int type)
{
	switch (type) {
	case FREQ_QOS_MIN:
		// A null or error pointer reads as an unconstrained pair.
		return is_error_or_null(qos) ? 0 : pm_qos_read_target(&qos->min_freq);
	case FREQ_QOS_MAX:
		return is_error_or_null(qos) ? QOS_VALUE_MAX : pm_qos_read_target(&qos->max_freq);
	default:
		WARN_ON(1);
		return 0;
	}
}

int freq_qos_apply_request(freq_qos_request_record *req, int action, s32 value)
{
	pm_qos_constraint_set *c = freq_set(req->qos, req->type);
	if (!c)
		return -EINVAL;
	return pm_qos_apply_request(c, &req->pnode, action, value);
}

int freq_qos_add_request(freq_constraint_pair *qos, freq_qos_request_record *req, int type,
			 s32 value)
{
	if (is_error_or_null(qos) || !req || value < QOS_DEFAULT_VALUE)
		return -EINVAL;
	// An active request already has its node in a list; inserting it twice would corrupt that
	// list.
	if (WARN(freq_qos_request_active(req), "%s() called for active request\n",
		 "freq_qos_add_request"))
		return -EINVAL;
	// Bound before the call, which finds the set through these two fields. An unknown type then
	// fails, and the binding is cleared so that the request does not count as active.
	req->qos = qos;
	req->type = type;
	int ret = freq_qos_apply_request(req, QOS_ADD_REQ, value);
	if (ret < 0) {
		req->qos = nullptr;
		req->type = 0;
	}
	return ret;
}

int freq_qos_update_request(freq_qos_request_record *req, s32 value)
{
	if (!req || value < QOS_DEFAULT_VALUE)
		return -EINVAL;
	if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n",
		 "freq_qos_update_request"))
		return -EINVAL;
	// The node's priority is the value in force, so an equal value needs neither the lock nor a
	// notification.
	if (req->pnode.prio == value)
		return 0;
	return freq_qos_apply_request(req, QOS_UPDATE_REQ, value);
}

int freq_qos_remove_request(freq_qos_request_record *req)
{
	if (!req)
		return -EINVAL;
	if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n",
		 "freq_qos_remove_request"))
		return -EINVAL;
	int ret = freq_qos_apply_request(req, QOS_REMOVE_REQ, QOS_DEFAULT_VALUE);
	// Unbound only after the removal, which still needs the binding; afterwards the request can be
	// added again.
	req->qos = nullptr;
	req->type = 0;
	return ret;
}

// The notifier hears only of the chosen type's set; a change of the other limit does not reach it.
int freq_qos_notifier_add(freq_constraint_pair *qos, int type, notifier_entry *notifier)
{
	if (is_error_or_null(qos) || !notifier)
		return -EINVAL;
	pm_qos_constraint_set *c = freq_set(qos, type);
	if (!c) {
		WARN_ON(1);
		return -EINVAL;
	}
	return blocking_notifier_chain_register(c->notifiers, notifier);
}

int freq_qos_notifier_remove(freq_constraint_pair *qos, int type, notifier_entry *notifier)
{
	if (is_error_or_null(qos) || !notifier)
		return -EINVAL;
	pm_qos_constraint_set *c = freq_set(qos, type);
	if (!c) {
		WARN_ON(1);
		return -EINVAL;
	}
	return blocking_notifier_chain_unregister(c->notifiers, notifier);
}

} // extern "C"
