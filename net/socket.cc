/*
 * The socket layer's file side: the registry of address families, socket
 * objects (inodes of the internal "sockfs", named "socket:[N]") and their
 * files, the file operations that reach a socket's family, kernel
 * sockets, and the socket system calls with their multiplexer
 * (socketcall). Addresses move through a 128-byte kernel buffer, so the
 * longest local path (110 bytes with the family) keeps a spare NUL.
 */
#include <norva/capability.h>
#include <norva/cgroup.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/iov_iter.h>
#include <norva/libfs.h>
#include <norva/mount.h>
#include <norva/fib.h>
#include <norva/inetdevice.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/nsfs.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/scm.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/socket_calls.h>
#include <norva/splice.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

#include <asm/current.h>

#include "core/sock_internal.h"

namespace
{

constexpr u32 SOCKFS_MAGIC = 0x534f434b;
// Up to this many segments fit in the on-stack array of copied_message; copied_release frees the
// vector when import_iovec has put it elsewhere.
constexpr unsigned FAST_VECTORS = 8;
// Control data longer than this many bytes goes to the heap in do_sendmsg.
constexpr u32 CONTROL_ON_STACK = 64;

/* A socket object: the socket and its inode in one record. */
struct socket_inode {
	// Both halves share one allocation, so socket_record and socket_inode_of can convert between
	// them by offset alone, and freeing the inode frees the socket too.
	socket s;
	inode vfs_inode;
};

// Indexed by family number. Writers hold families_lock, and readers load a slot under RCU.
constinit const socket_family *families[SOCK_FAMILY_COUNT];
constinit DEFINE_SPINLOCK(families_lock);
kmem_cache *sock_inode_cache;
// Set last among the steps that socket creation depends on; sock_create_bare refuses to work while
// it is null.
vfsmount *sock_mnt;
// Raised in sock_create_bare and lowered in sock_release, so each created socket must be released
// exactly once.
constinit atomic_t sockets_in_use = {0};

socket_inode *socket_record(inode *i)
{
	return record_of(i, socket_inode, vfs_inode);
}

inode *socket_inode_of(socket *s)
{
	return &record_of(s, socket_inode, s)->vfs_inode;
}

// The cache runs this when it constructs an object, not on each allocation, so the inode state it
// sets must be back in order when the object is freed.
void sock_inode_once(void *obj)
{
	inode_init_once(&static_cast<socket_inode *>(obj)->vfs_inode);
}

inode *sock_alloc_inode(super_block *)
{
	auto *r = static_cast<socket_inode *>(kmem_cache_alloc(sock_inode_cache, GFP_KERNEL));
	if (!r)
		return nullptr;
	// A recycled object still holds its previous socket's values, because the constructor touches
	// only the inode half. A field added to the socket needs its reset here.
	socket *s = &r->s;
	init_waitqueue_head(&s->wq.wait);
	s->wq.fasync_list = nullptr;
	s->wq.flags = 0;
	s->state = SOCK_STATE_UNCONNECTED;
	s->flags = 0;
	s->ops = nullptr;
	s->sk = nullptr;
	s->f = nullptr;
	s->type = 0;
	return &r->vfs_inode;
}

void sock_free_inode(inode *i)
{
	kmem_cache_free(sock_inode_cache, socket_record(i));
}

// Builds the name from the inode number when it is asked for: inode 1234 reads as "socket:[1234]".
char *sockfs_dname(dentry *d, char *buf, int len)
{
	return dentry_name_printf(buf, len, "socket:[%llu]",
				  static_cast<unsigned long long>(d->d_inode->ino));
}

constexpr dentry_ops sockfs_dentry_ops = {.dname = sockfs_dname};

constexpr super_block_ops sockfs_super_ops = {
    .inode_alloc = sock_alloc_inode,
    .inode_free = sock_free_inode,
    .fs_statfs = simple_statfs,
};

int sockfs_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, SOCKFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &sockfs_super_ops;
	ctx->dentry_ops = &sockfs_dentry_ops;
	return 0;
}

fs_type sock_fs_type = {.name = "sockfs",
			.flags = 0,
			.context_init = sockfs_context_init,
			.parameters = nullptr,
			.super_kill = kill_anon_super};

// Nonblocking mode lives in the file's flags and is turned into a per-call flag, so a change to
// the file takes effect on the next call.
unsigned file_msg_flags(const file *f)
{
	return (f->flags & SOCKET_FILE_NONBLOCK) ? SOCK_MSG_DONTWAIT : 0;
}

/* The socket file's operations. */

ssize_t sock_read_iter(kiocb *req, iov_iter *to)
{
	socket *s = sock_file_to_socket(req->f);
	// An empty read ends here and does not reach the family, where it could block or consume a
	// message.
	if (!iov_iter_count(to))
		return 0;
	sock_message m = {};
	// The family advances the message's copy of the iterator, which is written back afterwards so
	// that the caller sees how far the transfer got.
	m.iter = *to;
	int n = sock_recvmsg(s, &m, file_msg_flags(req->f));
	*to = m.iter;
	return n;
}

ssize_t sock_write_iter(kiocb *req, iov_iter *from)
{
	socket *s = sock_file_to_socket(req->f);
	sock_message m = {};
	m.iter = *from;
	m.flags = file_msg_flags(req->f);
	int n = sock_sendmsg(s, &m);
	*from = m.iter;
	return n;
}

u32 sock_poll(file *f, poll_registration *reg)
{
	socket *s = sock_file_to_socket(f);
	if (!s->ops || !s->ops->poll)
		return 0;
	return s->ops->poll(f, s, reg);
}

// Declared early because the operations table needs its address; the body stands at the end, after
// the helpers it uses.
long sock_ioctl(file *f, unsigned cmd, unsigned long arg);

int sock_map(file *f, vm_area_struct *area)
{
	socket *s = sock_file_to_socket(f);
	return s->ops->mmap ? s->ops->mmap(f, s, area) : -ENODEV;
}

int sock_close(inode *, file *f)
{
	socket *s = static_cast<socket *>(f->private_data);
	s->f = nullptr;
	sock_release(s);
	return 0;
}

