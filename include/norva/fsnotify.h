/*
 * Change notification: listeners attach marks to inodes, mounts, super
 * blocks and mount namespaces; the VFS reports events on those objects and
 * the dispatch hands each event to the listeners whose marks want it. The
 * listener's queue (with its single overflow event) serves inotify.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/list.h>
#include <norva/mount.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/srcu.h>
#include <norva/types.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct file;
struct fasync_entry;
struct mnt_namespace;
struct seq_file;
struct ucounts;
struct idr;

/* Event bits: marks, the dispatch and (0x1 to 0x8000, 0x40000000) inotify's records. */
constexpr u32 FSN_ACCESS = 0x00000001;
constexpr u32 FSN_MODIFY = 0x00000002;
constexpr u32 FSN_ATTRIB = 0x00000004;
constexpr u32 FSN_CLOSE_WRITER = 0x00000008;
constexpr u32 FSN_CLOSE_READER = 0x00000010;
constexpr u32 FSN_OPEN = 0x00000020;
constexpr u32 FSN_MOVED_OUT = 0x00000040;
constexpr u32 FSN_MOVED_IN = 0x00000080;
constexpr u32 FSN_CREATED = 0x00000100;
constexpr u32 FSN_DELETED = 0x00000200;
constexpr u32 FSN_SELF_DELETED = 0x00000400;
constexpr u32 FSN_SELF_MOVED = 0x00000800;
constexpr u32 FSN_OPEN_EXEC = 0x00001000;
constexpr u32 FSN_UNMOUNTED = 0x00002000;
constexpr u32 FSN_OVERFLOW = 0x00004000;
constexpr u32 FSN_ERROR = 0x00008000;
constexpr u32 FSN_WATCH_REMOVED = 0x00008000; /* the same bit in inotify's records */
constexpr u32 FSN_MNT_ATTACH = 0x01000000;
constexpr u32 FSN_MNT_DETACH = 0x02000000;
constexpr u32 FSN_CHILD = 0x08000000;
constexpr u32 FSN_RENAME = 0x10000000;
constexpr u32 FSN_DN_KEEP = 0x20000000;
constexpr u32 FSN_DIR = 0x40000000;
/* Groups of bits. */
constexpr u32 FSN_ALL_EVENTS = 0x1317FFFF;
constexpr u32 FSN_PERM_EVENTS = 0x00170000;
constexpr u32 FSN_PARENT_EVENTS = 0x0017103F;
constexpr u32 FSN_DIRENT_EVENTS = 0x100003C0;

/* How an event's subject is passed. */
enum fsnotify_data_kind : int {
	FSN_DATA_NONE = 0,
	FSN_DATA_FILE_RANGE = 1, /* a record whose first field is a path */
	FSN_DATA_PATH = 2,
	FSN_DATA_INODE = 3,
	FSN_DATA_DENTRY = 4,
	FSN_DATA_MNT = 5,
	FSN_DATA_ERROR = 6,
	FSN_DATA_DENTRY_RECORD = 7, /* a record whose first field is a dentry */
};

/* A mount-namespace event's data. */
struct fsnotify_mnt_data {
	mnt_namespace *ns;
	u64 mnt_id;
};
/* An error report's data. */
struct fsnotify_error_data {
	int error;
	inode *i;
	super_block *sb;
};

/* Connector object types. */
enum fsnotify_obj_type : u8 {
	FSN_OBJ_INODE = 0,
	FSN_OBJ_MOUNT = 1,
	FSN_OBJ_SB = 2,
	FSN_OBJ_MNTNS = 3,
	FSN_OBJ_DETACHED = 4,
};

/* Mark flags. */
constexpr u32 FSN_MARK_ALIVE = 0x001;
constexpr u32 FSN_MARK_ATTACHED = 0x002;
constexpr u32 FSN_MARK_EXCL_UNLINK = 0x010;
constexpr u32 FSN_MARK_ONESHOT = 0x020;
constexpr u32 FSN_MARK_IGNORE_SURV_MODIFY = 0x100;
constexpr u32 FSN_MARK_NO_IREF = 0x200;
constexpr u32 FSN_MARK_HAS_IGNORE_FLAGS = 0x400;

