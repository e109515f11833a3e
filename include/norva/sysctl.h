/*
 * Run-time settings under /proc/sys: the table entry and the value
 * handlers that turn written text into an entry's variable and back
 * (automatic number base, tab-separated vectors, a newline at the end).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/rcupdate.h>
#include <norva/types.h>
#include <norva/wait.h>

struct completion;
struct sysctl_table_entry;

/* (entry, write, kernel buffer, length in/out, position in/out) -> 0 or an error. */
typedef int (*sysctl_handler)(const sysctl_table_entry *entry, int write, char *buffer,
			      size_t *lenp, s64 *ppos);

/* A setting's change record: pollers wait for its counter to move. */
struct sysctl_poll_record {
	atomic_t event;
	waitqueue_head wait;
};

#define SYSCTL_POLL_RECORD_INIT(name)                                             \
	{                                                                         \
		.event = ATOMIC_INIT(0), .wait = WAITQUEUE_HEAD_INIT((name).wait) \
	}

struct sysctl_table_entry {
	const char *procname;
	void *data;
	int maxlen;
	u16 mode;
	sysctl_handler proc_handler;
	sysctl_poll_record *poll_record;
	void *range_min; /* lower bound, or null */
	void *range_max; /* upper bound, or null */
};

/* Converters: (negative, magnitude) <-> int; 0 or -EINVAL. */
typedef int (*sysctl_int_conv)(bool *negp, unsigned long *lvalp, int *valp, int write,
			       const sysctl_table_entry *entry);

/* Unsigned converters with an optional unit: (value in/out, variable, write, entry) -> 0 or an
 * error. */
typedef int (*sysctl_uint_conv)(unsigned long *lvalp, unsigned *valp, int write,
				const sysctl_table_entry *entry);
typedef int (*sysctl_ulong_conv)(unsigned long *lvalp, unsigned long *valp, int write,
				 const sysctl_table_entry *entry);