// Updates the list of files wanting SIGIO, then mirrors whether it is empty into the sock's flag.
// The flag follows the list and not the on argument, since other entries may remain after one is
// removed.
int sock_fasync(int fd, file *f, int on)
{
	socket *s = sock_file_to_socket(f);
	sock *sk = s->sk;
	int err = fasync_helper(fd, f, on, &s->wq.fasync_list);
	if (err < 0)
		return err;
	if (sk)
		sock_valbool_flag(sk, SOCK_FLAG_FASYNC, s->wq.fasync_list != nullptr);
	return 0;
}

ssize_t sock_splice_read(file *in, s64 *ppos, pipe_info *pipe, size_t len, unsigned flags)
{
	socket *s = sock_file_to_socket(in);
	if (!s->ops->splice_read)
		return -EINVAL;
	return s->ops->splice_read(s, ppos, pipe, len, flags);
}

void sock_splice_eof(file *f)
{
	socket *s = sock_file_to_socket(f);
	if (s->ops->splice_eof)
		s->ops->splice_eof(s);
}

void sock_show_fdinfo(seq_file *m, file *f)
{
	socket *s = sock_file_to_socket(f);
	if (s->ops->show_fdinfo)
		s->ops->show_fdinfo(m, s);
}

// The table's address doubles as the type tag: sock_file_to_socket accepts a file only if its ops
// point here. A copy of the table would make its files unrecognisable as sockets.
const file_ops socket_file_ops = {
    .owner = nullptr,
    .op_flags = 0,
    .seek = noop_llseek,
    .read = nullptr,
    .write = nullptr,
    .read_iterator = sock_read_iter,
    .write_iterator = sock_write_iter,
    .poll_completions = nullptr,
    .iterate_directory = nullptr,
    .poll = sock_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(sock_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(sock_ioctl)),
    .map = sock_map,
    .open = nullptr,
    .flush = nullptr,
    .release = sock_close,
    .sync = nullptr,
    .async_notify = sock_fasync,
    .lock = nullptr,
    .find_unmapped_area = nullptr,
    .flags_check = nullptr,
    .whole_file_lock = nullptr,
    .splice_write = SPLICE_WRITE_SLOT(splice_pipe_to_socket),
    .splice_read = SPLICE_READ_SLOT(sock_splice_read),
    .splice_end = SPLICE_END_SLOT(sock_splice_eof),
    .set_lease = nullptr,
    .allocate_space = nullptr,
    .show_descriptor_info = sock_show_fdinfo,
    .copy_range = nullptr,
    .remap_range = nullptr,
    .advise = nullptr,
    .reserved31 = nullptr,
    .reserved32 = nullptr,
    .prepare_map = nullptr,
};

/* Creation. */

int __sock_create(net_namespace *net, int family, int type, int protocol, socket **res, bool kern)
{
	*res = nullptr;
	// The number indexes families later, so it must be in range before the lookup. An unknown
	// family and an unregistered one give the same error.
	if (family < 0 || family >= SOCK_FAMILY_COUNT)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_TYPE_MAX)
		return -EINVAL;
	rcu_read_lock();
	const socket_family *fam = rcu_dereference(families[family]);
	rcu_read_unlock();
	if (!fam)
		return -EAFNOSUPPORT;
	socket *s;
	// Makes the object without operations or sock; the family's create call is what fills them in.
	int err = sock_create_bare(family, type, protocol, &s);
	if (err)
		return err;
	err = fam->create(net, s, protocol, kern);
	if (err) {
		/* A family that failed has attached nothing that needs its release. */
		s->ops = nullptr;
		// With ops null this skips the family's release call and only drops the count and the
		// inode.
		sock_release(s);
		return err;
	}
	*res = s;
	return 0;
}

/* Addresses between user space and the kernel buffer. */
int move_addr_to_kernel(const void *uaddr, int ulen, sock_address *kaddr)
{
	// Bounds the length by the kernel buffer before anything is copied. A zero length succeeds and
	// leaves *kaddr unwritten, so callers must pass the length on along with the buffer.
	if (ulen < 0 || ulen > int(sizeof(sock_address)))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	return _copy_from_user(kaddr, uaddr, size_t(ulen)) ? -EFAULT : 0;
}

// Copies at most what the user's buffer holds but stores the full length, so truncation can be
// detected: a 16-byte address with room for 8 copies 8 bytes and writes back 16.
int move_addr_to_user(const sock_address *kaddr, int klen, void *uaddr, int *ulen)
{
	int len;
	if (_copy_from_user(&len, ulen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > klen)
		len = klen;
	// This test comes before the copy, so a negative klen that was just taken over into len is
	// rejected before it could become a huge size.
	if (klen < 0 || klen > int(sizeof(sock_address)))
		return -EINVAL;
	if (len && _copy_to_user(uaddr, kaddr, size_t(len)))
		return -EFAULT;
	return _copy_to_user(ulen, &klen, sizeof(klen)) ? -EFAULT : 0;
}

/* The socket of a descriptor, with its file reference in *ref. */
socket *socket_of_fd(int fd, fd_ref *ref, int *err)
{
	*ref = fdget(u32(fd));
	file *f = fd_ref_file(*ref);
	if (!f) {
		*err = -EBADF;
		return nullptr;
	}
	socket *s = sock_file_to_socket(f);
	if (!s) {
		// A failed lookup keeps no reference, so callers release *ref only when they got a socket.
		fd_ref_release(*ref);
		*err = -ENOTSOCK;
	}
	return s;
}

/* Runs fn with the socket of a descriptor and its file reference, which it releases after. */
template <typename Fn>
long with_socket(int fd, Fn fn)
{
	fd_ref ref;
	int err;
	socket *s = socket_of_fd(fd, &ref, &err);
	if (!s)
		return err;
	// The reference keeps the file, and with it the socket, alive during the call even if another
	// thread closes the descriptor. fn must leave the release to this function.
	long r = fn(s, ref);
	fd_ref_release(ref);
	return r;
}

/* A new descriptor for a socket: the number, or an error with the socket released. */
int sock_map_fd(socket *s, int flags)
{
	// The creation flags are masked directly with the open-file bits, so the two sets of flags
	// must share their values.
	int fd = get_unused_fd_flags(u32(flags) & OPEN_CLOEXEC);
	if (fd < 0) {
		sock_release(s);
		return fd;
	}
	// On failure socket_file_alloc has already released the socket, so only the reserved number is
	// left to return. Releasing the socket here would do it twice.
	file *f = socket_file_alloc(s, u32(flags) & SOCKET_FILE_NONBLOCK, nullptr);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		return int(ptr_error(f));
	}
	// Comes last, because other threads can use the descriptor from this moment on.
	fd_install(u32(fd), f);
	return fd;
}

