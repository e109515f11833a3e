/*
 * Quality-of-service constraints: sets that fold many requested values
 * into one target (the largest or the smallest wins) and tell a notifier
 * chain when it moves, flag sets (the OR of all requests), the
 * minimum/maximum frequency pair, and the per-device constraints built on
 * them (resume latency, latency tolerance, frequencies, flags).
 */
#pragma once

#include <norva/list.h>
#include <norva/notifier.h>
#include <norva/plist.h>
#include <norva/types.h>

/* Callers embed a request record in their own storage, and adding it links that record into a set,
   so its memory must stay put until it is removed. Numeric requests sit in a priority-sorted list
   with the requested value as the sort key, which puts the smallest and largest at the two ends.
   Frequency requests keep a pointer to their constraint pair and device requests one to their
   device, so later updates and removals need only the request. That same pointer, when not null,
   marks the request as active. */
struct device;

/* The list ascends, so with requests 20, 50 and 100 the maximum is its last node (100) and the
   minimum its first (20); neither needs a scan. */
constexpr int QOS_TAKE_MAX = 1;
constexpr int QOS_TAKE_MIN = 2;

/* Request actions. */
constexpr int QOS_ADD_REQ = 0;
constexpr int QOS_UPDATE_REQ = 1;
constexpr int QOS_REMOVE_REQ = 2;

/* A request for the set's default value. */
constexpr s32 QOS_DEFAULT_VALUE = -1;
constexpr s32 QOS_VALUE_MAX = 0x7fffffff;

struct pm_qos_constraint_set {
	plist_root requests;
	int target_value;
	int default_value;
	/* An empty list has no end node to read, so a set without requests needs a value of its own. */
	int no_constraint_value;
	int type;
	notifier_chain_blocking *notifiers;
};

struct pm_qos_flag_request {
	list_head node;
	s32 flags;
};

struct pm_qos_flag_set {
	list_head requests;
	/* The list is kept beside this OR because a bit may go only when its last holder does:
	   requests 1 and 3 give 3, and removing the 3 must leave 1. */
	s32 effective_flags;
};

/* Floors of 800 and 1200 both hold only at 1200, ceilings of 800 and 1200 only at 800, so the two
   sets fold in opposite directions. The list heads hold their own addresses, so a pair that has
   been set up must not be copied or moved. */
struct freq_constraint_pair {
	pm_qos_constraint_set min_freq;
	notifier_chain_blocking min_freq_notifiers;
	pm_qos_constraint_set max_freq;
	notifier_chain_blocking max_freq_notifiers;
};

constexpr int FREQ_QOS_MIN = 1;
constexpr int FREQ_QOS_MAX = 2;

struct freq_qos_request_record {
	int type;
	plist_item pnode;
	freq_constraint_pair *qos;
};

extern "C" {
int pm_qos_read_target(pm_qos_constraint_set *c);
int pm_qos_get_value(pm_qos_constraint_set *c);
/* The value is the node's sort key, so a linked node has to be taken out and inserted again to
   change it; writing it in place would break the order. */
int pm_qos_apply_request(pm_qos_constraint_set *c, plist_item *node, int action, int value);
bool pm_qos_apply_flags(pm_qos_flag_set *pqf, pm_qos_flag_request *req, int action, s32 val);

void freq_constraints_setup(freq_constraint_pair *qos);
s32 freq_qos_read_target(freq_constraint_pair *qos, int type);
[[nodiscard]] int freq_qos_add_request(freq_constraint_pair *qos, freq_qos_request_record *req,
				       int type, s32 value);
[[nodiscard]] int freq_qos_update_request(freq_qos_request_record *req, s32 value);
[[nodiscard]] int freq_qos_remove_request(freq_qos_request_record *req);
[[nodiscard]] int freq_qos_notifier_add(freq_constraint_pair *qos, int type,
					notifier_entry *notifier);
[[nodiscard]] int freq_qos_notifier_remove(freq_constraint_pair *qos, int type,
					   notifier_entry *notifier);
[[nodiscard]] int freq_qos_apply_request(freq_qos_request_record *req, int action, s32 value);
static inline bool freq_qos_request_active(const freq_qos_request_record *req)
{
	/* Reads only this pointer, so a record must be zeroed before its first use for the answer to
	   mean anything. */
	return req->qos != nullptr;
}
}

/* Device constraints. */
enum device_qos_type : s32 {
	DEV_QOS_RESUME_LATENCY = 1,
	DEV_QOS_LATENCY_TOLERANCE = 2,
	DEV_QOS_MIN_FREQUENCY = 3,
	DEV_QOS_MAX_FREQUENCY = 4,
	DEV_QOS_FLAGS = 5,
};

constexpr s32 DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT = QOS_VALUE_MAX;
constexpr s32 DEV_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT = -1;
constexpr s32 DEV_QOS_LATENCY_ANY = QOS_VALUE_MAX;
constexpr s32 DEV_QOS_FLAG_NO_POWER_OFF = 1;

struct device_qos {
	pm_qos_constraint_set resume_latency;
	pm_qos_constraint_set latency_tolerance;
	freq_constraint_pair freq;
	pm_qos_flag_set flags;
	struct device_qos_request *resume_latency_req;
	struct device_qos_request *latency_tolerance_req;
	struct device_qos_request *flags_req;
};

struct device_qos_request {
	s32 type;
	/* The outer type tells which member is in use. The frequency record carries a type with its
	   own numbering: a minimum is 3 outside but 1 inside. */
	union {
		plist_item pnode;
		freq_qos_request_record freq;
		pm_qos_flag_request flr;
	} data;
	device *dev;
};

extern "C" {
[[nodiscard]] int __dev_pm_qos_add_request(device *dev, device_qos_request *req, s32 type,
					   s32 value);
[[nodiscard]] int device_qos_add_request(device *dev, device_qos_request *req, s32 type, s32 value);
[[nodiscard]] int __dev_pm_qos_update_request(device_qos_request *req, s32 value);
[[nodiscard]] int device_qos_update_request(device_qos_request *req, s32 value);
[[nodiscard]] int __dev_pm_qos_remove_request(device_qos_request *req);
[[nodiscard]] int device_qos_remove_request(device_qos_request *req);
[[nodiscard]] int device_qos_add_notifier(device *dev, notifier_entry *nb, s32 type);
[[nodiscard]] int device_qos_remove_notifier(device *dev, notifier_entry *nb, s32 type);
/* The aggregate resume latency; the caller holds the device's power lock. */
s32 device_qos_resume_latency(device *dev);
s32 device_qos_read_value(device *dev, s32 type);
int device_qos_flags_test(device *dev, s32 mask);
void device_qos_destroy(device *dev);

[[nodiscard]] int device_qos_expose_latency_limit(device *dev, s32 value);
void device_qos_hide_latency_limit(device *dev);
[[nodiscard]] int device_qos_expose_flags(device *dev, s32 value);
void device_qos_hide_flags(device *dev);
[[nodiscard]] int device_qos_update_flags(device *dev, s32 mask, bool set);
s32 device_qos_get_user_latency_tolerance(device *dev);
[[nodiscard]] int device_qos_update_user_latency_tolerance(device *dev, s32 value);
static inline bool device_qos_request_active(const device_qos_request *req)
{
	return req->dev != nullptr;
}
}
