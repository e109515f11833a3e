/*
 * Capability checks and the two calls that read and write the caller's
 * capability sets, with the common rules of the security core they go
 * through.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/user_copy.h>

#include <asm/capability_hooks.h>
#include <asm/current.h>

namespace
{

/* Stops the kernel on a capability number no set holds. */
void capability_number_check(int cap)
{
	// Both ends count as valid, so 0 and CAP_LAST_CAP pass. The message prints the number
	// unsigned: -1 shows as 4294967295.
	if (cap < 0 || cap > CAP_LAST_CAP) {
		pr_crit("capability: capable() called with invalid cap=%u\n",
			static_cast<unsigned>(cap));
		BUG();
	}
}

// Shared body of the checks on the running task; opts goes on to commoncap_capable. Only a grant
// leaves a mark on the task.
bool ns_capable_common(user_namespace *ns, int cap, unsigned opts)
{
	capability_number_check(cap);
	// commoncap_capable answers 0 for held and -EPERM for not held, hence the comparison with 0.
	// The architecture's hook is asked first, and its refusal ends the check.
	if (!arch_capability_allowed(cap) || commoncap_capable(current_cred(), ns, cap, opts) != 0)
		return false;
	get_current()->flags |= TASK_FLAG_USED_SUPER;
	return true;
}

/*
 * Reads the header's version and says how many data records it passes, or
 * an error; an unknown version is answered with the preferred one.
 */
[[nodiscard]] int capability_version_records(capability_user_header *header)
{
	u32 version;
	// The range check covers the whole header, so the later copy of the pid and the write-back of
	// the version need none of their own.
	if (!user_range_ok(header, sizeof(*header)) ||
	    _copy_from_user(&version, &header->version, sizeof(version)))
		return -EFAULT;
	switch (version) {
	case CAP_VERSION_1:
		pr_warn_once(
		    "capability: warning: `%s' uses 32-bit capabilities (legacy support in "
		    "use)\n",
		    get_current()->comm);
		return 1;
	case CAP_VERSION_2:
		pr_warn_once("capability: warning: `%s' uses deprecated v2 capabilities in a way "
			     "that may be insecure\n",
			     get_current()->comm);
		return 2;
	case CAP_VERSION_3:
		return 2;
	// The write-back comes before the error, because a caller probing with no data buffer reads
	// the preferred version from its header. If the write itself fails, -EFAULT replaces -EINVAL.
	default: {
		u32 preferred = CAP_VERSION_3;
		if (_copy_to_user(&header->version, &preferred, sizeof(preferred)))
			return -EFAULT;
		return -EINVAL;
	}
	}
}

/* The version check, then the header's pid: the number of records or an error. */
[[nodiscard]] int capability_header_read(capability_user_header *header, s32 *pid)
{
	int records = capability_version_records(header);
	if (records < 0)
		return records;
	// The pid is read only once the version is accepted, so an unknown version gives -EINVAL
	// whatever the pid is.
	return _copy_from_user(pid, &header->pid, sizeof(*pid)) ? -EFAULT : records;
}

} // namespace

extern "C" {

bool ns_capable(user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NONE);
}

bool ns_capable_noaudit(user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT);
}

bool ns_capable_for_setid(user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_INSETID);
}

bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}

bool capable_noaudit(int cap)
{
	return ns_capable_noaudit(&init_user_ns, cap);
}