/* A user message header copied in: the name into *addr, the vector into the iterator. */
struct copied_message {
	// Its name, control and iterator may point into this same record, so the record must stay in
	// place while the message is in use.
	sock_message m;
	user_msghdr uh;
	iovec fast[FAST_VECTORS];
	iovec *vec;
	// Holds the destination when sending and receives the sender's address when receiving.
	sock_address addr;
	u8 control_fast[CONTROL_ON_STACK];
	// Null while the control data fits in control_fast, and for receives, which write control data
	// straight to user space.
	u8 *control_heap;
};

int copy_msghdr_in(copied_message *c, user_msghdr *umsg, unsigned direction)
{
	if (_copy_from_user(&c->uh, umsg, sizeof(c->uh)))
		return -EFAULT;
	c->m = {};
	c->vec = c->fast;
	c->control_heap = nullptr;
	if (c->uh.name) {
		// A negative length counts as an error only when a name is given. Longer ones are cut to
		// the buffer, so 200 becomes 128, while uh.name_len keeps the user's value for the copy
		// back.
		if (c->uh.name_len < 0)
			return -EINVAL;
		int len = c->uh.name_len > int(sizeof(sock_address)) ? int(sizeof(sock_address))
								     : c->uh.name_len;
		c->m.name = &c->addr;
		c->m.name_len = len;
		// Only a send has a name to read; a receive just offers the buffer for the family to fill.
		if (direction == iter_source)
			TRY(move_addr_to_kernel(c->uh.name, len, &c->addr));
	}
	if (c->uh.iov_len > iov_max_segments)
		return -EMSGSIZE;
	ssize_t total =
	    import_iovec(direction, c->uh.iov, c->uh.iov_len, FAST_VECTORS, &c->vec, &c->m.iter);
	if (total < 0)
		return int(total);
	return 0;
}

// Frees whatever outgrew the embedded buffers. The pointers are reset, so calling it again frees
// nothing twice.
void copied_release(copied_message *c)
{
	if (c->vec != c->fast)
		kfree(c->vec);
	kfree(c->control_heap);
	c->vec = c->fast;
	c->control_heap = nullptr;
}

long do_sendmsg(socket *s, user_msghdr *umsg, unsigned flags, bool nonblock)
{
	copied_message c;
	int err = copy_msghdr_in(&c, umsg, iter_source);
	if (err) {
		copied_release(&c);
		return err;
	}
	// Lengths above the largest signed int are refused before they can reach code that uses int
	// lengths.
	if (c.uh.control_len > 0x7fffffffu) {
		copied_release(&c);
		return -ENOBUFS;
	}
	if (c.uh.control_len) {
		// Anything shorter than one header cannot hold a control message.
		if (c.uh.control_len < sizeof(cmsg_header)) {
			copied_release(&c);
			return -EINVAL;
		}
		u8 *buf = c.control_fast;
		if (c.uh.control_len > CONTROL_ON_STACK) {
			// Caps the heap allocation by the namespace's optmem_max, so a caller cannot demand
			// kernel memory at will. Lengths that fit on the stack skip this limit.
			if (s->sk && c.uh.control_len > u32(s->sk->net->core.optmem_max)) {
				copied_release(&c);
				return -ENOBUFS;
			}
			c.control_heap = static_cast<u8 *>(kmalloc(c.uh.control_len, GFP_KERNEL));
			if (!c.control_heap) {
				copied_release(&c);
				return -ENOBUFS;
			}
			buf = c.control_heap;
		}
		// The family works on this kernel copy, so another thread cannot alter the control data
		// after it has been checked.
		if (_copy_from_user(buf, c.uh.control, c.uh.control_len)) {
			copied_release(&c);
			return -EFAULT;
		}
		c.m.control = buf;
		c.m.control_len = c.uh.control_len;
	}
	// Strips the flags reserved for kernel callers, which user space must not be able to set.
	c.m.flags = (flags & ~SOCK_MSG_INTERNAL_SENDMSG_FLAGS) | (nonblock ? SOCK_MSG_DONTWAIT : 0);
	int n = sock_sendmsg(s, &c.m);
	copied_release(&c);
	return n;
}

long do_recvmsg(socket *s, user_msghdr *umsg, unsigned flags, bool nonblock)
{
	copied_message c;
	int err = copy_msghdr_in(&c, umsg, iter_dest);
	if (err) {
		copied_release(&c);
		return err;
	}
	// Unlike a send, the receive hands over the user's own control pointer, and control_user tells
	// the layers below to write through it as a user address.
	c.m.control = c.uh.control;
	c.m.control_len = c.uh.control_len;
	c.m.control_user = true;
	c.m.flags = 0;
	unsigned f = flags | (nonblock ? SOCK_MSG_DONTWAIT : 0);
	// This bit travels in the message and is removed from the call's flags; it is also masked out
	// of the flags reported to the user.
	if (f & SOCK_MSG_CMSG_CLOEXEC)
		c.m.flags |= SOCK_MSG_CMSG_CLOEXEC;
	int n = sock_recvmsg(s, &c.m, f & ~SOCK_MSG_CMSG_CLOEXEC);
	// The control length left after the receive is subtracted from the one offered: 100 offered
	// with 60 left reports 40 used.
	if (n >= 0) {
		/* The name, the flags and the used control length go back. */
		u32 used = c.uh.control_len - c.m.control_len;
		u32 out_flags = c.m.flags & ~SOCK_MSG_CMSG_CLOEXEC;
		int name_len = c.uh.name ? c.m.name_len : 0;
		if (c.uh.name && name_len) {
			// The copy stops at the user's buffer size, yet name_len goes back uncut, as in
			// move_addr_to_user. With no name buffer the reported length is 0.
			int len = name_len < c.uh.name_len ? name_len : c.uh.name_len;
			if (_copy_to_user(c.uh.name, &c.addr, size_t(len)))
				n = -EFAULT;
		}
		if (n >= 0 && (_copy_to_user(&umsg->name_len, &name_len, sizeof(name_len)) ||
			       _copy_to_user(&umsg->flags, &out_flags, sizeof(out_flags)) ||
			       _copy_to_user(&umsg->control_len, &used, sizeof(used))))
			n = -EFAULT;
	}
	copied_release(&c);
	return n;
}

