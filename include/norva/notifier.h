/*
 * Notifier chains: ordered callback lists that a subsystem calls with an
 * event number and an argument. Higher priorities run first; a result with
 * the stop flag ends the walk. The variants differ only in their locking:
 * atomic (RCU readers, callable anywhere), blocking (a reader-writer
 * semaphore; callbacks may sleep), raw (the caller's own locking) and
 * sleepable-RCU (a mutex for writers; readers may sleep).
 */
#pragma once

#include <norva/compiler.h>
#include <norva/mutex.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/srcu.h>
#include <norva/types.h>

struct saved_regs;
struct notifier_entry;

typedef int (*notifier_fn)(notifier_entry *entry, unsigned long event, void *arg);

struct notifier_entry {
	notifier_fn callback;
	notifier_entry *next;
	int priority;
};

#define NOTIFIER_DONE      0x0000
#define NOTIFIER_OK        0x0001
#define NOTIFIER_STOP_FLAG 0x8000
#define NOTIFIER_BAD       (NOTIFIER_STOP_FLAG | 0x0002)
#define NOTIFIER_STOP      (NOTIFIER_OK | NOTIFIER_STOP_FLAG)

/* The error a stopping answer carries (NOTIFIER_STOP_FLAG | (1 - error)); 0 when it went on. */
static inline int notifier_to_errno(int ret)
{
	return (ret & NOTIFIER_STOP_FLAG) ? 1 - (ret & ~NOTIFIER_STOP_FLAG) : 0;
}

struct notifier_chain_atomic {
	[[no_unique_address]] spinlock lock;
	notifier_entry *head;
};

struct notifier_chain_blocking {
	rwsem rwsem;
	notifier_entry *head;
};

struct notifier_chain_raw {
	notifier_entry *head;
};

/* Set up at run time by srcu_notifier_chain_init. */
struct notifier_chain_srcu {
	mutex lock;
	srcu_struct srcu;
	notifier_entry *head;
};

#define NOTIFIER_CHAIN_ATOMIC_INIT(name)    \
	{                                   \
		.lock = {}, .head = nullptr \
	}
#define NOTIFIER_CHAIN_BLOCKING_INIT(name)                       \
	{                                                        \
		.rwsem = RWSEM_INIT(name.rwsem), .head = nullptr \
	}
#define NOTIFIER_CHAIN_RAW_INIT(name) \
	{                             \
		.head = nullptr       \
	}

/* The argument of the die chain. */
struct die_event {
	saved_regs *regs;
	const char *message;
	long error_code;
	int trap_number;
	int signal_number;
};

extern "C" {
[[nodiscard]] int notifier_entry_insert(notifier_entry **chain, notifier_entry *entry,
					bool unique_priority);
[[nodiscard]] int notifier_entry_remove(notifier_entry **chain, notifier_entry *entry);
int notifier_walk(notifier_entry **chain, unsigned long event, void *arg, int nr_to_call,
		  int *nr_calls);
int notifier_walk_with_rollback(notifier_entry **chain, unsigned long up, unsigned long down,
				void *arg);

[[nodiscard]] int atomic_notifier_chain_add(notifier_chain_atomic *nh, notifier_entry *entry);
[[nodiscard]] int atomic_notifier_chain_add_unique(notifier_chain_atomic *nh,
						   notifier_entry *entry);
[[nodiscard]] int atomic_notifier_chain_remove(notifier_chain_atomic *nh, notifier_entry *entry);
int atomic_notifier_chain_invoke(notifier_chain_atomic *nh, unsigned long event, void *arg);
bool atomic_notifier_chain_is_empty(notifier_chain_atomic *nh);

[[nodiscard]] int blocking_notifier_chain_register(notifier_chain_blocking *nh,
						   notifier_entry *entry);
[[nodiscard]] int blocking_notifier_chain_register_unique(notifier_chain_blocking *nh,
							  notifier_entry *entry);
[[nodiscard]] int blocking_notifier_chain_unregister(notifier_chain_blocking *nh,
						     notifier_entry *entry);
int blocking_notifier_call_chain(notifier_chain_blocking *nh, unsigned long event, void *arg);
int blocking_notifier_call_with_rollback(notifier_chain_blocking *nh, unsigned long up,
					 unsigned long down, void *arg);

[[nodiscard]] int raw_notifier_chain_add(notifier_chain_raw *nh, notifier_entry *entry);
[[nodiscard]] int raw_notifier_chain_remove(notifier_chain_raw *nh, notifier_entry *entry);
int raw_notifier_chain_invoke(notifier_chain_raw *nh, unsigned long event, void *arg);
int raw_notifier_call_with_rollback(notifier_chain_raw *nh, unsigned long up, unsigned long down,
				    void *arg);

/* Stops the kernel when the sleepable-RCU domain cannot be set up. */
void srcu_notifier_chain_init(notifier_chain_srcu *nh);
[[nodiscard]] int srcu_notifier_chain_add(notifier_chain_srcu *nh, notifier_entry *entry);
/* Returns once no walk can still see the entry: the caller may free it. */
[[nodiscard]] int srcu_notifier_chain_remove(notifier_chain_srcu *nh, notifier_entry *entry);
int srcu_notifier_chain_invoke(notifier_chain_srcu *nh, unsigned long event, void *arg);

extern notifier_chain_atomic die_chain;
int die_notify(unsigned long event, const char *message, saved_regs *regs, long error_code,
	       int trap_number, int signal_number);
}
