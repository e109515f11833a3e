/*
 * The two mount queries: statmount (457), one mount's record with the
 * strings asked for (type, root, mount point, options, source...), built
 * in a string buffer that grows and retries when it runs out; and
 * listmount (458), the unique ids of the mounts below one, in id order
 * or reversed.
 */
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/nsproxy.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>
#include <norva/vmalloc.h>

#include <asm/current.h>
#include <asm/user_limit.h>

#include "mount_internal.h"
#include "pnode.h"

namespace
{

// The request as user programs lay it out, used by both calls: param is the mask of wanted fields
// for statmount and the last id already seen for listmount. Fields can be added only at the end,
// since request_copy accepts shorter and longer forms by their size. A 24-byte request stops after
// param and leaves mnt_ns_id zero, which selects a namespace by other means.
struct mount_id_request {
	u32 size;
	u32 fd;
	u64 mnt_id;
	u64 param;
	u64 mnt_ns_id;
};
static_assert(sizeof(mount_id_request) == 32);

// The fixed 512-byte head of the answer. The strings follow it directly, and the u32 string fields
// hold offsets from byte 512, not pointers. The asserts below pin the layout that user programs
// rely on.
struct statmount_record {
	u32 size, mnt_opts;
	u64 mask;
	u32 sb_dev_major, sb_dev_minor;
	u64 sb_magic;
	u32 sb_flags, fs_type;
	u64 mnt_id, mnt_parent_id;
	u32 mnt_id_old, mnt_parent_id_old;
	u64 mnt_attr, mnt_propagation, mnt_peer_group, mnt_master, propagate_from;
	u32 mnt_root, mnt_point;
	u64 mnt_ns_id;
	u32 fs_subtype, sb_source, opt_num, opt_array, opt_sec_num, opt_sec_array;
	u64 supported_mask;
	u32 mnt_uidmap_num, mnt_uidmap, mnt_gidmap_num, mnt_gidmap;
	u64 reserved[43];
};
static_assert(sizeof(statmount_record) == 512);
static_assert(__builtin_offsetof(statmount_record, mnt_id) == 40);
static_assert(__builtin_offsetof(statmount_record, mnt_root) == 104);
static_assert(__builtin_offsetof(statmount_record, supported_mask) == 144);

constexpr u64 SM_SB_BASIC = 0x1, SM_MNT_BASIC = 0x2, SM_PROPAGATE_FROM = 0x4, SM_MNT_ROOT = 0x8,
	      SM_MNT_POINT = 0x10, SM_FS_TYPE = 0x20, SM_MNT_NS_ID = 0x40, SM_MNT_OPTS = 0x80,
	      SM_FS_SUBTYPE = 0x100, SM_SB_SOURCE = 0x200, SM_OPT_ARRAY = 0x400,
	      SM_OPT_SEC_ARRAY = 0x800, SM_SUPPORTED = 0x1000, SM_UIDMAP = 0x2000,
	      SM_GIDMAP = 0x4000;
// SM_STRINGS is the union of the ten bits in statmount_fill's strings table. A string bit missing
// here would get no buffer when asked for alone.
constexpr u64 SM_STRINGS = 0x6fb8, SM_ALL = 0x7fff;
// Unique ids lie above ID_FIRST_UNIQUE, so a small number such as mnt_id_old is refused instead of
// being looked up.
constexpr u64 ID_FIRST_UNIQUE = 0x80000000ull, LIST_ROOT = ~0ull;
constexpr unsigned long LIST_COUNT_MAX = 1000000;
// Doubling from 12288, the eighteenth and last attempt uses 1610612736 bytes, which still fits the
// u32 size.
constexpr unsigned STRING_ATTEMPTS = 18, STRING_FIRST_SIZE = 12288;

int request_copy(const void *user_req, mount_id_request *out)
{
	u32 size;
	if (_copy_from_user(&size, user_req, sizeof(size)))
		return -EFAULT;
	if (size > 4096)
		return -E2BIG;
	if (size < 24)
		return -EINVAL;
	*out = {};
	// Copies the part both sides know. For size 24 the zeroed tail of *out stands; for size 40 it
	// copies 32 bytes and leaves 8 to the loop below.
	u32 head = size < sizeof(*out) ? size : u32(sizeof(*out));
	if (_copy_from_user(out, user_req, head))
		return -EFAULT;
	// Bytes beyond the known fields must be zero. A nonzero one asks for something this code does
	// not know, so the request fails instead of being half obeyed.
	for (u32 at = head; at < size; at++) {
		char c;
		if (_copy_from_user(&c, static_cast<const char *>(user_req) + at, 1))
			return -EFAULT;
		if (c)
			return -E2BIG;
	}
	return 0;
}

mnt_namespace *caller_ns(void)
{
	// A task without an nsproxy is treated as living in the initial namespace. No reference is
	// taken here.
	const nsproxy *own = current->nsproxy;
	return own ? own->mnt_ns : &init_mnt_ns;
}

/* The namespace a request names (referenced), or an error pointer; *foreign when named by id. */
mnt_namespace *request_ns(const mount_id_request *r, bool *foreign)
{
	*foreign = false;
	// A namespace id comes first, then a descriptor, then the caller's own namespace. The error
	// returns leave no reference for the caller to drop.
	if (r->mnt_ns_id) {
		namespace_common *c = ns_tree_find_by_id(r->mnt_ns_id, 0x20000u);
		if (!c)
			return error_ptr<mnt_namespace>(-ENOENT);
		mnt_namespace *ns = record_of(c, mnt_namespace, ns);
		mnt_namespace_get(ns);
		*foreign = ns != caller_ns();
		return ns;
	}
	if (r->fd) {
		/* Only namespace files name a namespace: none of them exists yet. */
		fd_ref ref = fdget_raw(r->fd);
		file *f = fd_ref_file(ref);
		fd_ref_release(ref);
		return error_ptr<mnt_namespace>(f ? -EINVAL : -EBADF);
	}
	mnt_namespace *ns = caller_ns();
	mnt_namespace_get(ns);
	return ns;
}

/* The root the caller sees ns from: its own, or the top of a foreign namespace's root stack. */
int view_root(mnt_namespace *ns, path *root) REQUIRES_SHARED(mount_tree_sem)
{
	// On success both branches leave a referenced path that the caller must put; on -ENOENT *root
	// is untouched, which is why callers test root.mnt.
	if (ns == caller_ns() && current->fs) {
		task_fs_get_root(current->fs, root);
		return 0;
	}
	mount *top = ns->root;
	if (!top)
		return -ENOENT;
	// Later mounts stacked on the root hide the earlier ones, so the climb ends at the one that is
	// visible.
	while (top->overmount)
		top = top->overmount;
	*root = {&top->mnt, top->mnt.root};
	path_get(root);
	return 0;
}

u64 mount_attributes(const vfsmount *v)
{
	u64 a = 0;
	if (v->flags & MNT_F_READONLY)
		a |= 0x1;
	if (v->flags & MNT_F_NOSUID)
		a |= 0x2;
	if (v->flags & MNT_F_NODEV)
		a |= 0x4;
	if (v->flags & MNT_F_NOEXEC)
		a |= 0x8;
	// Access time is one choice, not separate flags: noatime gives 0x10, neither flag gives 0x20,
	// and relatime is told by leaving both bits clear.
	if (v->flags & MNT_F_NOATIME)
		a |= 0x10;
	else if (!(v->flags & MNT_F_RELATIME))
		a |= 0x20;
	if (v->flags & MNT_F_NODIRATIME)
		a |= 0x80;
	if (v->flags & MNT_F_NOSYMFOLLOW)
		a |= 0x200000;
	if (v->idmap != &nop_mnt_idmap)
		a |= 0x100000;
	return a;
}

// Everything one statmount call builds, kept on the heap because the record alone takes 512 bytes.
// ns stays null when the mount is named by descriptor; detached marks a mount that belongs to no
// namespace.
struct statmount_work {
	statmount_record sm;
	seq_file seq;
	mount *m;
	path root;
	mnt_namespace *ns;
	bool detached;
};

/* Ends one string: -EAGAIN when the buffer ran out. */
int string_end(statmount_work *w, u32 start, u32 *offset)
{
	seq_putc(&w->seq, 0);
	// The terminator is written before the test, so a string that fits without its zero byte also
	// counts as overflowed.
	if (seq_has_overflowed(&w->seq)) {
		w->seq.count = start;
		return -EAGAIN;
	}
	*offset = start;
	return 0;
}

// Appends one string to the buffer. Returns 0 when it was stored, 1 when the mount has none, so
// that its mask bit stays clear, and a negative error otherwise; -EAGAIN makes statmount_call
// retry with a larger buffer.
int string_one(statmount_work *w, u64 bit, u32 *offset)
{
	seq_file *s = &w->seq;
	mount *m = w->m;
	super_block *sb = m->mnt.sb;
	u32 start = s->count;
	switch (bit) {
	case SM_FS_TYPE:
		seq_puts(s, sb->type->name);
		break;
	case SM_MNT_ROOT:
		if (sb->ops && sb->ops->show_root_path) {
			TRY(sb->ops->show_root_path(s, m->mnt.root));
		} else {
			(void)seq_put_dentry_path(s, m->mnt.root, " \t\n\\");
		}
		if (!seq_has_overflowed(s)) {
			/* Octal escapes undone in place. */
			s->buf[s->count] = 0;
			s->count = start + u32(string_unescape(s->buf + start, s->buf + start, 0,
							       UNESCAPE_OCTAL));
		}
		break;
	case SM_MNT_POINT: {
		path p = {&m->mnt, m->mnt.root};
		char *at;
		size_t room = seq_get_buffer_space(s, &at);
		char *text = room ? d_path_from_root(&p, &w->root, at, int(room)) : nullptr;
		if (!room || (is_error_ptr(text) && ptr_error(text) == -ENAMETOOLONG)) {
			// Filling the count up marks the buffer as overflowed, which string_end turns into
			// -EAGAIN.
			s->count = s->size;
			break;
		}
		if (!text || is_error_ptr(text))
			return 1; /* not reachable: no string */
		size_t n = strlen(text);
		// The path may have been built further along in the same space, so it is moved down to
		// where this string starts; the ranges can overlap. Its terminator comes from string_end.
		memmove(at, text, n);
		s->count += u32(n);
		break;
	}
	case SM_MNT_OPTS:
	case SM_OPT_ARRAY: {
		if (!sb->ops || !sb->ops->show_opts)
			return 1;
		TRY(sb->ops->show_opts(s, m->mnt.root));
		if (seq_has_overflowed(s))
			break;
		// A hook that printed nothing counts as having no options, not as an empty string.
		if (s->count == start)
			return 1;
		char *text = s->buf + start;
		u32 n = s->count - start;
		// Drops the separator that the hooks write for the /proc tables: ",a=1,b" becomes "a=1,b".
		if (text[0] == ',') {
			memmove(text, text + 1, n - 1);
			n--;
		}
		s->count = start + n;
		if (bit == SM_OPT_ARRAY) {
			/* Split at commas into unescaped strings. */
			u32 count = 0;
			text[n] = 0;
			char *out = text;
			// Works in place, as unescaping never lengthens a piece and out cannot pass tok.
			// "a=1,b" becomes two zero-terminated strings, opt_num is 2 and the count grows by 6.
			// Splitting comes before unescaping, so an escaped comma inside a value does not
			// separate options.
			for (char *tok = text; tok;) {
				char *comma = strchr(tok, ',');
				if (comma)
					*comma = 0;
				int len = string_unescape(tok, out, 0, UNESCAPE_OCTAL);
				out += len + 1;
				count++;
				tok = comma ? comma + 1 : nullptr;
			}
			w->sm.opt_num = count;
			s->count = u32(out - s->buf);
			*offset = start;
			return 0;
		}
		break;
	}
	case SM_FS_SUBTYPE:
		if (!sb->subtype)
			return 1;
		seq_puts(s, sb->subtype);
		break;
	case SM_SB_SOURCE:
		if (sb->ops && sb->ops->show_device) {
			TRY(sb->ops->show_device(s, m->mnt.root));
			if (!seq_has_overflowed(s)) {
				s->buf[s->count] = 0;
				s->count =
				    start + u32(string_unescape(s->buf + start, s->buf + start, 0,
								UNESCAPE_OCTAL));
			}
		} else {
			seq_puts(s, m->devname);
		}
		break;
	default:
		return 1; /* security options and id maps: none here */
	}
	return string_end(w, start, offset);
}

// Builds the whole answer from scratch, since a retry must not keep offsets or mask bits of the
// failed attempt. It needs mount_tree_sem held, because it follows parent, master and namespace
// links. A bit in sm->mask tells the user that the field was really filled.
int statmount_fill(statmount_work *w, u64 mask, size_t bufsize)
{
	statmount_record *sm = &w->sm;
	mount *m = w->m;
	super_block *sb = m->mnt.sb;
	memset(sm, 0, sizeof(*sm));
	w->seq.count = 0;
	if (mask & SM_SB_BASIC) {
		sm->sb_dev_major = sb->dev >> 20;
		sm->sb_dev_minor = sb->dev & 0xfffff;
		sm->sb_magic = sb->magic;
		sm->sb_flags = sb->flags & 0x2000091u;
		sm->mask |= SM_SB_BASIC;
	}
	if (mask & SM_MNT_BASIC) {
		sm->mnt_id = m->unique_id;
		sm->mnt_parent_id = m->parent->unique_id;
		sm->mnt_id_old = u32(m->id);
		sm->mnt_parent_id_old = u32(m->parent->id);
		sm->mnt_attr = mount_attributes(&m->mnt);
		sm->mnt_propagation = vfsmount_to_propagation_flags(&m->mnt);
		sm->mnt_peer_group = (m->propagation & MOUNT_PROP_SHARED) ? u64(m->group_id) : 0;
		sm->mnt_master = m->master ? u64(m->master->group_id) : 0;
		sm->mask |= SM_MNT_BASIC;
	}
	if (mask & SM_PROPAGATE_FROM) {
		sm->propagate_from = u64(mount_dominating_group(m, &w->root));
		sm->mask |= SM_PROPAGATE_FROM;
	}
	constexpr struct {
		u64 bit;
		u32 statmount_record::*field;
	} strings[] = {{SM_FS_TYPE, &statmount_record::fs_type},
		       {SM_MNT_ROOT, &statmount_record::mnt_root},
		       {SM_MNT_POINT, &statmount_record::mnt_point},
		       {SM_MNT_OPTS, &statmount_record::mnt_opts},
		       {SM_OPT_ARRAY, &statmount_record::opt_array},
		       {SM_OPT_SEC_ARRAY, &statmount_record::opt_sec_array},
		       {SM_FS_SUBTYPE, &statmount_record::fs_subtype},
		       {SM_SB_SOURCE, &statmount_record::sb_source},
		       {SM_UIDMAP, &statmount_record::mnt_uidmap},
		       {SM_GIDMAP, &statmount_record::mnt_gidmap}};
	for (const auto &st : strings) {
		if (!(mask & st.bit))
			continue;
		// A detached mount has no place in a tree, so neither its mount point nor its namespace id
		// is reported.
		if (st.bit == SM_MNT_POINT && w->detached)
			continue;
		int r = string_one(w, st.bit, &(sm->*st.field));
		if (r < 0)
			return r;
		if (r == 0)
			sm->mask |= st.bit;
		// Checks against the user's buffer, not the kernel's: with bufsize 1024 up to 511 string
		// bytes pass. A larger kernel buffer would not help, hence an error that ends the retries.
		if (w->seq.count + 512 >= bufsize)
			return -EOVERFLOW;
	}
	if ((mask & SM_MNT_NS_ID) && !w->detached) {
		sm->mnt_ns_id = w->ns ? w->ns->ns.unique_id : m->ns->ns.unique_id;
		sm->mask |= SM_MNT_NS_ID;
	}
	if (mask & SM_SUPPORTED) {
		sm->supported_mask = SM_ALL;
		sm->mask |= SM_SUPPORTED;
	}
	return 0;
}

} // namespace