/* Connector flags. */
constexpr u16 FSN_CONN_WATCHED = 0x1;
constexpr u16 FSN_CONN_HAS_IREF = 0x2;
constexpr u16 FSN_CONN_DYING = 0x4;

/* Listener flags. */
constexpr u32 FSN_LISTENER_USER = 0x1;
constexpr u32 FSN_LISTENER_DUPS = 0x2;

/* Iteration slots of the dispatch, in order. */
enum fsnotify_iter_slot : int {
	FSN_SLOT_INODE = 0,
	FSN_SLOT_MOUNT = 1,
	FSN_SLOT_SB = 2,
	FSN_SLOT_PARENT = 3,
	FSN_SLOT_INODE2 = 4,
	FSN_SLOT_MNTNS = 5,
	FSN_SLOT_COUNT = 6,
};

struct fsnotify_listener;
struct fsnotify_mark;

struct fsnotify_mark_connector {
	u8 type;
	u8 prio;
	u16 flags;
	void *obj;
	list_head marks;
	[[no_unique_address]] spinlock lock;
	/* The reaper's chain once detached. */
	fsnotify_mark_connector *free_next;
};

/* Inode connectors also hang on their super block's list. */
struct fsnotify_inode_connector {
	fsnotify_mark_connector c;
	list_head sb_link;
};

struct fsnotify_mark {
	u32 mask;
	atomic_t refs;
	fsnotify_listener *listener;
	list_head listener_link;
	list_head conn_link;
	fsnotify_mark_connector *conn;
	u32 ignore_mask;
	u32 flags;
	[[no_unique_address]] spinlock lock;
	list_head free_link;
};

/* What one pass of the dispatch hands a listener. */
struct fsnotify_iter {
	fsnotify_mark *marks[FSN_SLOT_COUNT];
	u32 report; /* the slots reported to the listener being served */
};

/* A queued event: backends put this link first in their own records. */
struct fsnotify_event {
	list_head link;
};

struct fsnotify_listener_ops {
	int (*handle_event)(fsnotify_listener *l, u32 mask, const void *data, int kind, inode *dir,
			    const hashed_name *name, u32 cookie, fsnotify_iter *iter);
	int (*handle_inode_event)(fsnotify_mark *mark, u32 mask, inode *i, inode *dir,
				  const hashed_name *name, u32 cookie);
	void (*free_private)(fsnotify_listener *l);
	void (*mark_freeing)(fsnotify_mark *mark, fsnotify_listener *l);
	void (*free_event)(fsnotify_listener *l, fsnotify_event *e);
	void (*free_mark)(fsnotify_mark *mark);
};

/* inotify's part of a listener. */
struct inotify_private {
	idr *wd_table;
	[[no_unique_address]] spinlock wd_lock;
	ucounts *ucounts_ref;
};

struct fsnotify_listener {
	const fsnotify_listener_ops *ops;
	atomic_t refs;
	list_head queue;
	waitqueue_head notification_waitq;
	unsigned queue_len;
	unsigned max_events;
	unsigned priority;
	u8 shutdown;
	u32 flags;
	mutex mark_mutex;
	u32 saved_task_flags;
	atomic_t user_waits;
	list_head marks;
	fasync_entry *fasync_list;
	fsnotify_event *overflow_event;
	[[no_unique_address]] spinlock queue_lock;
	inotify_private inotify;
};

/* A super block's notification record, made with its first mark. */
struct fsnotify_sb_info {
	fsnotify_mark_connector *sb_marks;
	list_head inode_connectors;
	[[no_unique_address]] spinlock list_lock;
	atomic_t watched[3];
	waitqueue_head watched_wait;
};

/* Answers of the queue insertion. */
constexpr int FSN_QUEUED = 0, FSN_MERGED = 1, FSN_NOT_QUEUED = 2;