bool file_nonblocking(fd_ref ref)
{
	return fd_ref_file(ref)->flags & SOCKET_FILE_NONBLOCK;
}

/* /proc/net/sockstat: the socket line, then each family's lines. */
constinit list_head sockstat_lines_list = LIST_HEAD_INIT(sockstat_lines_list);

// The generic line comes first, then the registered entries in the order they were added.
int sockstat_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	sock_count_show(seq, net);
	sockstat_lines *l;
	list_for_each_entry(l, &sockstat_lines_list, list)
	{
		l->show(seq, net);
	}
	return 0;
}

int sockstat_net_init(net_namespace *net)
{
	// A namespace without its proc directory simply goes without the file, which does not count as
	// a failure.
	if (!net->proc_net)
		return 0;
	return proc_net_create_single_show("sockstat", 0444, net->proc_net, sockstat_show, nullptr)
		   ? 0
		   : -ENOMEM;
}

void sockstat_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("sockstat", net->proc_net);
}

pernet_ops sockstat_pernet_ops = {
    .list = LIST_HEAD_INIT(sockstat_pernet_ops.list),
    .init = sockstat_net_init,
    .pre_exit = nullptr,
    .exit = sockstat_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

/* Registry. */

int sock_register(const socket_family *fam)
{
	// Rejects a number that would index outside the table. A slot already taken stays with its
	// first owner, and the newcomer gets -EEXIST.
	if (fam->family < 0 || fam->family >= SOCK_FAMILY_COUNT)
		return -EINVAL;
	spin_lock(&families_lock);
	int err = families[fam->family] ? -EEXIST : 0;
	if (!err)
		rcu_assign_pointer(families[fam->family], fam);
	spin_unlock(&families_lock);
	return err;
}

// Empties the slot under the lock, then waits outside it for a grace period, as synchronize_rcu
// may sleep and must not run under a spinlock.
void sock_unregister(int family)
{
	if (family < 0 || family >= SOCK_FAMILY_COUNT)
		return;
	spin_lock(&families_lock);
	rcu_assign_pointer(families[family], nullptr);
	spin_unlock(&families_lock);
	synchronize_rcu();
}

// The list has no lock here, so callers must not register at the same time as each other.
void sockstat_lines_register(sockstat_lines *l)
{
	list_add_tail(&l->list, &sockstat_lines_list);
}

int sock_inuse_count(void)
{
	return atomic_read(&sockets_in_use);
}

u64 sock_owner_of_current(void)
{
	return cgroup_task_dfl_serial(get_current());
}

/* Socket objects. */

int sock_create_bare(int family, int type, int, socket **out)
{
	(void)family;
	*out = nullptr;
	// Sockets asked for before sock_boot_init has mounted sockfs fail here.
	if (!sock_mnt)
		return -ENOMEM;
	inode *i = new_inode(sock_mnt->sb);
	if (!i)
		return -ENFILE;
	i->ino = get_next_ino();
	i->mode = MODE_SOCK | 0777;
	const cred *c = current_cred();
	// The inode belongs to the creating task's filesystem ids, which ownership checks on the
	// socket then see.
	i->uid = c->fsuid;
	i->gid = c->fsgid;
	timespec64 now = current_time(i);
	inode_set_atime_to_ts(i, now);
	inode_set_mtime_to_ts(i, now);
	inode_set_ctime_to_ts(i, now);
	socket *s = &socket_record(i)->s;
	// Only the type is recorded; the family and protocol arguments are unused, and ops and sk stay
	// null until the caller or the family sets them.
	s->type = u16(type);
	// Counted only after the last step that can fail, so the error paths need no matching
	// decrement.
	atomic_inc(&sockets_in_use);
	*out = s;
	return 0;
}

int sock_create(int family, int type, int protocol, socket **out)
{
	return __sock_create(current_net_namespace(), family, type, protocol, out, false);
}

int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **out)
{
	return __sock_create(net, family, type, protocol, out, true);
}

void sock_release(socket *s)
{
	// Clearing sk and ops after the family's release keeps later calls from reaching a sock that
	// is gone. A socket whose creation failed has null ops and skips this step.
	if (s->ops) {
		if (s->ops->release)
			(void)s->ops->release(s);
		s->sk = nullptr;
		s->ops = nullptr;
	}
	if (s->wq.fasync_list)
		_printk(KERN_ERR "%s: fasync list not empty!\n", __func__);
	atomic_dec(&sockets_in_use);
	// Only a socket without a file gives up its inode reference here, such as one made by
	// sock_create_kern or one whose file could not be allocated.
	if (!s->f)
		iput(socket_inode_of(s));
	else
		s->f = nullptr;
}

// Takes over the socket: on failure it is released here, and callers must not touch it again. On
// success it lives as long as the returned file.
file *socket_file_alloc(socket *s, u32 flags, const char *name)
{
	inode *i = socket_inode_of(s);
	file *f = alloc_file_pseudo(i, sock_mnt, name ? name : "",
				    OPEN_RDWR | (flags & SOCKET_FILE_NONBLOCK), &socket_file_ops);
	if (is_error_ptr(f)) {
		sock_release(s);
		return f;
	}
	f->private_data = s;
	(void)stream_open(i, f);
	// A plain back pointer without a reference of its own, since the file already keeps the socket
	// alive and a counted one would form a cycle.
	s->f = f;
	return f;
}

socket *sock_file_to_socket(const file *f)
{
	return f->ops == &socket_file_ops ? static_cast<socket *>(f->private_data) : nullptr;
}

inode *sock_inode_of(socket *s)
{
	return socket_inode_of(s);
}

// A successful lookup holds a file reference that the caller must give back with sockfd_put. On
// failure nothing is held and *err is set.
socket *sockfd_lookup(int fd, int *err)
{
	file *f = fd >= 0 ? fget(u32(fd)) : nullptr;
	if (!f) {
		*err = -EBADF;
		return nullptr;
	}
	socket *s = sock_file_to_socket(f);
	if (!s) {
		*err = -ENOTSOCK;
		fput(f);
	}
	return s;
}

