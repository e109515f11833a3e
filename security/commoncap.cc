/*
 * The capability policy's process-control options (keep-caps, the bounding
 * set, secure bits and the ambient set), the memory-commit privilege, the
 * minimum mapping address with its "mmap_min_addr" setting, and the sets a
 * program gets at execution from its file capabilities and set-id bits.
 */
#include <norva/binfmts.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/mm_area.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/sysctl.h>
#include <norva/uidgid.h>
#include <norva/xattr.h>
#include <norva/xattr_caps.h>

#include <asm/current.h>

namespace
{

constexpr int PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23, PR_CAPBSET_DROP = 24,
	      PR_GET_SECUREBITS = 27, PR_SET_SECUREBITS = 28, PR_CAP_AMBIENT = 47;
constexpr unsigned long AMBIENT_IS_SET = 1, AMBIENT_RAISE = 2, AMBIENT_LOWER = 3,
			AMBIENT_CLEAR_ALL = 4;

// These are bit positions, not masks; they are used as 1u << n.
constexpr u32 SECURE_KEEP_CAPS_LOCKED = 5, SECURE_NO_CAP_AMBIENT_RAISE = 6;
/* Every even bit of 0-11 has its lock at the next odd bit. */
constexpr u32 SECURE_VALID_BITS = 0xfff, SECURE_LOCK_BITS = 0xaaa;
/* Bits 8-11: what a task may set for itself without privilege. */
constexpr u32 SECURE_UNPRIVILEGED_BITS = 0xf00;

// Must pass before cap_bit is called with a value from user space: a shift by the width of the set
// or more is undefined.
bool valid_cap(unsigned long cap)
{
	return cap <= CAP_LAST_CAP;
}

capability_set cap_bit(unsigned long cap)
{
	return capability_set(1) << cap;
}

// commoncap_capable returns 0 when the capability is held, hence the comparison. The check is made
// in the credentials' own user namespace.
bool holds_setpcap(const cred *c)
{
	return commoncap_capable(c, c->user_ns, CAP_SETPCAP, CAP_OPT_NONE) == 0;
}

/* Prepares credentials, lets edit change them (0 or an error) and commits them. */
template <typename Edit>
long change_creds(Edit edit)
{
	// The edit works on a private copy, so an error leaves the task's credentials untouched and
	// the copy is discarded.
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	long err = edit(c);
	if (err) {
		cred_abort(c);
		return err;
	}
	return cred_commit(c);
}

long set_securebits(const cred *old, unsigned long bits)
{
	u32 cur = old->securebits;
	// Moving the lock bits down by one gives the mask of setting bits that may not change. With
	// cur 0x3 (bit 0 and its lock), a request for 0x2 changes bit 0 and is refused. Removing a
	// lock or naming a bit above 11 is refused as well, whatever the privilege.
	if ((((cur & SECURE_LOCK_BITS) >> 1) & (cur ^ u32(bits))) ||
	    (cur & SECURE_LOCK_BITS & ~u32(bits)) ||
	    (bits & ~static_cast<unsigned long>(SECURE_VALID_BITS)))
		return -EPERM;
	// Without the privilege, changes must stay within bits 8-11: from 0, 0x100 is accepted and 0x1
	// is not. A request that changes nothing is refused too.
	if (!holds_setpcap(old) && (bits == cur || ((cur ^ u32(bits)) & ~SECURE_UNPRIVILEGED_BITS)))
		return -EPERM;
	return change_creds([bits](cred *c) {
		c->securebits = u32(bits);
		return 0l;
	});
}

long ambient_control(const cred *old, unsigned long op, unsigned long cap, unsigned long a4,
		     unsigned long a5)
{
	if (op == AMBIENT_CLEAR_ALL) {
		// Clearing everything names no capability, so even that argument must be 0. It is handled
		// ahead of the range check the other operations share.
		if (cap || a4 || a5)
			return -EINVAL;
		return change_creds([](cred *c) {
			c->cap_ambient = 0;
			return 0l;
		});
	}
	if (!valid_cap(cap) || a4 || a5)
		return -EINVAL;
	switch (op) {
	case AMBIENT_IS_SET:
		return cap_raised(old->cap_ambient, int(cap)) ? 1 : 0;
	case AMBIENT_RAISE:
		// Raising needs the capability in both the permitted and the inheritable set. This keeps
		// the ambient set inside their intersection, which commoncap_bprm_creds_from_file insists
		// on at execution.
		if (!cap_raised(old->cap_permitted, int(cap)) ||
		    !cap_raised(old->cap_inheritable, int(cap)) ||
		    (old->securebits & (1u << SECURE_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		return change_creds([cap](cred *c) {
			c->cap_ambient |= cap_bit(cap);
			return 0l;
		});
	case AMBIENT_LOWER:
		// Giving up an ambient capability needs no privilege and cannot break the limit.
		return change_creds([cap](cred *c) {
			c->cap_ambient &= ~cap_bit(cap);
			return 0l;
		});
	default:
		return -EINVAL;
	}
}

/* What "mmap_min_addr" holds; the mapping code's minimum follows it after every access. */
unsigned long mmap_min_addr_setting = PAGE_SIZE;

} // namespace

extern "C" {

int mmap_min_addr_set(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	// The file mode alone does not allow a write; the writer also needs this capability. Reads
	// skip the check.
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(e, write, buf, lenp, ppos);
	mmap_min_addr = mmap_min_addr_setting;
	return ret;
}

const sysctl_table_entry min_addr_sysctl_table[] = {
    {
	.procname = "mmap_min_addr",
	.data = &mmap_min_addr_setting,
	.maxlen = sizeof(unsigned long),
	.mode = 0644,
	.proc_handler = mmap_min_addr_set,
	.poll_record = nullptr,
	.range_min = nullptr,
	.range_max = nullptr,
    },
};

int commoncap_task_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4,
			 unsigned long a5)
{
	const cred *old = current_cred();
	switch (option) {
	case PR_GET_KEEPCAPS:
		return (old->securebits >> SECURE_BIT_KEEP_CAPS) & 1;
	case PR_SET_KEEPCAPS:
		if (a2 > 1)
			return -EINVAL;
		// Once the lock bit is set, the flag can be neither set nor cleared, even to the value it
		// already has.
		if (old->securebits & (1u << SECURE_KEEP_CAPS_LOCKED))
			return -EPERM;
		return int(change_creds([a2](cred *c) {
			if (a2)
				c->securebits |= 1u << SECURE_BIT_KEEP_CAPS;
			else
				c->securebits &= ~(1u << SECURE_BIT_KEEP_CAPS);
			return 0l;
		}));
	case PR_CAPBSET_READ:
		if (!valid_cap(a2))
			return -EINVAL;
		return cap_raised(old->cap_bset, int(a2)) ? 1 : 0;
	// Capabilities can only be removed from the bounding set; no option here puts one back.
	case PR_CAPBSET_DROP:
		if (!holds_setpcap(old))
			return -EPERM;
		if (!valid_cap(a2))
			return -EINVAL;
		return int(change_creds([a2](cred *c) {
			c->cap_bset &= ~cap_bit(a2);
			return 0l;
		}));
	case PR_GET_SECUREBITS:
		return int(old->securebits);
	case PR_SET_SECUREBITS:
		return int(set_securebits(old, a2));
	case PR_CAP_AMBIENT:
		return int(ambient_control(old, a2, a3, a4, a5));
	default:
		// Marks an option this policy does not handle, as distinct from -EINVAL for a bad argument
		// to one that it does.
		return -ENOSYS;
	}
}

// Access is granted when both tasks share a user namespace and the target's permitted set lies
// within the caller's, or when the caller holds CAP_SYS_PTRACE in the target's namespace.
int commoncap_ptrace_access_check(task_struct *child, unsigned mode)
{
	const cred *caller = current_cred();
	// The target may replace its credentials at any time, so they are read inside an RCU section.
	rcu_read_lock();
	const cred *c = child->real_cred;
	// An access judged by file-system ids counts only the capabilities in effect; any other counts
	// all that the caller could raise.
	capability_set have =
	    (mode & ACCESS_FS_IDS) ? caller->cap_effective : caller->cap_permitted;
	user_namespace *ns = c->user_ns;
	bool covered = caller->user_ns == ns && cap_issubset(c->cap_permitted, have);
	rcu_read_unlock();
	return covered || ns_capable(ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

// The same test with the roles turned round: the parent becomes the tracer, so its permitted set
// must cover the current task's.
int commoncap_ptrace_traceme(task_struct *parent)
{
	const cred *me = current_cred();
	rcu_read_lock();
	const cred *pc = parent->real_cred;
	bool covered =
	    pc->user_ns == me->user_ns && cap_issubset(me->cap_permitted, pc->cap_permitted);
	rcu_read_unlock();
	return covered || task_has_ns_capability(parent, me->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

// Ignores the size asked for and just answers whether the caller is privileged: 0 if so, an error
// if not.
int commoncap_vm_enough_memory(mm_struct *, long)
{
	return commoncap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT);
}

int commoncap_mmap_addr(unsigned long addr)
{
	// Addresses at or above the minimum need no privilege. Lower ones need CAP_SYS_RAWIO in the
	// initial namespace, so a namespace's own root does not qualify.
	if (addr >= mmap_min_addr_setting)
		return 0;
	return commoncap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE);
}

} // extern "C"

namespace
{

int min_addr_sysctl_init(void)
{
	(void)register_sysctl_sz("vm", min_addr_sysctl_table, 1);
	return 0;
}
core_initcall(min_addr_sysctl_init);

} // namespace

namespace
{

// Cleared by commoncap_no_file_caps_option; file_caps_apply then treats every file as having no
// capabilities.
bool file_caps_enabled = true;

constexpr u32 VFS_CAP_REVISION_1 = 0x01000000u;
constexpr size_t XATTR_CAPS_SZ_1 = 12;
/* The personality flags a program gaining privileges loses. */
constexpr u32 PERSONALITY_CLEAR_ON_GAIN = 0x0740000u;
constexpr u32 SECURE_NOROOT = 0;

// Assembles the value byte by byte, so neither host byte order nor alignment matters: bytes 01 00
// 00 02 give 0x02000001.
u32 le32_at(const u8 *p)
{
	return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

/* Whether k is root in the caller's namespace or in one of its ancestors. */
bool root_of_caller_lineage(kuid_t k)
{
	// Tests the namespace before checking for the end of the walk, so the initial one is included.
	for (user_namespace *ns = current_cred()->user_ns; ns; ns = ns->parent) {
		if (uid_eq(k, make_kuid(ns, 0)))
			return true;
		if (ns == &init_user_ns)
			break;
	}
	return false;
}

bool ambient_within_limits(const cred *c)
{
	return cap_issubset(c->cap_ambient, c->cap_permitted & c->cap_inheritable);
}

/*
 * The file's capabilities applied to the new permitted set: 0 (also for a
 * file without any), or the error that fails the execution.
 */
int file_caps_apply(exec_request *req, file *f, bool *effective, bool *has_fcap)
{
	cred *c = req->new_cred;
	// Each of these cases means that the file's capabilities are ignored, not that the execution
	// fails.
	if (!file_caps_enabled || !f || (f->f_path.mnt && (f->f_path.mnt->flags & MNT_F_NOSUID)))
		return 0;
	inode *i = f->f_inode;
	// Capabilities stored on a file system count only if the caller is in the user namespace that
	// owns it or in a descendant.
	if (!i || !i->sb || !current_in_userns(i->sb->user_ns))
		return 0;
	mnt_idmap *idmap =
	    f->f_path.mnt && f->f_path.mnt->idmap ? f->f_path.mnt->idmap : &nop_mnt_idmap;
	file_caps_decoded fc;
	int rc = commoncap_read_file_caps(idmap, f->f_path.dentry, &fc);
	if (rc == -ENODATA)
		return 0;
	if (rc == -EINVAL)
		pr_notice("Invalid argument reading file caps for %s\n", req->shown_name);
	if (rc)
		return rc;
	*effective = fc.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	*has_fcap = (fc.magic_etc & VFS_CAP_REVISION_MASK) != 0;
	// The file's permitted set is limited by the bounding set, and its inheritable set by the
	// task's own. If the file permits A and B and grants C as inheritable, a task with A in its
	// bounding set and C inheritable gets A and C.
	c->cap_permitted = (fc.permitted & c->cap_bset) | (fc.inheritable & c->cap_inheritable);
	/* A program that relies on all its capabilities being raised cannot run with fewer. */
	if (*effective && !cap_issubset(fc.permitted, c->cap_permitted)) {
		c->cap_permitted = 0;
		return -EPERM;
	}
	return 0;
}

/* Whether the task is traced by a tracer that may not trace the new program's privileges. */
bool traced_without_privilege(const exec_request *req, const cred *c)
{
	if (!(req->unsafe_bits & EXEC_UNSAFE_TRACED))
		return false;
	task_struct *me = get_current();
	task_struct *tracer = me->parent;
	// A missing parent, or one that is also the real parent, counts as unprivileged without any
	// capability check.
	if (!tracer || tracer == me->real_parent)
		return true;
	return !task_has_ns_capability(tracer, c->user_ns, CAP_SYS_PTRACE);
}

} // namespace

extern "C" {

int commoncap_no_file_caps_option(char *)
{
	file_caps_enabled = false;
	return 1;
}

int commoncap_read_file_caps(mnt_idmap *idmap, dentry *d, file_caps_decoded *out)
{
	*out = {};
	// No dentry, or one without an inode, reads as a file without capabilities.
	inode *i = d ? d_inode(d) : nullptr;
	if (!i)
		return -ENODATA;
	u8 buf[XATTR_CAPS_SZ_3];
	ssize_t size = vfs_getxattr_nocheck(d, i, "security.capability", buf, sizeof(buf));
	// A file system without extended attributes is treated like a file that lacks this one.
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return int(size);
	// The first four bytes hold the revision, which decides how long the rest must be.
	if (size < 4)
		return -EINVAL;
	u32 magic = le32_at(buf);
	u32 revision = magic & VFS_CAP_REVISION_MASK;
	size_t want = revision == VFS_CAP_REVISION_1   ? XATTR_CAPS_SZ_1
		      : revision == VFS_CAP_REVISION_2 ? XATTR_CAPS_SZ_2
		      : revision == VFS_CAP_REVISION_3 ? XATTR_CAPS_SZ_3
						       : 0;
	// The length must match the revision exactly; an unknown revision leaves want at 0 and fails
	// here too.
	if (!want || size_t(size) != want)
		return -EINVAL;
	user_namespace *fs_ns = i->sb ? i->sb->user_ns : &init_user_ns;
	// Only revision 3 stores a root id, at offset 20. The older ones belong to id 0 of the file
	// system's namespace.
	u32 stored_root = revision == VFS_CAP_REVISION_3 ? le32_at(buf + 20) : 0;
	vfsuid_t root = make_vfsuid(idmap, fs_ns, make_kuid(fs_ns, stored_root));
	kuid_t kroot = {root.val};
	// Capabilities set by the root of an unrelated namespace are reported as absent rather than as
	// an error, so the program still runs, without them.
	if (!uid_valid(kroot) || !root_of_caller_lineage(kroot))
		return -ENODATA;
	out->magic_etc = magic;
	out->rootid = kroot;
	out->permitted = le32_at(buf + 4);
	out->inheritable = le32_at(buf + 8);
	// Revision 1 stores 32 bits per set; later ones add the upper halves at offsets 12 and 16.
	if (revision != VFS_CAP_REVISION_1) {
		out->permitted |= capability_set(le32_at(buf + 12)) << 32;
		out->inheritable |= capability_set(le32_at(buf + 16)) << 32;
	}
	// Bits for capabilities this kernel does not know are dropped, so they cannot enter a
	// credential or fail the subset test in file_caps_apply.
	out->permitted &= CAP_VALID_MASK;
	out->inheritable &= CAP_VALID_MASK;
	return 0;
}

int commoncap_bprm_creds_from_file(exec_request *req, file *f)
{
	const cred *old = current_cred();
	cred *c = req->new_cred;
	if (WARN_ON(!ambient_within_limits(old)))
		return -EPERM;
	c->cap_permitted = 0;
	bool effective = false, has_fcap = false;
	int ret = file_caps_apply(req, f, &effective, &has_fcap);
	if (ret < 0)
		return ret;
	kuid_t root = make_kuid(c->user_ns, 0);
	bool root_valid = uid_valid(root);
	bool eff_root = root_valid && uid_eq(c->euid, root);
	bool real_root = root_valid && uid_eq(c->uid, root);
	if (!(c->securebits & (1u << SECURE_NOROOT))) {
		// A set-id-root program with file capabilities, run by someone who is not really root,
		// gets just what the file grants.
		if (has_fcap && eff_root && !real_root) {
			pr_info_once(
			    "warning: `%s' has both setuid-root and effective capabilities. "
			    "Therefore not raising all capabilities.\n",
			    req->shown_name);
		} else {
			// Either id being root fills the permitted set, but only an effective root has it
			// raised at once. A real root with another effective id must raise capabilities
			// itself.
			if (eff_root || real_root)
				c->cap_permitted = c->cap_bset | c->cap_inheritable;
			if (eff_root)
				effective = true;
		}
	}
	bool gained = !cap_issubset(c->cap_permitted, old->cap_permitted);
	if (gained)
		req->personality_clear |= PERSONALITY_CLEAR_ON_GAIN;
	// Judged before the fall-back below may restore the ids, so an attempted set-id execution
	// still clears the ambient set and counts as secure.
	bool is_setid = !uid_eq(c->euid, old->euid) || !in_group_p(c->egid);
	if ((is_setid || gained) &&
	    ((req->unsafe_bits & ~EXEC_UNSAFE_TRACED) || traced_without_privilege(req, c))) {
		// The new ids survive only if the caller holds CAP_SETUID and new privileges are not
		// barred. The permitted set is cut to the old one in either case.
		if (!ns_capable(c->user_ns, CAP_SETUID) ||
		    (req->unsafe_bits & EXEC_UNSAFE_NO_NEW_PRIVS)) {
			c->euid = c->uid;
			c->egid = c->gid;
		}
		c->cap_permitted &= old->cap_permitted;
	}
	// Must follow the fall-back, so that the saved and file-system ids copy the final effective
	// ones.
	c->suid = c->fsuid = c->euid;
	c->sgid = c->fsgid = c->egid;
	if (has_fcap || is_setid)
		c->cap_ambient = 0;
	// Adding the ambient set after it may have been cleared, and before the effective set is
	// derived, keeps it a subset of the permitted set. An ordinary user with one ambient
	// capability ends with exactly that one permitted and effective.
	c->cap_permitted |= c->cap_ambient;
	c->cap_effective = effective ? c->cap_permitted : c->cap_ambient;
	if (WARN_ON(!ambient_within_limits(c)))
		return -EPERM;
	// Keep-caps lasts for a single program and does not carry over an execution.
	c->securebits &= ~(1u << SECURE_BIT_KEEP_CAPS);
	// Secure mode covers id changes, and for a caller who is not really root also any capability
	// beyond the ambient ones.
	if (is_setid || !uid_eq(c->euid, old->uid) || !gid_eq(c->egid, old->gid) ||
	    (!real_root && (effective || !cap_issubset(c->cap_permitted, c->cap_ambient))))
		req->secure_exec = 1;
	return 0;
}

} // extern "C"
