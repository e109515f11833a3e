/*
 * Time namespaces: the monotonic and boot-time clocks of their members run
 * shifted by fixed offsets. The offsets may be set from the namespace's
 * creation until the first task enters it; they are then frozen and
 * written into a page of the namespace's own, which its members' "[vvar]"
 * areas show in place of the time page, so that the vDSO adds them too.
 */
#pragma once

#include <norva/nsproxy.h>
#include <norva/types.h>

struct file;
struct nsproxy;
struct page;
struct seq_file;
struct task_struct;
struct ucounts;
struct user_namespace;
struct vm_area_struct;

/* A clock's offset: whole seconds (either sign) and 0..999999999 nanoseconds. */
struct time_offset {
	s64 sec;
	long nsec;
};

struct time_namespace {
	user_namespace *user_ns; /* the owner, referenced */
	ucounts *ucounts_ref;
	namespace_common ns;
	time_offset monotonic, boottime;
	page *vvar_page; /* the page its members' "[vvar]" areas show; none for the initial one */
	/* Set once a task has entered it: the offsets never change again. */
	bool frozen;
};

/* One offset written to "timens_offsets": clock 1 (monotonic) or 7 (boot time). */
struct time_offset_entry {
	int clock;
	time_offset offset;
};

extern "C" {
extern time_namespace initial_time_ns;
/* The operations of the "time" and "time_for_children" links. */
extern const namespace_operations time_ns_ops;
extern const namespace_operations time_for_children_ns_ops;

/* old with a reference, or with CL_NEWTIME a new namespace with old's offsets; or an error pointer.
 */
[[nodiscard]] time_namespace *time_ns_copy(u64 flags, user_namespace *user_ns, time_namespace *old);
/* A reference, not counted for the initial namespace. */
time_namespace *time_ns_get(time_namespace *ns);
void time_ns_put(time_namespace *ns);
/* Entering: the request's set takes ns as its time namespace and as that of its children. */
[[nodiscard]] int time_ns_install(namespace_set_request *req, namespace_common *ns);
/* The set's time namespace becomes its time namespace for children, where they differ. */
void time_ns_join_for_children(nsproxy *set, task_struct *t);
/* t enters ns: the first entry freezes the offsets; t's "[vvar]" areas are emptied. */
void time_ns_commit(task_struct *t, time_namespace *ns);
/* An absolute time of ns's clock as the host's clock reads it. */
s64 timens_to_host_time(const time_namespace *ns, s32 clock, s64 nsec);
/* timens_to_host_time in the current task's time namespace. */
s64 time_ns_current_to_host(s32 clock, s64 nsec);
/* The current task's time namespace's clock offset of this clock (0 for others), in nanoseconds. */
s64 time_ns_clock_offset(s32 clock);
/*
 * The page of the current task's time namespace for its "[vvar]" area, or
 * none in the initial namespace (and, with a warning, for an area of
 * another address space).
 */
page *time_ns_vvar_page_find(vm_area_struct *area);

/* The two "timens_offsets" lines of t's time namespace for children. */
void timens_offsets_show(task_struct *t, seq_file *m);
/*
 * Sets the offsets of the task's time namespace for children from the n
 * entries, all checked before any is stored: 0, -ESRCH, -EPERM (the opener
 * of f lacks capability 25 in the owner), -EINVAL, -ERANGE, or -EACCES
 * once the offsets are frozen.
 */
[[nodiscard]] int timens_offsets_set(const file *f, task_struct *t, const time_offset_entry *e,
				     unsigned n);
}
