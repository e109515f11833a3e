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
[[nodiscard]] int sysctl_large_bitmap_handler(const sysctl_table_entry *e, int write, char *buf,
					      size_t *lenp, s64 *ppos);

/* The int converters the time-unit handlers build on. */
int proc_int_conv_from_user(bool *negp, unsigned long *lvalp, int *valp, int write,
			    const sysctl_table_entry *e);
int proc_int_conv_minmax(bool *negp, unsigned long *lvalp, int *valp, int write,
			 const sysctl_table_entry *e);

/* The "kernel" base table ("sysctl_subsys_table"), three entries. */
extern const sysctl_table_entry sysctl_subsys_table[3];
}