// Judges the credentials stored in the file, not those of the caller, and never marks the task. A
// bad number warns once and counts as not held, where capable() would stop the kernel.
bool file_cred_ns_capable(const file *f, user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(cap < 0 || cap > CAP_LAST_CAP))
		return false;
	return arch_capability_allowed(cap) &&
	       commoncap_capable(f->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool inode_ids_mapped_in_ns(user_namespace *ns, mnt_idmap *idmap, const inode *i)
{
	/* Both owners, as the mount shows them, have an id in ns. */
	vfsuid_t u = make_vfsuid(idmap, i->sb->user_ns, i->uid);
	vfsgid_t g = make_vfsgid(idmap, i->sb->user_ns, i->gid);
	// Each owner must pass twice: through the mount's mapping, then back into an id of ns. One
	// owner without an id is enough to refuse.
	return vfsuid_valid(u) && vfsgid_valid(g) &&
	       from_kuid(ns, kuid_t{u.val}) != INVALID_UID_VALUE &&
	       from_kgid(ns, kgid_t{g.val}) != INVALID_UID_VALUE;
}

bool capable_wrt_inode_uidgid(mnt_idmap *idmap, const inode *i, int cap)
{
	user_namespace *ns = current_cred()->user_ns;
	// The privilege is asked for first, so the task is marked as having used it even when the
	// inode's owners then turn out to be unmapped.
	return ns_capable(ns, cap) && inode_ids_mapped_in_ns(ns, idmap, i);
}

bool task_has_ns_capability(task_struct *t, user_namespace *ns, int cap)
{
	capability_number_check(cap);
	// The read section keeps the other task's credentials from being freed while they are
	// examined; only the yes or no leaves it. The running task is not marked.
	rcu_read_lock();
	bool held = commoncap_capable(t->real_cred, ns, cap, CAP_OPT_NONE) == 0;
	rcu_read_unlock();
	return held;
}

bool task_has_capability_noaudit(task_struct *t, int cap)
{
	capability_number_check(cap);
	rcu_read_lock();
	bool held = commoncap_capable(t->real_cred, &init_user_ns, cap, CAP_OPT_NOAUDIT) == 0;
	rcu_read_unlock();
	return held;
}

int commoncap_capable(const cred *c, user_namespace *ns, int cap, unsigned opts)
{
	(void)opts;
	// Climbs from ns towards the root. With credentials at level 0 and a target at level 2, the
	// first pass matches nothing and moves to the level 1 parent, where the owner test can grant.
	// The equality test must precede the level test, which would refuse an equal level. The level
	// test also ends the climb for namespaces outside the credentials' line.
	for (user_namespace *target = ns;; target = target->parent) {
		/* Held in the credentials' own namespace: the set decides. */
		if (target == c->user_ns)
			return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
		/* Nothing reaches above the credentials' namespace. */
		if (target->level <= c->user_ns->level)
			return -EPERM;
		/* The owner of a namespace below the credentials' holds everything in it. */
		if (target->parent == c->user_ns && uid_eq(target->owner, c->euid))
			return 0;
	}
}

int commoncap_settime(const timespec64 *, const void *)
{
	return ns_capable(&init_user_ns, CAP_SYS_TIME) ? 0 : -EPERM;
}

/* Changing another task's scheduling: its permitted set within ours, or the nice right over it. */
int commoncap_task_setscheduler(task_struct *t)
{
	rcu_read_lock();
	const cred *them = t->real_cred;
	bool within = cap_issubset(them->cap_permitted, current_cred()->cap_permitted);
	user_namespace *ns = them->user_ns;
	rcu_read_unlock();
	// The subset test short-circuits the privilege check, so a caller that passes on its permitted
	// set alone is not marked as having used privilege.
	return within || ns_capable(ns, CAP_SYS_NICE) ? 0 : -EPERM;
}

// The nice value asked for plays no part: raising and lowering are judged alike.
int commoncap_task_setnice(task_struct *t, int)
{
	return commoncap_task_setscheduler(t);
}

int commoncap_task_setioprio(task_struct *t, int)
{
	return commoncap_task_setscheduler(t);
}

int commoncap_capget(task_struct *t, capability_set *effective, capability_set *inheritable,
		     capability_set *permitted)
{
	// One read section around all three copies makes them come from the same credentials.
	rcu_read_lock();
	const cred *c = t->real_cred;
	*effective = c->cap_effective;
	*inheritable = c->cap_inheritable;
	*permitted = c->cap_permitted;
	rcu_read_unlock();
	return 0;
}

// All tests come before the first write, so a refusal leaves new_cred as it was. The limits are
// taken from old, except that effective is held against the new permitted set.
int commoncap_capset(cred *new_cred, const cred *old, capability_set effective,
		     capability_set inheritable, capability_set permitted)
{
	/* Without the set-capability privilege, inheritable grows only within permitted. */
	if (!cap_issubset(inheritable, old->cap_inheritable | old->cap_permitted) &&
	    !cap_raised(old->cap_effective, CAP_SETPCAP))
		return -EPERM;
	// This limit holds even with CAP_SETPCAP: nothing outside the bounding set can be added to
	// inheritable.
	if (!cap_issubset(inheritable, old->cap_inheritable | old->cap_bset))
		return -EPERM;
	if (!cap_issubset(permitted, old->cap_permitted))
		return -EPERM;
	// With permitted cut to 0x1, an effective set of 0x2 is refused even if the old permitted set
	// held that bit.
	if (!cap_issubset(effective, permitted))
		return -EPERM;
	new_cred->cap_effective = effective;
	new_cred->cap_inheritable = inheritable;
	new_cred->cap_permitted = permitted;
	/* The ambient set never holds what permitted or inheritable lack. */
	new_cred->cap_ambient &= permitted & inheritable;
	return 0;
}

int commoncap_task_fix_setuid(cred *new_cred, const cred *old, int kind)
{
	// With the fix-up off, the sets stay as they are and success is returned, even for an unknown
	// kind.
	if (old->securebits & (1u << SECURE_BIT_NO_UID_FIXUP))
		return 0;
	// Root means id 0 of the new credentials' namespace. If that id has no mapping, is_root is
	// false for every id and no set changes.
	kuid_t root = make_kuid(new_cred->user_ns, 0);
	auto is_root = [root](kuid_t id) { return uid_valid(root) && uid_eq(id, root); };
	switch (kind) {
	case UID_CHANGE_ID:
	case UID_CHANGE_REAL_EFF:
	case UID_CHANGE_REAL_EFF_SET: {
		bool was_root = is_root(old->uid) || is_root(old->euid) || is_root(old->suid);
		bool now_root =
		    is_root(new_cred->uid) || is_root(new_cred->euid) || is_root(new_cred->suid);
		// Permitted goes only when real, effective and saved ids have all left root. The keep bit
		// spares permitted but not ambient, and the effective set is still emptied below if the
		// effective id left root.
		if (was_root && !now_root) {
			if (!(new_cred->securebits & (1u << SECURE_BIT_KEEP_CAPS)))
				new_cred->cap_permitted = new_cred->cap_effective = 0;
			new_cred->cap_ambient = 0;
		}
		if (is_root(old->euid) && !is_root(new_cred->euid))
			new_cred->cap_effective = 0;
		if (!is_root(old->euid) && is_root(new_cred->euid))
			new_cred->cap_effective = new_cred->cap_permitted;
		return 0;
	}
	case UID_CHANGE_FS:
		// Only the file-system capabilities follow this id; the other effective bits stay. On the
		// way back they return only as far as permitted holds them.
		if (is_root(old->fsuid) && !is_root(new_cred->fsuid))
			new_cred->cap_effective &= ~CAP_FS_SET;
		if (!is_root(old->fsuid) && is_root(new_cred->fsuid))
			new_cred->cap_effective |= new_cred->cap_permitted & CAP_FS_SET;
		return 0;
	default:
		return -EINVAL;
	}
}

long capability_get_call(capability_user_header *header, capability_user_data *data)
{
	if (!data) {
		/* A probe: the preferred version is in the header now. */
		int probe = capability_version_records(header);
		// A known version gives a positive count and an unknown one -EINVAL; both are success for
		// a probe. Only a failed copy is reported.
		return probe < 0 && probe != -EINVAL ? probe : 0;
	}
	s32 pid;
	int records = capability_header_read(header, &pid);
	if (records < 0)
		return records;
	if (pid < 0)
		return -EINVAL;
	task_struct *target = get_current();
	capability_set e, i, p;
	int err;
	if (pid != 0 && pid != target->pid) {
		// The lock spans lookup and copy, so the task found cannot go away in between. The read
		// section inside commoncap_capget simply nests.
		rcu_read_lock();
		target = pid_find_task_in_current_ns(pid);
		err = target ? commoncap_capget(target, &e, &i, &p) : -ESRCH;
		rcu_read_unlock();
	} else {
		err = commoncap_capget(target, &e, &i, &p);
	}
	if (err)
		return err;
	// Splits each 64-bit set into a low and a high word: 0x1ff00000003 becomes 0x3 and 0x1ff. The
	// record's order is effective, permitted, inheritable.
	capability_user_data out[2] = {
	    {static_cast<u32>(e), static_cast<u32>(p), static_cast<u32>(i)},
	    {static_cast<u32>(e >> 32), static_cast<u32>(p >> 32), static_cast<u32>(i >> 32)},
	};
	// Version 1 gets only the low record, so capabilities from 32 up are left out without an
	// error.
	size_t size = records * sizeof(out[0]);
	if (!user_range_ok(data, size) || _copy_to_user(data, out, size))
		return -EFAULT;
	return 0;
}

long capability_set_call(capability_user_header *header, const capability_user_data *data)
{
	s32 pid;
	int records = capability_header_read(header, &pid);
	if (records < 0)
		return records;
	// Only the caller's own sets can be written. A negative pid ends here too, with -EPERM rather
	// than the -EINVAL of the read call.
	if (pid != 0 && pid != get_current()->pid)
		return -EPERM;
	// Zeroed because version 1 fills only the first record; the high halves then read as empty,
	// and setting drops those capabilities.
	capability_user_data in[2] = {};
	size_t size = records * sizeof(in[0]);
	if (!user_range_ok(data, size) || _copy_from_user(in, data, size))
		return -EFAULT;
	// The mask keeps the nine bits for capabilities 32 to 40 and ignores the rest: a high word of
	// 0xffffff00 becomes 0x100, which is capability 40 alone.
	auto join = [&](u32 capability_user_data::*word) {
		return (static_cast<capability_set>(in[1].*word & 0x1ff) << 32) | in[0].*word;
	};
	// From here each path hands the new credentials on exactly once, to cred_abort on refusal or
	// to cred_commit.
	cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	int err = commoncap_capset(new_cred, current_cred(), join(&capability_user_data::effective),
				   join(&capability_user_data::inheritable),
				   join(&capability_user_data::permitted));
	if (err) {
		cred_abort(new_cred);
		return err;
	}
	return cred_commit(new_cred);
}

} // extern "C"