// Drops the reference through the back pointer, so it works only for sockets that have a file.
void sockfd_put(socket *s)
{
	fput(s->f);
}

// Files that are not sockets, and sockets without a sock, are passed over.
void sock_file_received(file *f)
{
	socket *s = sock_file_to_socket(f);
	if (!s || !s->sk)
		return;
	/* The receiving process's control group owns it from now on. */
	s->sk->cgroup_owner = sock_owner_of_current();
}

/* Calls into a socket. */

int sock_sendmsg(socket *s, sock_message *m)
{
	// The socket must have its operations set; only the single operation is tested. The size
	// handed on is what remains in the iterator.
	if (!s->ops->sendmsg)
		return -EOPNOTSUPP;
	return s->ops->sendmsg(s, m, iov_iter_count(&m->iter));
}

int sock_recvmsg(socket *s, sock_message *m, unsigned flags)
{
	if (!s->ops->recvmsg)
		return -EOPNOTSUPP;
	return s->ops->recvmsg(s, m, iov_iter_count(&m->iter), flags);
}

int kernel_bind(socket *s, sock_address *addr, int len)
{
	return s->ops->bind ? s->ops->bind(s, addr, len) : -EOPNOTSUPP;
}

int kernel_connect(socket *s, const void *addr, int len, unsigned flags)
{
	if (!s->ops->connect)
		return -EOPNOTSUPP;
	return s->ops->connect(s, addr, len, flags);
}

// The count describes the vector's segments and len their total bytes. The rest of the message,
// such as name and control, is the caller's to fill in beforehand.
int kernel_sendmsg(socket *s, sock_message *m, kvec *vec, size_t count, size_t len)
{
	iov_iter_kvec(&m->iter, iter_source, vec, count, len);
	return sock_sendmsg(s, m);
}

int kernel_recvmsg(socket *s, sock_message *m, kvec *vec, size_t count, size_t len, unsigned flags)
{
	if (!s->ops->recvmsg)
		return -EOPNOTSUPP;
	iov_iter_kvec(&m->iter, iter_dest, vec, count, len);
	// The flags go both into the message and to the family as an argument, replacing whatever the
	// caller had stored in the message.
	m->flags = flags;
	return s->ops->recvmsg(s, m, len, flags);
}

int kernel_sock_shutdown(socket *s, int how)
{
	if (!s->ops->shutdown)
		return -EOPNOTSUPP;
	return s->ops->shutdown(s, how);
}

/* System calls. */

long socket_call(int family, int type, int protocol)
{
	// The type argument carries creation flags above the type bits. They are split off, and
	// unknown ones are refused before anything is created.
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CREATE_CLOEXEC | SOCK_CREATE_NONBLOCK))
		return -EINVAL;
	socket *s;
	TRY(sock_create(family, type & SOCK_TYPE_MASK, protocol, &s));
	// No cleanup is needed on error, because sock_map_fd releases the socket itself.
	return sock_map_fd(s, flags);
}

long socketpair_call(int family, int type, int protocol, int *usockvec)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CREATE_CLOEXEC | SOCK_CREATE_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	socket *a, *b;
	TRY(sock_create(family, type, protocol, &a));
	int err = sock_create(family, type, protocol, &b);
	if (err) {
		sock_release(a);
		return err;
	}
	// The two are joined before any descriptor is reserved, so a family that cannot make pairs
	// fails with only the sockets to undo.
	err = a->ops->socketpair ? a->ops->socketpair(a, b) : -EOPNOTSUPP;
	if (err) {
		sock_release(b);
		sock_release(a);
		return err;
	}
	int fd1 = get_unused_fd_flags(u32(flags) & OPEN_CLOEXEC);
	if (fd1 < 0) {
		sock_release(b);
		sock_release(a);
		return fd1;
	}
	int fd2 = get_unused_fd_flags(u32(flags) & OPEN_CLOEXEC);
	if (fd2 < 0) {
		put_unused_fd(u32(fd1));
		sock_release(b);
		sock_release(a);
		return fd2;
	}
	file *f1 = socket_file_alloc(a, u32(flags) & SOCKET_FILE_NONBLOCK, nullptr);
	if (is_error_ptr(f1)) {
		put_unused_fd(u32(fd2));
		put_unused_fd(u32(fd1));
		// Socket a was released by the failed allocation, which leaves only b and the two numbers.
		sock_release(b);
		return int(ptr_error(f1));
	}
	file *f2 = socket_file_alloc(b, u32(flags) & SOCKET_FILE_NONBLOCK, nullptr);
	if (is_error_ptr(f2)) {
		// Dropping f1 also closes socket a through its file, and b was released by the failed
		// allocation.
		fput(f1);
		put_unused_fd(u32(fd2));
		put_unused_fd(u32(fd1));
		return int(ptr_error(f2));
	}
	int fds[2] = {fd1, fd2};
	// The numbers are copied out before either is installed, so a bad user pointer can still be
	// undone without closing live descriptors.
	if (_copy_to_user(usockvec, fds, sizeof(fds))) {
		fput(f2);
		fput(f1);
		put_unused_fd(u32(fd2));
		put_unused_fd(u32(fd1));
		return -EFAULT;
	}
	fd_install(u32(fd1), f1);
	fd_install(u32(fd2), f2);
	return 0;
}

long bind_call(int fd, void *umyaddr, int addrlen)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		sock_address addr;
		err = move_addr_to_kernel(umyaddr, addrlen, &addr);
		if (!err)
			err = kernel_bind(s, &addr, addrlen);
		return err;
	});
}

long connect_call(int fd, void *uservaddr, int addrlen)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		sock_address addr;
		err = move_addr_to_kernel(uservaddr, addrlen, &addr);
		if (!err)
			err = kernel_connect(s, &addr, addrlen, fd_ref_file(ref)->flags);
		return err;
	});
}

long listen_call(int fd, int backlog)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		// The comparison is unsigned, so a negative backlog also becomes the maximum: with a limit
		// of 4096, -1 turns into 4096.
		int most = s->sk ? s->sk->net->core.somaxconn : 4096;
		if (unsigned(backlog) > unsigned(most))
			backlog = most;
		err = s->ops->listen ? s->ops->listen(s, backlog) : -EOPNOTSUPP;
		return err;
	});
}

