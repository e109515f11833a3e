/*
 * Run-time settings under /proc/sys: the table entry and the value
 * handlers that turn written text into an entry's variable and back
 * (automatic number base, tab-separated vectors, a newline at the end).
 */
#pragma once

#include <norva/types.h>

struct sysctl_table_entry;

/* (entry, write, kernel buffer, length in/out, position in/out) -> 0 or an error. */
typedef int (*sysctl_handler)(const sysctl_table_entry *entry, int write, char *buffer,
			      size_t *lenp, s64 *ppos);

struct sysctl_table_entry {
	const char *procname;
	void *data;
	int maxlen;
	u16 mode;
	sysctl_handler proc_handler;
	void *extra1; /* lower bound, or null */
	void *extra2; /* upper bound, or null */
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
[[nodiscard]] int proc_dou8_minmax(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
				   s64 *ppos);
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
 * The settings registry (flat until the process file system serves it as
 * /proc/sys). A path is slash-separated; empty components are skipped.
 */
#define SYSCTL_PATH_MAX 64
struct sysctl_table_header;
/* Registers count entries under path: the header, or null (memory, path, a duplicate name). */
sysctl_table_header *register_sysctl_sz(const char *path, const sysctl_table_entry *table,
					size_t count);
void unregister_sysctl_table(sysctl_table_header *header);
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
/* The registered entry at a path such as "kernel/panic", or null. */
const sysctl_table_entry *sysctl_entry_find(const char *path);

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