extern "C" {

// Finds the mount by unique id or, with flag 1, by open file, fills the record under
// mount_tree_sem and copies it out after the lock is dropped. Allocation also happens outside the
// lock, so a mount named by id is looked up again on every attempt.
long statmount_call(const void *user_req, void *user_buf, size_t bufsize, unsigned flags)
{
	if (flags > 1)
		return -EINVAL;
	mount_id_request r;
	TRY(request_copy(user_req, &r));
	// By descriptor, the id fields must be zero; by id, a descriptor and a namespace id exclude
	// each other.
	if (flags & 1) {
		if (r.mnt_id || r.mnt_ns_id)
			return -EINVAL;
	} else if ((r.fd && r.mnt_ns_id) || r.mnt_id <= ID_FIRST_UNIQUE) {
		return -EINVAL;
	}
	// Zeroed memory matters: the first attempt frees seq.buf before any was allocated, and the
	// clean-up tests root.mnt.
	auto *w = static_cast<statmount_work *>(kzalloc(sizeof(statmount_work), GFP_KERNEL));
	if (!w)
		return -ENOMEM;
	long ret = 0;
	file *f = nullptr;
	bool foreign = false;
	if (flags & 1) {
		f = fget_raw(r.fd);
		if (!f) {
			kfree(w);
			return -EBADF;
		}
		// f stays referenced until the end of the call, as w->m is reached through it.
		mount *m = real_mount(f->f_path.mnt);
		if (m->ns == MNT_NS_INTERNAL) {
			fput(f);
			kfree(w);
			return -EINVAL;
		}
		w->m = m;
		w->detached = !m->ns;
	} else {
		w->ns = request_ns(&r, &foreign);
		if (is_error_ptr(w->ns)) {
			ret = ptr_error(w->ns);
			kfree(w);
			return ret;
		}
		if (foreign && !ns_capable_noaudit(w->ns->user_ns, CAP_SYS_ADMIN)) {
			mnt_namespace_put(w->ns);
			kfree(w);
			return -EPERM;
		}
	}
	u64 mask = r.param;
	u32 size = STRING_FIRST_SIZE;
	for (unsigned attempt = 0; attempt < STRING_ATTEMPTS; attempt++, size *= 2) {
		if (uintptr_t(user_buf) + bufsize > arch_user_limit() ||
		    uintptr_t(user_buf) + bufsize < uintptr_t(user_buf)) {
			ret = -EFAULT;
			break;
		}
		if (mask & SM_STRINGS) {
			// The strings start at byte 512, so a buffer this small has no room for any.
			if (bufsize <= 512) {
				ret = -EOVERFLOW;
				break;
			}
			kvfree(w->seq.buf);
			w->seq.buf = static_cast<char *>(kvmalloc(size, GFP_KERNEL));
			if (!w->seq.buf) {
				ret = -ENOMEM;
				break;
			}
			w->seq.size = size;
		}
		down_read(&mount_tree_sem);
		ret = 0;
		if (!(flags & 1)) {
			w->m = mount_ns_find_from(w->ns, r.mnt_id);
			// The search yields the next higher id when the exact one is gone, so the id has to be
			// compared or another mount would be described.
			if (!w->m || w->m->unique_id != r.mnt_id)
				ret = -ENOENT;
			if (!ret)
				ret = view_root(w->ns, &w->root);
			if (!ret) {
				path at = {&w->m->mnt, w->m->mnt.root};
				// A mount outside the caller's root is shown only with CAP_SYS_ADMIN in the user
				// namespace that owns the mount namespace.
				if (!path_below_check(&at, &w->root) &&
				    !ns_capable_noaudit(w->ns->user_ns, CAP_SYS_ADMIN))
					ret = -EPERM;
			}
		} else if (current->fs) {
			task_fs_get_root(current->fs, &w->root);
		}
		if (!ret)
			ret = statmount_fill(w, mask, bufsize);
		up_read(&mount_tree_sem);
		if (w->root.mnt)
			path_put(&w->root);
		// Cleared after the put, or a later attempt that fails before finding a root would put the
		// old one twice.
		w->root = {};
		if (ret != -EAGAIN)
			break;
	}
	if (!ret) {
		u32 strings = w->seq.count;
		// A buffer under 512 bytes gets just the start of the record, and size says how much. With
		// strings present, head is 512, as smaller buffers were turned away above.
		size_t head = bufsize < 512 ? bufsize : 512;
		w->sm.size = u32(head + strings);
		if (strings &&
		    _copy_to_user(static_cast<char *>(user_buf) + 512, w->seq.buf, strings))
			ret = -EFAULT;
		else if (_copy_to_user(user_buf, &w->sm, head))
			ret = -EFAULT;
	}
	kvfree(w->seq.buf);
	if (f)
		fput(f);
	mnt_namespace_put(w->ns);
	kfree(w);
	return ret;
}

// Collects ids into a kernel array under the lock and copies them out afterwards. Returns how many
// were stored; a caller pages on by passing the last id received as param.
long listmount_call(const void *user_req, u64 *user_ids, size_t count, unsigned flags)
{
	if (flags > 1)
		return -EINVAL;
	// Bounds the kernel array at 8000000 bytes.
	if (count > LIST_COUNT_MAX)
		return -EOVERFLOW;
	if (uintptr_t(user_ids) + count * sizeof(u64) > arch_user_limit())
		return -EFAULT;
	mount_id_request r;
	TRY(request_copy(user_req, &r));
	if (r.param && r.param <= ID_FIRST_UNIQUE)
		return -EINVAL;
	if (r.fd && r.mnt_ns_id)
		return -EINVAL;
	bool foreign;
	mnt_namespace *ns = request_ns(&r, &foreign);
	if (is_error_ptr(ns))
		return ptr_error(ns);
	// Answers with the same code as for an id that names no namespace, so the caller cannot tell
	// the two apart.
	if (foreign && !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN)) {
		mnt_namespace_put(ns);
		return -ENOENT;
	}
	// A count of zero needs no array; the checks below still run and the call returns 0 or their
	// error.
	u64 *ids = count ? static_cast<u64 *>(kvmalloc(count * sizeof(u64), GFP_KERNEL)) : nullptr;
	if (count && !ids) {
		mnt_namespace_put(ns);
		return -ENOMEM;
	}
	bool reverse = flags & 1;
	long n = 0, ret = 0;
	path root = {};
	down_read(&mount_tree_sem);
	ret = view_root(ns, &root);
	mount *start = nullptr;
	if (!ret) {
		if (r.mnt_id == LIST_ROOT) {
			// Starts from the mount that holds the viewer's root, so no id need be known
			// beforehand.
			start = real_mount(root.mnt);
		} else {
			start = mount_ns_find_from(ns, r.mnt_id);
			if (!start || start->unique_id != r.mnt_id)
				ret = -ENOENT;
		}
	}
	if (!ret) {
		path at = {&start->mnt, start->mnt.root};
		if (!path_below_check(&at, &root) &&
		    !ns_capable_noaudit(ns->user_ns, CAP_SYS_ADMIN))
			ret = -EPERM;
	}
	// The highest possible param has nothing after it, and adding 1 would wrap to 0 and start the
	// list over; the result is an empty list.
	if (!ret && r.param != LIST_ROOT) {
		path base = {&start->mnt, start->mnt.root};
		mount *m;
		if (!reverse) {
			m = mount_ns_find_from(ns, r.param ? r.param + 1 : 0);
		} else {
			/* The largest id below the last one listed (or the last member). */
			m = nullptr;
			// The tree is walked from its lowest id: with members 5, 7 and 9 and param 9 the loop
			// stops at 9 and keeps 7. Param 0 runs to the end and keeps 9.
			for (mount *q = mount_ns_find_from(ns, 0); q; q = mount_ns_member_next(q)) {
				if (r.param && q->unique_id >= r.param)
					break;
				m = q;
			}
		}
		while (m && size_t(n) < count) {
			path at = {&m->mnt, m->mnt.root};
			// The starting mount is left out. Mounts not below it are passed over without using up
			// count.
			if (m != start && path_below_check(&at, &base))
				ids[n++] = m->unique_id;
			if (!reverse) {
				m = mount_ns_member_next(m);
			} else {
				rbtree_node *prev = rb_prev(&m->ns_tree_node);
				m = prev ? record_of(prev, mount, ns_tree_node) : nullptr;
			}
		}
	}
	up_read(&mount_tree_sem);
	if (root.mnt)
		path_put(&root);
	if (!ret && n && _copy_to_user(user_ids, ids, size_t(n) * sizeof(u64)))
		ret = -EFAULT;
	kvfree(ids);
	mnt_namespace_put(ns);
	// An error wins over the count, so ids already gathered are not reported when the copy fails.
	return ret ? ret : n;
}
}
