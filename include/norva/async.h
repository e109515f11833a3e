/*
 * Asynchronous function calls: start-up work that may run in parallel runs
 * later on the "async" queue; the caller gets a cookie. Cookies increase in
 * submission order, so waiting for everything before a cookie compares it
 * with the lowest cookie still pending.
 */
#pragma once

#include <norva/list.h>
#include <norva/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func)(void *data, async_cookie_t cookie);

struct async_call_domain {
	list_head pending;
	unsigned registered : 1;
};

struct device;

extern "C" {
async_cookie_t async_start_on_node(async_func func, void *data, int node);
async_cookie_t async_start_on_node_in_domain(async_func func, void *data, int node,
					     async_call_domain *domain);
/* Queues func(dev) in the default domain, never synchronously: false when it cannot. */
bool async_start_for_device(async_func func, device *dev);
/* Waits until every call of the domain (all registered ones for null) before cookie is done. */
void async_wait_until_cookie(async_cookie_t cookie, async_call_domain *domain);
void async_wait_domain(async_call_domain *domain);
void async_wait_all(void);
bool async_current_is_call(void);
/* Start-up: the "async" queue. */
void async_boot_init(void);
/* Calls still pending. */
unsigned async_pending_count(void);
}