extern "C" {
extern srcu_struct fsnotify_mark_srcu;

/* The dispatch. */
[[nodiscard]] int fsnotify(u32 mask, const void *data, int kind, inode *dir,
			   const hashed_name *name, inode *i, u32 cookie);
[[nodiscard]] int __fsnotify_parent(dentry *d, u32 mask, const void *data, int kind);
void fsnotify_mntns_event(u32 mask, mnt_namespace *ns, u64 mnt_id);
u32 fsnotify_next_cookie(void);

/* Listeners. */
[[nodiscard]] fsnotify_listener *fsnotify_listener_create(const fsnotify_listener_ops *ops,
							  u32 flags);
void fsnotify_listener_get(fsnotify_listener *l);
void fsnotify_listener_put(fsnotify_listener *l);
void fsnotify_listener_stop(fsnotify_listener *l);
void fsnotify_listener_destroy(fsnotify_listener *l);
void fsnotify_listener_lock(fsnotify_listener *l);
void fsnotify_listener_unlock(fsnotify_listener *l);

/* The queue. */
int fsnotify_insert_event(fsnotify_listener *l, fsnotify_event *e,
			  int (*merge)(fsnotify_listener *l, fsnotify_event *e),
			  void (*insert)(fsnotify_listener *l, fsnotify_event *e));
void fsnotify_queue_overflow(fsnotify_listener *l);
fsnotify_event *fsnotify_peek_first_event(fsnotify_listener *l);
fsnotify_event *fsnotify_remove_first_event(fsnotify_listener *l);
void fsnotify_remove_queued_event(fsnotify_listener *l, fsnotify_event *e);
void fsnotify_flush_queue(fsnotify_listener *l);
void fsnotify_destroy_event(fsnotify_listener *l, fsnotify_event *e);
[[nodiscard]] int fsnotify_fasync(int fd, file *f, int on);

/* Marks. */
void fsnotify_mark_setup(fsnotify_mark *m, fsnotify_listener *l);
[[nodiscard]] int fsnotify_add_mark(fsnotify_mark *m, void *obj, int type, int flags);
[[nodiscard]] int fsnotify_add_mark_locked(fsnotify_mark *m, void *obj, int type, int flags);
fsnotify_mark *fsnotify_find_mark(void *obj, int type, fsnotify_listener *l);
void fsnotify_modify_mark_mask(fsnotify_mark *m, u32 set, u32 clear);
void fsnotify_recalc_mask(fsnotify_mark_connector *conn);
void fsnotify_detach_mark(fsnotify_mark *m);
void fsnotify_free_mark(fsnotify_mark *m);
void fsnotify_destroy_mark(fsnotify_mark *m, fsnotify_listener *l);
void fsnotify_get_mark(fsnotify_mark *m);
void fsnotify_put_mark(fsnotify_mark *m);
void fsnotify_clear_marks(fsnotify_listener *l, int type);
void fsnotify_destroy_obj_marks(void *obj, int type);
void fsnotify_inode_marks_destroy(inode *i);
void fsnotify_super_teardown(super_block *sb);
void fsnotify_super_free(super_block *sb);
void fsnotify_wait_marks_freed(void);
/* The file handle of an inode for descriptor information ("fhandle-bytes:..."). */
void fsnotify_print_fhandle(seq_file *m, inode *i);

/* Start-up: the mark domain and the connector slabs. */
void fsnotify_init(void);

/* Directory notification. */
[[nodiscard]] long dnotify_request(u32 fd, file *f, unsigned long arg);
void dnotify_remove_for_file(file *f, void *owner);
extern int dir_notify_enable;
}

/* The count of watched objects of a super block: the call sites test it first. */
static inline bool fsnotify_sb_watched(const super_block *sb)
{
	const fsnotify_sb_info *info = load_once(sb->watchers);
	return info && atomic_read(&info->watched[0]);
}

static inline mount *fsnotify_mount_of(const path *p)
{
	return p && p->mnt ? real_mount(p->mnt) : nullptr;
}

/* Call-site helpers: each tests the watched count before anything else. */
void fsnotify_access(const file *f);
void fsnotify_modify(const file *f);
void fsnotify_open(const file *f);
void fsnotify_close(const file *f);
void fsnotify_attr_change(dentry *d, u32 valid);
void fsnotify_create(inode *dir, dentry *d);
void fsnotify_mkdir(inode *dir, dentry *d);
void fsnotify_link(inode *dir, inode *i, dentry *new_d);
void fsnotify_delete(inode *dir, inode *victim, dentry *d);
/* After the move: the pair of events with one cookie, the rename, and the self-move. */
void fsnotify_rename(inode *old_dir, const hashed_name *old_name, inode *new_dir, inode *source,
		     dentry *moved, bool is_dir);
void fsnotify_self_deleted(inode *victim);