long accept4_call(int fd, void *upeer, int *upeer_len, int flags)
{
	// Refuses unknown flags before the descriptor is looked up, so nothing needs undoing.
	if (flags & ~(SOCK_CREATE_CLOEXEC | SOCK_CREATE_NONBLOCK))
		return -EINVAL;
	fd_ref ref;
	int err;
	socket *s = socket_of_fd(fd, &ref, &err);
	if (!s)
		return err;
	socket *n;
	// The new socket takes its family and type from the listener, but gets no sock until the
	// accept operation supplies one.
	err = sock_create_bare(s->sk ? s->sk->family : 0, s->type, 0, &n);
	if (err) {
		fd_ref_release(ref);
		return err;
	}
	// Set before the file exists, because the file's operations and the final release both go
	// through ops.
	n->ops = s->ops;
	int newfd = get_unused_fd_flags(u32(flags) & OPEN_CLOEXEC);
	if (newfd < 0) {
		sock_release(n);
		fd_ref_release(ref);
		return newfd;
	}
	// A failure has already released n, so only the number and the listener's reference are given
	// back.
	file *nf = socket_file_alloc(n, u32(flags) & SOCKET_FILE_NONBLOCK, nullptr);
	if (is_error_ptr(nf)) {
		put_unused_fd(u32(newfd));
		fd_ref_release(ref);
		return int(ptr_error(nf));
	}
	// The listener's own file flags are merged in, so a nonblocking listener makes accept
	// nonblocking. The new file's mode comes from the flags argument alone.
	sock_accept_args args = {int(fd_ref_file(ref)->flags) | flags, false, 0};
	err = s->ops->accept ? s->ops->accept(s, n, &args) : -EOPNOTSUPP;
	if (!err && upeer) {
		sock_address addr;
		int len = n->ops->getname ? n->ops->getname(n, &addr, 2) : -EOPNOTSUPP;
		// A peer address that cannot be had is reported as an aborted connection, whatever the
		// family's error was.
		err = len < 0 ? -ECONNABORTED : move_addr_to_user(&addr, len, upeer, upeer_len);
	}
	fd_ref_release(ref);
	if (err) {
		// Dropping the file closes the accepted connection, so a bad address pointer costs the
		// caller that connection. The number was not installed yet and is simply returned.
		fput(nf);
		put_unused_fd(u32(newfd));
		return err;
	}
	fd_install(u32(newfd), nf);
	return newfd;
}

long accept_call(int fd, void *upeer, int *upeer_len)
{
	return accept4_call(fd, upeer, upeer_len, 0);
}

static long getname_common(int fd, void *uaddr, int *ulen, int peer)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		sock_address addr;
		// A peer of 0 asks for the socket's own address and 1 for the other end's.
		int len = s->ops->getname ? s->ops->getname(s, &addr, peer) : -EOPNOTSUPP;
		err = len < 0 ? len : move_addr_to_user(&addr, len, uaddr, ulen);
		return err;
	});
}

long getsockname_call(int fd, void *uaddr, int *ulen)
{
	return getname_common(fd, uaddr, ulen, 0);
}

long getpeername_call(int fd, void *uaddr, int *ulen)
{
	return getname_common(fd, uaddr, ulen, 1);
}

/* The message of a one-buffer send or receive, but for its iterator (the import sets it): field
 * by field, as a whole-record clear is a call on each datagram. */
static inline void one_buffer_message(sock_message *m)
{
	// A field added to sock_message must be set here as well, or the family would read stack
	// garbage.
	m->name = nullptr;
	m->name_len = 0;
	m->control = nullptr;
	m->control_len = 0;
	m->control_user = false;
	m->flags = 0;
	m->scm = nullptr;
}

long sendto_call(int fd, void *buff, size_t len, unsigned flags, void *addr, int addr_len)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		sock_message m;
		one_buffer_message(&m);
		sock_address kaddr;
		err = import_ubuf(iter_source, buff, len, &m.iter);
		// Without an address the length is ignored and the name stays null. When the address copy
		// fails, the send is skipped.
		if (!err && addr) {
			err = move_addr_to_kernel(addr, addr_len, &kaddr);
			m.name = &kaddr;
			m.name_len = addr_len;
		}
		if (!err) {
			m.flags = (flags & ~SOCK_MSG_INTERNAL_SENDMSG_FLAGS) |
				  (file_nonblocking(ref) ? SOCK_MSG_DONTWAIT : 0);
			err = sock_sendmsg(s, &m);
		}
		return err;
	});
}

long send_call(int fd, void *buff, size_t len, unsigned flags)
{
	return sendto_call(fd, buff, len, flags, nullptr, 0);
}

long recvfrom_call(int fd, void *ubuf, size_t size, unsigned flags, void *addr, int *addr_len)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		sock_message m;
		one_buffer_message(&m);
		sock_address kaddr;
		err = import_ubuf(iter_dest, ubuf, size, &m.iter);
		if (!err) {
			m.name = addr ? &kaddr : nullptr;
			// Starts at 0, so a family that supplies no address makes the user see a length of 0.
			m.name_len = 0;
			err = sock_recvmsg(s, &m,
					   flags | (file_nonblocking(ref) ? SOCK_MSG_DONTWAIT : 0));
			if (err >= 0 && addr) {
				// A failure here replaces the byte count, although the data has already been
				// received.
				int r = move_addr_to_user(&kaddr, m.name_len, addr, addr_len);
				if (r)
					err = r;
			}
		}
		return err;
	});
}

long recv_call(int fd, void *ubuf, size_t size, unsigned flags)
{
	return recvfrom_call(fd, ubuf, size, flags, nullptr, nullptr);
}

long sendmsg_call(int fd, user_msghdr *msg, unsigned flags)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		long n = do_sendmsg(s, msg, flags, file_nonblocking(ref));
		return n;
	});
}

long recvmsg_call(int fd, user_msghdr *msg, unsigned flags)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		long n = do_recvmsg(s, msg, flags, file_nonblocking(ref));
		return n;
	});
}

