/*
 * inotify: instances watching inodes by path, read as a stream of
 * variable-length event records.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

struct file;
struct seq_file;

/* The fixed head of a record; the name (length rounded to 16 with zeros) follows. */
struct inotify_event_record {
	be32 wd;
	be32 mask;
	be32 cookie;
	be32 len;
};
static_assert(sizeof(inotify_event_record) == 16);

extern "C" {
/* "max_queued_events". */
extern int inotify_max_queued_events;
/* Calls 318, 275, 276 and 277. */
[[nodiscard]] long inotify_init1_call(u32 flags);
[[nodiscard]] long inotify_init_call(void);
[[nodiscard]] long inotify_add_watch_call(u32 fd, const char *pathname, u32 mask);
[[nodiscard]] long inotify_rm_watch_call(u32 fd, s32 wd);
void inotify_show_fdinfo(seq_file *m, file *f);
/* The head of one watch's line: descriptor, inode, device and the user form of the mask. */
void inotify_render_watch(seq_file *m, int wd, u64 ino, u32 dev, u32 mask, u32 mark_flags);
/* Start-up: the watch slab and the per-user limits. */
void inotify_init_limits(void);
}
