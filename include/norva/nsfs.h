/*
 * Namespace files: an internal file system whose inodes stand for
 * namespaces. A namespace file keeps its namespace alive, is what the
 * namespace-switching call takes, and answers the queries of the 0xb7
 * ioctl family.
 */
#pragma once

#include <norva/types.h>

struct dentry;
struct file;
struct namespace_common;
struct namespace_operations;
struct path;
struct task_struct;

#define NSFS_MAGIC 0x6e736673u

/* The ioctls of namespace files. */
#define NSFS_OPEN_OWNER_NS     0x2000b701u
#define NSFS_OPEN_PARENT_NS    0x2000b702u
#define NSFS_QUERY_KIND        0x2000b703u
#define NSFS_QUERY_OWNER_UID   0x2000b704u
#define NSFS_QUERY_MOUNT_NS_ID 0x4008b705u
#define NSFS_PID_TO_CALLER     0x4004b706u
#define NSFS_TGID_TO_CALLER    0x4004b707u
#define NSFS_PID_FROM_CALLER   0x4004b708u
#define NSFS_TGID_FROM_CALLER  0x4004b709u
#define NSFS_MOUNT_NS_RECORD   0x4010b70au
#define NSFS_MOUNT_NS_NEXT     0x4010b70bu
#define NSFS_MOUNT_NS_PREV     0x4010b70cu
#define NSFS_QUERY_ID          0x4008b70du

/* What NSFS_MOUNT_NS_RECORD and its neighbours copy out (the first record_size bytes). */
struct mount_ns_record {
	u32 record_size;
	u32 mount_count;
	u64 namespace_id;
};
static_assert(sizeof(mount_ns_record) == 16);

extern "C" {
/* Start-up: the internal mount; a failure stops the system. */
void nsfs_init(void);
/* The path of ns's file, consuming one counted reference of ns: 0 or an error. */
[[nodiscard]] int nsfs_path_of_ns(namespace_common *ns, path *out);
/* The path of t's namespace of the kind of ops: 0, -ENOENT or an error. */
[[nodiscard]] int nsfs_path_of_task_ns(path *out, task_struct *t, const namespace_operations *ops);
/*
 * The link text of t's namespace of the kind of ops, "name:[inode number]"
 * with the kind's display name where it has one: its length, or -ENOENT.
 */
[[nodiscard]] int nsfs_name_of_task_ns(char *buf, size_t size, task_struct *t,
				       const namespace_operations *ops);
/* A read-only file of ns, consuming a counted reference; or an error pointer. */
[[nodiscard]] file *nsfs_open_namespace_file(namespace_common *ns);
/* The same installed in a new close-on-exec descriptor: the descriptor or an error. */
[[nodiscard]] int nsfs_open_namespace_fd(namespace_common *ns);
/* The namespace the callback gives (counted, or an error pointer) as a new descriptor. */
[[nodiscard]] int open_related_ns(namespace_common *ns,
				  namespace_common *(*related)(namespace_common *ns));
bool nsfs_file_test(const file *f);
/* The namespace of a namespace file (no reference taken), or none for other files. */
namespace_common *nsfs_file_namespace(const file *f);
/* The namespace a dentry of the namespace file system stands for, or none. */
namespace_common *nsfs_dentry_namespace(const dentry *d);
/* Whether ns is the caller's own namespace of its kind. */
bool nsfs_is_current_ns(namespace_common *ns);
/* A referenced copy of the file system's root path (anchor -10003 of the handle calls). */
void nsfs_root_path_get(path *out);
}
