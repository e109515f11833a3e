/*
 * Named objects: the reference-counted object that gives a kernel record a
 * place in a tree (its parent), optional membership in a set, a type that
 * frees it and serves its attribute files, and a directory in the settings
 * file system; sets of objects and their event callbacks; and the event
 * messages that announce an object to user space.
 */
#pragma once

#include <norva/atomic64.h>
#include <norva/compiler.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/list.h>
#include <norva/refcount.h>
#include <norva/sysfs.h>
#include <norva/types.h>

#include <stdarg.h>

struct kernfs_node;
struct kset;
struct kobject_namespace_type_ops;
struct uevent_environment;

/* State flags, from the top bit of the byte down. */
#define KOBJ_INITIALISED     0x80u
#define KOBJ_IN_SYSFS        0x40u
#define KOBJ_ADD_SENT        0x20u
#define KOBJ_REMOVE_SENT     0x10u
#define KOBJ_UEVENT_SUPPRESS 0x08u

struct ktype {
	void (*release)(kobject *kobj);
	const sysfs_show_store_ops *sysfs_ops;
	const sysfs_attribute_group *const *default_groups;
	const kobject_namespace_type_ops *(*child_ns_type)(const kobject *kobj);
	const void *(*ns_tag)(const kobject *kobj);
	void (*owner_ids)(const kobject *kobj, u32 *uid, u32 *gid);
};

struct kobject {
	const char *name;
	list_head entry;
	kobject *parent;
	kset *set;
	const ktype *type;
	kernfs_node *dir;
	refcount_t count;
	u8 state;
};

struct kset_uevent_operations {
	int (*filter)(const kobject *kobj);
	const char *(*name)(const kobject *kobj);
	int (*uevent)(const kobject *kobj, uevent_environment *env);
};

struct kset {
	list_head members;
	kobject kobj;
	const kset_uevent_operations *uevent_ops;
};

enum kobject_ns_type : int {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET = 1,
	KOBJ_NS_TYPES = 2,
};

struct socket;
struct kobject_namespace_type_ops {
	kobject_ns_type type;
	bool (*current_may_mount)();
	void *(*grab_current_ns)();
	const void *(*netlink_ns)(struct socket *sk);
	const void *(*initial_ns)();
	void (*drop_ns)(void *tag);
};

struct kobject_attribute {
	sysfs_attribute attr;
	ssize_t (*show)(kobject *kobj, kobject_attribute *attr, char *buf);
	ssize_t (*store)(kobject *kobj, kobject_attribute *attr, const char *buf, size_t count);
};

/* Event messages. */
enum uevent_action : int {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
};

#define UEVENT_NUM_ENVP    64
#define UEVENT_BUFFER_SIZE 2048

struct uevent_environment {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

static inline const char *kobject_name(const kobject *kobj)
{
	return kobj->name;
}

extern "C" {
extern const sysfs_show_store_ops kobj_sysfs_ops;
extern const ktype kobject_plain_type;
extern const ktype kset_plain_type;
extern kobject *kernel_kobj;
/* /sys/kernel/mm, the memory-management settings directory. */
extern kobject *mm_kobj;
/* mm_kobj, made on first use once /sys/kernel exists: or nullptr. */
kobject *mm_kobject(void);
extern kobject *fs_kobj;

void kobject_init(kobject *kobj, const ktype *type);
[[nodiscard]] __printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
[[nodiscard]] __printf(2, 0) int kobject_set_name_va(kobject *kobj, const char *fmt, va_list ap);
[[nodiscard]] __printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(kobject *kobj, const ktype *type,
						      kobject *parent, const char *fmt, ...);
[[nodiscard]] int kobject_add_internal(kobject *kobj);
kobject *kobject_create_and_add(const char *name, kobject *parent);
kobject *kobject_get(kobject *kobj);
kobject *kobject_get_if_live(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_reparent(kobject *kobj, kobject *new_parent);
char *kobject_build_path(const kobject *kobj, gfp_mask gfp);
void kobject_owner_ids(const kobject *kobj, u32 *uid, u32 *gid);
void kset_owner_ids(const kobject *kobj, u32 *uid, u32 *gid);

[[nodiscard]] int kset_register(kset *set);
void kset_prepare(kset *set);
kset *kset_create_and_add(const char *name, const kset_uevent_operations *ops, kobject *parent);
void kset_unregister(kset *set);
kobject *kset_lookup_name(kset *set, const char *name);

[[nodiscard]] int kobj_ns_register_type(const kobject_namespace_type_ops *ops);
bool kobj_ns_type_present(kobject_ns_type type);
const kobject_namespace_type_ops *kobject_child_ns_type(const kobject *kobj);
const kobject_namespace_type_ops *kobject_ns_type_ops(const kobject *kobj);
const void *kobject_ns_tag(const kobject *kobj);
bool kobj_ns_may_mount(kobject_ns_type type);
void *kobj_ns_take_current(kobject_ns_type type);
void kobj_ns_release(kobject_ns_type type, void *tag);

/* Event messages, numbered from 1 by the sequence number (/sys/kernel/uevent_seqnum). */
extern atomic64 uevent_seqnum;
[[nodiscard]] __printf(2, 3) int add_uevent_var(uevent_environment *env, const char *fmt, ...);
[[nodiscard]] int kobject_uevent_env(kobject *kobj, uevent_action action, char *envp_ext[]);
[[nodiscard]] int kobject_uevent(kobject *kobj, uevent_action action);
[[nodiscard]] int kobject_synth_uevent(kobject *kobj, const char *buf, size_t count);
}

/* The record that embeds a set's object. */
static inline kset *kset_of(kobject *kobj)
{
	return kobj ? record_of(kobj, kset, kobj) : nullptr;
}
