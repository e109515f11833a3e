/*
 * The capability policy's process-control options (keep-caps, the bounding
 * set, secure bits and the ambient set), the memory-commit privilege and
 * the minimum mapping address with its "mmap_min_addr" setting.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/mm_area.h>
#include <norva/sysctl.h>
#include <norva/uidgid.h>

namespace
{

constexpr int PR_GET_KEEPCAPS = 7, PR_SET_KEEPCAPS = 8, PR_CAPBSET_READ = 23, PR_CAPBSET_DROP = 24,
	      PR_GET_SECUREBITS = 27, PR_SET_SECUREBITS = 28, PR_CAP_AMBIENT = 47;
constexpr unsigned long AMBIENT_IS_SET = 1, AMBIENT_RAISE = 2, AMBIENT_LOWER = 3,
			AMBIENT_CLEAR_ALL = 4;

constexpr u32 SECURE_KEEP_CAPS_LOCKED = 5, SECURE_NO_CAP_AMBIENT_RAISE = 6;
/* Every even bit of 0-11 has its lock at the next odd bit. */
constexpr u32 SECURE_VALID_BITS = 0xfff, SECURE_LOCK_BITS = 0xaaa;
/* Bits 8-11: what a task may set for itself without privilege. */
constexpr u32 SECURE_UNPRIVILEGED_BITS = 0xf00;

bool valid_cap(unsigned long cap)
{
	return cap <= CAP_LAST_CAP;
}

capability_set cap_bit(unsigned long cap)
{
	return capability_set(1) << cap;
}

bool holds_setpcap(const cred *c)
{
	return commoncap_capable(c, c->user_ns, CAP_SETPCAP, CAP_OPT_NONE) == 0;
}

/* Prepares credentials, lets edit change them (0 or an error) and commits them. */
template <typename Edit>
long change_creds(Edit edit)
{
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
	if ((((cur & SECURE_LOCK_BITS) >> 1) & (cur ^ u32(bits))) ||
	    (cur & SECURE_LOCK_BITS & ~u32(bits)) ||
	    (bits & ~static_cast<unsigned long>(SECURE_VALID_BITS)))
		return -EPERM;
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
		if (!cap_raised(old->cap_permitted, int(cap)) ||
		    !cap_raised(old->cap_inheritable, int(cap)) ||
		    (old->securebits & (1u << SECURE_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		return change_creds([cap](cred *c) {
			c->cap_ambient |= cap_bit(cap);
			return 0l;
		});
	case AMBIENT_LOWER:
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
		return -ENOSYS;
	}
}

int commoncap_vm_enough_memory(mm_struct *, long)
{
	return commoncap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT);
}

int commoncap_mmap_addr(unsigned long addr)
{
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