long sendmmsg_call(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		if (vlen > iov_max_segments)
			vlen = iov_max_segments;
		unsigned sent = 0;
		long result = 0;
		for (; sent < vlen; sent++) {
			// Marks each message but the last as having a follower: with vlen 3, messages 0 and 1
			// carry the flag and message 2 does not.
			unsigned f = flags | (sent + 1 < vlen ? SOCK_MSG_BATCH : 0);
			result = do_sendmsg(s, &mmsg[sent].hdr, f, file_nonblocking(ref));
			if (result < 0)
				break;
			u32 len = u32(result);
			// A message whose length cannot be stored has been sent but is not counted.
			if (_copy_to_user(&mmsg[sent].len, &len, sizeof(len))) {
				result = -EFAULT;
				break;
			}
		}
		// An error shows only when nothing was counted: if two messages go out and the third
		// fails, the call returns 2.
		return sent ? long(sent) : result;
	});
}

/* The multiple receive, with an optional time-out (64-bit or 32-bit record). */
long recvmmsg_common(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags, const void *timeout,
		     bool time32)
{
	s64 end = 0;
	if (timeout) {
		/* A 64-bit record's nanoseconds count only in their low word. */
		timespec64 t;
		if (time32 ? old_timespec32_get_user(&t, timeout)
			   : timespec64_get_user(&t, timeout))
			return -EFAULT;
		// Nanoseconds must stay below one full second, and negative parts are refused. A bad
		// time-out is reported before the descriptor is looked up.
		if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000)
			return -EINVAL;
		end = ktime_get() + t.tv_sec * 1000000000 + t.tv_nsec;
	}
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		if (vlen > iov_max_segments)
			vlen = iov_max_segments;
		unsigned got = 0;
		long result = 0;
		for (; got < vlen; got++) {
			result = do_recvmsg(s, &mmsg[got].hdr, flags, file_nonblocking(ref));
			if (result < 0)
				break;
			u32 len = u32(result);
			if (_copy_to_user(&mmsg[got].len, &len, sizeof(len))) {
				result = -EFAULT;
				break;
			}
			// Once one message has arrived, the remaining ones are taken only if they are already
			// there.
			if (flags & SOCK_MSG_WAITFORONE)
				flags |= SOCK_MSG_DONTWAIT;
			// The deadline is tested only after a message, so it does not wake a receive that is
			// blocking. The count is raised by hand because the break skips the loop's own
			// increment.
			if (timeout && ktime_get() >= end) {
				got++;
				break;
			}
		}
		// An empty queue merely ends the batch, so -EAGAIN is not kept. Other errors would be lost
		// behind the positive count and are stored in the sock.
		if (got && result < 0 && result != -EAGAIN && s->sk) {
			/* Reported on the next call. */
			s->sk->err = int(-result);
		}
		return got ? long(got) : result;
	});
}

long recvmmsg_call(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags, void *timeout)
{
	return recvmmsg_common(fd, mmsg, vlen, flags, timeout, false);
}

long recvmmsg_time32_call(int fd, user_mmsghdr *mmsg, unsigned vlen, unsigned flags, void *timeout)
{
	return recvmmsg_common(fd, mmsg, vlen, flags, timeout, true);
}

long shutdown_call(int fd, int how)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		err = kernel_sock_shutdown(s, how);
		return err;
	});
}

long setsockopt_call(int fd, int level, int optname, void *optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		// Socket-level options go to the generic code unless the socket has asked to handle them
		// itself; other levels go to the family.
		if (level == SOL_SOCKET && !(s->flags & (1ul << SOCKET_CUSTOM_SOCKOPT)))
			err = sock_generic_setsockopt(s, level, optname, sockopt_user(optval),
						      unsigned(optlen));
		else if (s->ops->setsockopt)
			err = s->ops->setsockopt(s, level, optname, sockopt_user(optval),
						 unsigned(optlen));
		else
			err = -EOPNOTSUPP;
		return err;
	});
}

long getsockopt_call(int fd, int level, int optname, char *optval, int *optlen)
{
	return with_socket(fd, [&](socket *s, fd_ref ref) -> long {
		int err;
		// Differs from the setter: a socket marked for custom handling but lacking the operation
		// still falls back to the generic code.
		if (level == SOL_SOCKET &&
		    (!(s->flags & (1ul << SOCKET_CUSTOM_SOCKOPT)) || !s->ops->getsockopt))
			err = sock_generic_getsockopt(s, level, optname, optval, optlen);
		else if (s->ops->getsockopt)
			err = s->ops->getsockopt(s, level, optname, optval, optlen);
		else
			err = -EOPNOTSUPP;
		return err;
	});
}

long socketcall_call(int call, unsigned long *args)
{
	// The argument count for each call number, with slot 0 unused. The largest is 6, which is the
	// size of a, so a new call with more arguments needs a bigger array.
	static constexpr u8 nargs[21] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4,
					 6, 6, 2, 5, 5, 3, 3, 4, 5, 4};
	if (call < 1 || call > 20)
		return -EINVAL;
	unsigned long a[6];
	// Copies only what the call takes, leaving the rest of a unset: call 4 fills a[0] and a[1].
	// Each case must therefore stay within its own count.
	if (_copy_from_user(a, args, nargs[call] * sizeof(unsigned long)))
		return -EFAULT;
	auto ptr = [](unsigned long v) { return reinterpret_cast<void *>(v); };
	auto iptr = [](unsigned long v) { return reinterpret_cast<int *>(v); };
	switch (call) {
	case 1:
		return socket_call(int(a[0]), int(a[1]), int(a[2]));
	case 2:
		return bind_call(int(a[0]), ptr(a[1]), int(a[2]));
	case 3:
		return connect_call(int(a[0]), ptr(a[1]), int(a[2]));
	case 4:
		return listen_call(int(a[0]), int(a[1]));
	case 5:
		return accept4_call(int(a[0]), ptr(a[1]), iptr(a[2]), 0);
	case 6:
		return getsockname_call(int(a[0]), ptr(a[1]), iptr(a[2]));
	case 7:
		return getpeername_call(int(a[0]), ptr(a[1]), iptr(a[2]));
	case 8:
		return socketpair_call(int(a[0]), int(a[1]), int(a[2]), iptr(a[3]));
	case 9:
		return sendto_call(int(a[0]), ptr(a[1]), a[2], unsigned(a[3]), nullptr, 0);
	case 10:
		return recvfrom_call(int(a[0]), ptr(a[1]), a[2], unsigned(a[3]), nullptr, nullptr);
	case 11:
		return sendto_call(int(a[0]), ptr(a[1]), a[2], unsigned(a[3]), ptr(a[4]),
				   int(a[5]));
	case 12:
		return recvfrom_call(int(a[0]), ptr(a[1]), a[2], unsigned(a[3]), ptr(a[4]),
				     iptr(a[5]));
	case 13:
		return shutdown_call(int(a[0]), int(a[1]));
	case 14:
		return setsockopt_call(int(a[0]), int(a[1]), int(a[2]), ptr(a[3]), int(a[4]));
	case 15:
		return getsockopt_call(int(a[0]), int(a[1]), int(a[2]),
				       reinterpret_cast<char *>(a[3]), iptr(a[4]));
	case 16:
		return sendmsg_call(int(a[0]), static_cast<user_msghdr *>(ptr(a[1])),
				    unsigned(a[2]));
	case 17:
		return recvmsg_call(int(a[0]), static_cast<user_msghdr *>(ptr(a[1])),
				    unsigned(a[2]));
	case 18:
		return accept4_call(int(a[0]), ptr(a[1]), iptr(a[2]), int(a[3]));
	case 19:
		// This route takes the 32-bit time-out record.
		return recvmmsg_time32_call(int(a[0]), static_cast<user_mmsghdr *>(ptr(a[1])),
					    unsigned(a[2]), unsigned(a[3]), ptr(a[4]));
	// Only 20 can arrive here, since the range test above stopped other numbers.
	default:
		return sendmmsg_call(int(a[0]), static_cast<user_mmsghdr *>(ptr(a[1])),
				     unsigned(a[2]), unsigned(a[3]));
	}
}

