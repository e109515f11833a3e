/*
 * The hosted layer's attribute change: notify_change records the request
 * it was handed and returns host_attr_change_result; nothing is applied.
 */
#pragma once

#include <norva/attr_change.h>

extern "C" {
extern inode_attr_change host_attr_change_last;
extern int host_attr_change_calls;
extern int host_attr_change_result;
}