extern "C" {
extern int sysctl_writes_strict;

[[nodiscard]] int proc_dostring(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				s64 *ppos);
[[nodiscard]] int proc_dobool(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			      s64 *ppos);
[[nodiscard]] int proc_dointvec(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				s64 *ppos);
[[nodiscard]] int proc_douintvec(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				 s64 *ppos);
[[nodiscard]] int proc_dointvec_minmax(const sysctl_table_entry *e, int write, char *buf,
				       size_t *lenp, s64 *ppos);
[[nodiscard]] int proc_douintvec_minmax(const sysctl_table_entry *e, int write, char *buf,
					size_t *lenp, s64 *ppos);
[[nodiscard]] int proc_dou8vec_minmax(const sysctl_table_entry *e, int write, char *buf,
				      size_t *lenp, s64 *ppos);
[[nodiscard]] int proc_doulongvec_minmax(const sysctl_table_entry *e, int write, char *buf,
					 size_t *lenp, s64 *ppos);
[[nodiscard]] int proc_dointvec_with_conv(const sysctl_table_entry *e, int write, char *buf,
					  size_t *lenp, s64 *ppos, sysctl_int_conv conv);
/* One unsigned int (a vector of unsigned longs) through the caller's converter. */
[[nodiscard]] int sysctl_uint_handler_conv(const sysctl_table_entry *e, int write, char *buf,
					   size_t *lenp, s64 *ppos, sysctl_uint_conv conv);
[[nodiscard]] int sysctl_ulong_handler_conv(const sysctl_table_entry *e, int write, char *buf,
					    size_t *lenp, s64 *ppos, sysctl_ulong_conv conv);
/* A static key (data) as 0 or 1; writing needs capability 21. */
[[nodiscard]] int sysctl_static_key_handler(const sysctl_table_entry *e, int write, char *buf,
					    size_t *lenp, s64 *ppos);
[[nodiscard]] int sysctl_large_bitmap_handler(const sysctl_table_entry *e, int write, char *buf,
					      size_t *lenp, s64 *ppos);

/* The int converters the time-unit handlers build on. */
int proc_int_conv_from_user(bool *negp, unsigned long *lvalp, int *valp, int write,
			    const sysctl_table_entry *e);
int proc_int_conv_minmax(bool *negp, unsigned long *lvalp, int *valp, int write,
			 const sysctl_table_entry *e);

/*
 * The settings tree: tables registered under slash-separated paths (empty
 * components are skipped) in a set of directories; the shared set is
 * /proc/sys, and a namespace-aware component keeps sets of its own, which
 * the shared tree reaches through link entries.
 */
struct sysctl_root;
struct sysctl_set;
struct sysctl_directory;

struct sysctl_node {
	rbtree_node link;
	struct sysctl_table_header *header;
};

struct sysctl_table_header {
	const sysctl_table_entry *entries;
	int entry_count;
	int active_users;
	int mem_refs;
	int reg_refs;
	completion *removal;
	const sysctl_table_entry *table_arg;
	sysctl_root *root;
	sysctl_set *set;
	sysctl_directory *parent_dir;
	sysctl_node *nodes;
	hash_list_head inode_list;
	u8 kind; /* 0 normal, 1 permanently empty directory */
	rcu_callback rcu;
};

struct sysctl_directory {
	sysctl_table_header header;
	rbtree_root entries;
};

struct sysctl_set {
	int (*visible_to_caller)(sysctl_set *set);
	sysctl_directory dir;
};

struct sysctl_root {
	sysctl_set default_set;
	sysctl_set *(*set_for_caller)(sysctl_root *root);
	void (*owner_for_inode)(sysctl_table_header *head, u32 *uid, u32 *gid);
	int (*mode_for_caller)(sysctl_table_header *head, const sysctl_table_entry *entry);
};

/* The shared root (/proc/sys). */
extern sysctl_root sysctl_table_root;

/* Registers count entries under path in the shared set: the header, or null. */
sysctl_table_header *register_sysctl_sz(const char *path, const sysctl_table_entry *table,
					size_t count);
sysctl_table_header *sysctl_register_table_in_set(sysctl_set *set, const char *path,
						  const sysctl_table_entry *table, size_t count);
/* Makes path a permanently empty directory (a mount point). */
sysctl_table_header *sysctl_register_empty_dir(const char *path);
/* Drops the registration; returns when no access to it runs any more (may sleep). */
void unregister_sysctl_table(sysctl_table_header *header);
void sysctl_set_init(sysctl_set *set, sysctl_root *root, int (*visible_to_caller)(sysctl_set *));
void sysctl_set_retire(sysctl_set *set);
/* Counts a change and wakes the record's pollers. */
void sysctl_notify_pollers(sysctl_poll_record *record);
/* The start-up form: logs a failure with the table's name and carries on. */
sysctl_table_header *sysctl_register_init_table(const char *path, const sysctl_table_entry *table,
						const char *table_name, size_t count);
/*
 * Defines fn as a late initcall that registers count entries of table
 * under path (the table's name is its identifier).
 */
#define SYSCTL_TABLE_LATE(fn, path, table, count)                             \
	static int fn(void)                                                   \
	{                                                                     \
		(void)sysctl_register_init_table(path, table, #table, count); \
		return 0;                                                     \
	}                                                                     \
	late_initcall(fn)
/* The registered entry at a path such as "kernel/panic" in the shared set, or null. */
const sysctl_table_entry *sysctl_entry_find(const char *path);
/*
 * One read or write of an entry as a /proc/sys file does it, with a
 * kernel buffer: the bytes moved, or -ENOENT (going away), -EPERM,
 * -EINVAL (no handler), -ENOMEM (4 MiB or more) or the handler's error.
 */
[[nodiscard]] ssize_t sysctl_entry_rw(sysctl_table_header *head, const sysctl_table_entry *entry,
				      char *buf, size_t count, s64 *pos, bool write);

/* Settings from the command line: "sysctl.<path>=value" and the alias names. */
void do_sysctl_args(const char *command_line);
int process_sysctl_arg(char *param, char *val, const char *doing, void *arg);
bool sysctl_cmdline_alias_known(const char *name);

/* The "kernel" base table ("sysctl_subsys_table"), three entries. */
extern const sysctl_table_entry sysctl_subsys_table[3];
}

/*
 * A setting given in one of two forms, of which setting one clears the
 * other: the handler of one form, which zeroes `other` once a write
 * through `handle` succeeds.
 */
template <sysctl_handler handle, typename T, T &other>
int sysctl_clearing_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			    s64 *ppos)
{
	int ret = handle(e, write, buf, lenp, ppos);
	if (ret == 0 && write)
		other = 0;
	return ret;
}

/*
 * A read-only vector of unsigned longs whose words `refresh` fills in
 * before each read (the entry's data is the words it fills).
 */
template <void (*refresh)(unsigned long *words)>
int sysctl_refreshed_ulong_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				   s64 *ppos)
{
	refresh(static_cast<unsigned long *>(e->data));
	return proc_doulongvec_minmax(e, write, buf, lenp, ppos);
}