/* Start-up: the socket cache, sockfs and its internal mount, the network settings root and the
 * per-namespace socket statistics. */
void sock_boot_init(void)
{
	// A second call finds the mount in place and does nothing.
	if (sock_mnt)
		return;
	cache_create_args args{};
	args.align = 8;
	args.ctor = sock_inode_once;
	// The cache comes before the mount, because sockfs inodes are allocated from it. SLABF_PANIC
	// stops the system on failure, so the result is not tested.
	sock_inode_cache = __kmem_cache_create_args("sock_inode_cache", sizeof(socket_inode), &args,
						    SLABF_PANIC | SLABF_RECLAIMABLE);
	if (register_filesystem(&sock_fs_type))
		panic("Cannot register sockfs");
	vfsmount *m = kern_mount_type(&sock_fs_type);
	if (is_error_or_null(m))
		panic("Cannot mount sockfs");
	sock_mnt = m;
	// From here on a failure is only logged: sockets work without the settings or the statistics
	// file.
	if (net_sysctl_root_init())
		_printk(KERN_ERR "net: the settings root could not be made\n");
	if (register_pernet_subsys(&sockstat_pernet_ops))
		_printk(KERN_ERR "net: /proc/net/sockstat could not be made\n");
	net_core_sysctls_init();
}

} // extern "C"

namespace
{

long sock_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	socket *s = sock_file_to_socket(f);
	sock *sk = s->sk;
	// Without a sock, the caller's namespace decides which devices and routes the request sees.
	net_namespace *net = sk ? sk->net : current_net_namespace();
	void *uarg = reinterpret_cast<void *>(arg);
	switch (cmd) {
	case 0x8901: /* FIOSETOWN */
	case 0x8902: /* SIOCSPGRP */ {
		int pid;
		if (_copy_from_user(&pid, uarg, sizeof(pid)))
			return -EFAULT;
		return owner_set_from_pid_number(f, pid, true);
	}
	case 0x8903: /* FIOGETOWN */
	case 0x8904: /* SIOCGPGRP */ {
		int pid = owner_get_pid_number(f);
		return _copy_to_user(uarg, &pid, sizeof(pid)) ? -EFAULT : 0;
	}
	case SIOCGSKNS:
		// The capability is needed in the user namespace that owns the network namespace, not in
		// the caller's own.
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return nsfs_open_namespace_fd(&net_namespace_get(net)->ns);
	case SIOCADDRT:
	case SIOCDELRT:
		/* An IPv6 socket's route requests are its family's (another layout). */
		if (sk && sk->family == SOCK_FAMILY_INET6)
			break;
		return ipv4_route_ioctl(net, cmd, uarg);
	case SIOCGIFCONF: {
		ifconf ifc;
		if (_copy_from_user(&ifc, uarg, sizeof(ifc)))
			return -EFAULT;
		int err = dev_ifconf(net, &ifc);
		if (!err && _copy_to_user(uarg, &ifc, sizeof(ifc)))
			err = -EFAULT;
		return err;
	}
	default:
		break;
	}
	// The family gets the first say, and -ENOIOCTLCMD from it means that it does not know the
	// command. Other results, errors included, are final.
	int err = s->ops && s->ops->ioctl ? s->ops->ioctl(s, cmd, arg) : -ENOIOCTLCMD;
	if (err != -ENOIOCTLCMD)
		return err;
	// Only commands with 0x89 in their second byte go on to the interfaces: 0x8913 passes, while
	// 0x5401 ends with -ENOTTY.
	if ((cmd >> 8 & 0xff) != 0x89)
		return -ENOTTY;
	ifreq ifr;
	void *data = nullptr;
	TRY(get_user_ifreq(&ifr, &data, uarg));
	if (cmd >= SIOCGIFADDR && cmd <= SIOCSIFNETMASK) {
		/* The IPv4 address of an interface, on any socket. */
		err = devinet_addr_ioctl(net, cmd, &ifr);
		// In this range the get commands are odd and the set commands even, such as 0x8915 and
		// 0x8916 for the address, so only a get copies the record back.
		if (!err && (cmd & 1) && put_user_ifreq(&ifr, uarg))
			return -EFAULT;
		return err;
	}
	// dev_ioctl reports through this whether it changed the record; otherwise the user's memory
	// stays untouched.
	bool need_copyout = false;
	err = dev_ioctl(net, cmd, &ifr, data, &need_copyout);
	if (!err && need_copyout && put_user_ifreq(&ifr, uarg))
		return -EFAULT;
	return err;
}

} // namespace

static int sock_initcall(void)
{
	sock_boot_init();
	return 0;
}
// Runs at the core level, so the mount is ready before later start-up levels create sockets.
core_initcall(sock_initcall);
