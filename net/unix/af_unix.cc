/*
 * Local sockets (family 1): the socket record and its creation and
 * release, the per-namespace socket table and the global path table, the
 * three kinds of names (a file-system path made by bind, an abstract name
 * after a leading zero byte, an automatic five-digit abstract name), name
 * lookup for connect and send, and the control surface: /proc/net/unix,
 * the net.unix.max_dgram_qlen setting, the ioctls, the family's socket
 * options and the descriptor-information line.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kernel_text.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/open.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>

#include "unix_internal.h"

namespace
{

// Creates, names, finds and tears down local sockets. unix_create1 links a new socket into its
// namespace's table, and unix_bind moves it to the bucket its name hashes to. A path-bound socket
// also enters the global path table, where unix_find_peer matches it by inode. sk->hash records
// the current bucket and changes only under the bucket locks, while bind_lock keeps two binds of
// one socket apart. unix_release takes the socket out of both tables before closing it and
// dropping its queue and references.
constinit atomic_t unix_socket_count = {0};
// Filled in when unix_net_ops is registered; unix_net() uses it to find a namespace's state.
constinit unsigned unix_net_id = 0;

/* The global path table: sockets by the low 8 bits of their file's inode number. */
constinit sock *unix_path_table[UNIX_HASH_SIZE];
constinit spinlock unix_path_locks[UNIX_HASH_SIZE];

extern const seq_iterator_ops unix_seq_ops;

// Bounds for max_dgram_qlen: the settings entry holds pointers to them, so they need static
// storage. Together they keep negative lengths out.
int unix_zero = 0;
int unix_int_max = 0x7fffffff;

/* The socket's inode number as the listing shows it (0 without a socket). */
u64 unix_inode_number(const sock *sk)
{
	socket *s = sk->sk_socket;
	return s ? sock_inode_of(s)->ino : 0;
}

// Spreads sockets without a name over buckets 0 to 255 by folding their address. The type is mixed
// in, so sk->type must be set before this is called.
unsigned unix_unnamed_hash(const sock *sk)
{
	unsigned long a = reinterpret_cast<unsigned long>(sk);
	u32 x = u32(a ^ (a >> 16));
	return (x ^ (x >> 8) ^ sk->type) & 0xff;
}

// Gives 0 to 255, used both as the namespace bucket and as the path table index. The type argument
// is ignored, so a lookup with the wrong type still finds the socket and can report the mismatch.
unsigned unix_path_hash(const inode *i, int)
{
	return unsigned(i->ino & 0xff);
}

/* The table's bucket locks: two at once when a socket moves, one when the buckets are equal. */
void table_double_lock(unix_net_state *un, unsigned a, unsigned b) NO_THREAD_SAFETY_ANALYSIS
{
	if (a == b) {
		spin_lock(&un->locks[a]);
		return;
	}
	// Taking the lower bucket first gives all callers one order, so two sockets moving in opposite
	// directions cannot deadlock. For a = 300 and b = 12 the swap locks 12, then 300.
	if (a > b) {
		unsigned t = a;
		a = b;
		b = t;
	}
	spin_lock(&un->locks[a]);
	spin_lock(&un->locks[b]);
}

void table_double_unlock(unix_net_state *un, unsigned a, unsigned b) NO_THREAD_SAFETY_ANALYSIS
{
	spin_unlock(&un->locks[a]);
	// With equal buckets only one lock was taken, so a second unlock would release a lock not
	// held.
	if (a != b)
		spin_unlock(&un->locks[b]);
}

// The caller holds the bucket's lock, or both locks during a move. New sockets go to the head, so
// a listing runs from newest to oldest within a bucket.
void table_link(unix_net_state *un, sock *sk, unsigned bucket)
{
	unix_sk(sk)->table_next = un->buckets[bucket];
	un->buckets[bucket] = sk;
}

void table_unlink(unix_net_state *un, sock *sk, unsigned bucket)
{
	for (sock **pp = &un->buckets[bucket]; *pp; pp = &unix_sk(*pp)->table_next) {
		if (*pp == sk) {
			*pp = unix_sk(sk)->table_next;
			unix_sk(sk)->table_next = nullptr;
			return;
		}
	}
}

/* Moves a socket to its new bucket and publishes its name (both bucket locks held). */
void publish_name(unix_net_state *un, sock *sk, unix_name_record *name, unsigned new_hash)
{
	unix_sock *u = unix_sk(sk);
	// Unlinking needs the old sk->hash, so it comes before the hash is changed. The release store
	// pairs with the acquire loads in unix_getname and unix_copy_addr, which read the name without
	// a bucket lock and must see a fully written record.
	table_unlink(un, sk, sk->hash);
	__atomic_store_n(&u->name, name, __ATOMIC_RELEASE);
	sk->hash = new_hash;
	table_link(un, sk, new_hash);
}

// The length is part of the name: a zero byte followed by "a" differs from the same bytes with one
// more zero at the end. Sockets without a name never match.
bool names_equal(const unix_name_record *n, const sock_local_addr *addr, int len)
{
	return n && n->len == len && !memcmp(&n->addr, addr, size_t(len));
}

// Call with the bucket lock held. No reference is taken, so a caller that keeps the socket past
// the unlock must hold it first, as unix_find_peer does.
sock *find_abstract(unix_net_state *un, const sock_local_addr *addr, int len, unsigned hash)
{
	for (sock *s = un->buckets[hash]; s; s = unix_sk(s)->table_next)
		if (names_equal(unix_sk(s)->name, addr, len))
			return s;
	return nullptr;
}

// Returns a record with one reference, owned by the caller until publish_name hands it to the
// socket.
unix_name_record *name_alloc(const sock_local_addr *addr, int len)
{
	auto *n = static_cast<unix_name_record *>(kmalloc(sizeof(unix_name_record), GFP_KERNEL));
	if (!n)
		return nullptr;
	refcount_set(&n->refcnt, 1);
	n->len = len;
	memset(&n->addr, 0, sizeof(n->addr));
	n->spare = 0;
	memcpy(&n->addr, addr, size_t(len));
	return n;
}

int bind_abstract(sock *sk, const sock_local_addr *addr, int len)
{
	unix_sock *u = unix_sk(sk);
	unix_net_state *un = unix_net(sock_net(sk));
	// Allocated before any lock is taken, because a GFP_KERNEL allocation may sleep and the bucket
	// locks are spinlocks.
	unix_name_record *name = name_alloc(addr, len);
	if (!name)
		return -ENOMEM;
	int err = mutex_lock_interruptible(&u->bind_lock);
	if (err) {
		unix_name_put(name);
		return err;
	}
	err = -EINVAL;
	// A socket is named once: err stays -EINVAL if it already has a name. bind_lock keeps that
	// answer true until the name is published.
	if (!u->name) {
		unsigned hash = unix_abstract_hash(addr, len, sk->type);
		unsigned old = sk->hash;
		table_double_lock(un, old, hash);
		// The check and the publishing happen under the same bucket lock, so two sockets binding
		// one name at the same time cannot both succeed.
		if (find_abstract(un, addr, len, hash)) {
			err = -EADDRINUSE;
		} else {
			publish_name(un, sk, name, hash);
			// The socket owns the record now. Clearing the pointer stops the cleanup at the end
			// from dropping that reference; on failure the record is still set and is freed there.
			name = nullptr;
			err = 0;
		}
		table_double_unlock(un, old, hash);
	}
	mutex_unlock(&u->bind_lock);
	if (name)
		unix_name_put(name);
	return err;
}

int bind_path(sock *sk, sock_address *kaddr, int len)
{
	unix_sock *u = unix_sk(sk);
	unix_net_state *un = unix_net(sock_net(sk));
	/* The kernel's copy has room past 110 bytes: the name ends at the given length. */
	reinterpret_cast<char *>(kaddr)[len] = '\0';
	auto *addr = reinterpret_cast<sock_local_addr *>(kaddr);
	// Recomputes the length from the string, as two family bytes, the path and its zero byte.
	// "/run/x" gives 2 + 6 + 1 = 9 whether the caller passed 8 without the terminator or 9 with
	// it.
	len = 2 + int(strlen(addr->path)) + 1;
	// The file takes its permission bits from the socket's own inode, less the umask: 0777 with
	// umask 022 gives 0755.
	unsigned mode = MODE_SOCK | ((sk->sk_socket ? sock_inode_of(sk->sk_socket)->mode : 0777u) &
				     0777u & ~current_umask());
	unix_name_record *name = name_alloc(addr, len);
	if (!name)
		return -ENOMEM;
	pathname *pn = pathname_from_kernel(addr->path);
	if (is_error_ptr(pn)) {
		unix_name_put(name);
		return int(ptr_error(pn));
	}
	path parent;
	dentry *d = name_create_start(WALK_AT_CWD, pn, &parent, 0);
	pathname_put(pn);
	int err;
	// Nothing was started when this fails, so path_create_done must be skipped; parent and d are
	// not valid here.
	if (is_error_ptr(d)) {
		err = int(ptr_error(d));
		goto out;
	}
	{
		mnt_idmap *idmap = parent.mnt->idmap;
		inode *dir = d_inode(parent.dentry);
		err = vfs_mknod(idmap, dir, d, mode, 0, nullptr);
		if (err)
			goto done;
		// The file already exists at this point, so each failure from here on removes it again and
		// leaves no stray socket file behind.
		err = mutex_lock_interruptible(&u->bind_lock);
		if (err) {
			(void)vfs_unlink(idmap, dir, d, nullptr);
			goto done;
		}
		if (u->name) {
			mutex_unlock(&u->bind_lock);
			(void)vfs_unlink(idmap, dir, d, nullptr);
			err = -EINVAL;
			goto done;
		}
		// Only possible after vfs_mknod, since the hash comes from the new file's inode number.
		unsigned hash = unix_path_hash(d_inode(d), sk->type);
		unsigned old = sk->hash;
		table_double_lock(un, old, hash);
		// These references keep the mount and dentry alive while the socket is bound;
		// unix_release_socket drops them with path_put.
		u->bound_path.mnt = mntget(parent.mnt);
		u->bound_path.dentry = dentry_get(d);
		publish_name(un, sk, name, hash);
		name = nullptr;
		table_double_unlock(un, old, hash);
		// The path table is filled after the bucket locks are released, so the two kinds of lock
		// are never nested here. From this moment find_path_peer can reach the socket, with its
		// bound_path already set.
		spin_lock(&unix_path_locks[hash]);
		u->path_next = unix_path_table[hash];
		unix_path_table[hash] = sk;
		u->in_path_table = true;
		spin_unlock(&unix_path_locks[hash]);
		mutex_unlock(&u->bind_lock);
	}
done:
	path_create_done(&parent, d);
out:
	if (name)
		unix_name_put(name);
	// A file already at the path, live socket or leftover, is reported as an address in use.
	return err == -EEXIST ? -EADDRINUSE : err;
}

void path_table_remove(sock *sk)
{
	unix_sock *u = unix_sk(sk);
	if (!u->in_path_table)
		return;
	// For a path-bound socket sk->hash still holds the path hash after the namespace table has let
	// it go, so this is the index bind_path used.
	unsigned hash = sk->hash & 0xff;
	spin_lock(&unix_path_locks[hash]);
	for (sock **pp = &unix_path_table[hash]; *pp; pp = &unix_sk(*pp)->path_next) {
		if (*pp == sk) {
			*pp = u->path_next;
			break;
		}
	}
	u->path_next = nullptr;
	u->in_path_table = false;
	spin_unlock(&unix_path_locks[hash]);
}

sock *find_path_peer(net_namespace *, sock_address *kaddr, int len, int type, unsigned flags)
{
	reinterpret_cast<char *>(kaddr)[len] = '\0';
	const char *name = reinterpret_cast<sock_local_addr *>(kaddr)->path;
	path p;
	int err;
	if (flags & SOCK_CONNECT_COREDUMP) {
		/* The kernel's own target: no links followed, no permission check. */
		err = kern_path(name, WALK_NO_SYMLINKS | WALK_NO_MAGICLINKS, &p);
		if (err)
			return error_ptr<sock>(err);
	} else {
		err = kern_path(name, WALK_FOLLOW, &p);
		if (err)
			return error_ptr<sock>(err);
		// Connecting or sending to a path requires write permission on the socket file.
		err = inode_permission(p.mnt->idmap, d_inode(p.dentry), PERM_WRITE);
		if (err) {
			path_put(&p);
			return error_ptr<sock>(err);
		}
	}
	inode *i = d_inode(p.dentry);
	sock *found = nullptr;
	if (i && mode_is_sock(i->mode)) {
		unsigned hash = unix_path_hash(i, type);
		spin_lock(&unix_path_locks[hash]);
		for (sock *s = unix_path_table[hash]; s; s = unix_sk(s)->path_next) {
			// Matching by inode rather than by name means a hard link or another route to the file
			// finds the same socket. The table is global, so the socket may also belong to another
			// network namespace.
			if (d_inode(unix_sk(s)->bound_path.dentry) == i) {
				// The reference is taken under the path lock. Release must take the same lock to
				// remove the socket before its last put, so the socket cannot vanish in between.
				sock_hold(s);
				found = s;
				break;
			}
		}
		spin_unlock(&unix_path_locks[hash]);
	}
	// Covers a file that is not a socket as well as a socket file whose owner has gone: the file
	// outlives the socket, but no table entry matches it.
	if (!found) {
		path_put(&p);
		return error_ptr<sock>(-ECONNREFUSED);
	}
	if (found->type != type) {
		sock_put(found);
		path_put(&p);
		return error_ptr<sock>(-EPROTOTYPE);
	}
	touch_atime(&p);
	path_put(&p);
	return found;
}

/* The settings and the listing. */

int unix_net_init(net_namespace *net)
{
	unix_net_state *un = unix_net(net);
	un->max_dgram_qlen = 10;
	const sysctl_table_entry entry = {
	    "max_dgram_qlen", &un->max_dgram_qlen, sizeof(int),  0644, proc_dointvec_minmax,
	    nullptr,          &unix_zero,          &unix_int_max};
	// Each namespace gets its own entry, because the data pointer leads to that namespace's
	// max_dgram_qlen. The copy stays for the life of the registration and is freed only after
	// unregistering.
	un->settings_copy =
	    static_cast<sysctl_table_entry *>(kmalloc(sizeof(sysctl_table_entry), GFP_KERNEL));
	if (!un->settings_copy)
		return -ENOMEM;
	*un->settings_copy = entry;
	un->settings = net_sysctl_register(net, "net/unix", un->settings_copy, 1);
	if (!un->settings) {
		kfree(un->settings_copy);
		return -ENOMEM;
	}
	if (net->proc_net &&
	    !proc_create_net_data("unix", 0, net->proc_net, &unix_seq_ops, sizeof(void *), nullptr))
		goto no_proc;
	un->locks =
	    static_cast<spinlock *>(kmalloc(sizeof(spinlock) * UNIX_TABLE_BUCKETS, GFP_KERNEL));
	un->buckets =
	    static_cast<sock **>(kzalloc(sizeof(sock *) * UNIX_TABLE_BUCKETS, GFP_KERNEL));
	// Either allocation may have failed; kfree accepts null, so both can be freed without checking
	// which one it was.
	if (!un->locks || !un->buckets) {
		kfree(un->locks);
		kfree(un->buckets);
		if (net->proc_net)
			(void)remove_proc_entry("unix", net->proc_net);
		goto no_proc;
	}
	for (unsigned i = 0; i < UNIX_TABLE_BUCKETS; i++)
		spin_lock_init(&un->locks[i]);
	return 0;
no_proc:
	net_sysctl_unregister(un->settings);
	kfree(un->settings_copy);
	return -ENOMEM;
}

void unix_net_exit(net_namespace *net)
{
	unix_net_state *un = unix_net(net);
	kfree(un->buckets);
	kfree(un->locks);
	if (net->proc_net)
		(void)remove_proc_entry("unix", net->proc_net);
	net_sysctl_unregister(un->settings);
	kfree(un->settings_copy);
}

// The id and size make the namespace layer provide one unix_net_state per namespace, so unix_net()
// gives a usable result only after this has been registered.
pernet_ops unix_net_ops = {
    .list = LIST_HEAD_INIT(unix_net_ops.list),
    .init = unix_net_init,
    .pre_exit = nullptr,
    .exit = unix_net_exit,
    .id = &unix_net_id,
    .size = sizeof(unix_net_state),
};

/* Listing position: bucket × 2^22 + offset within the bucket (from 1). */
constexpr unsigned LIST_BUCKET_SHIFT = 22;

net_namespace *seq_net(seq_file *m)
{
	return *static_cast<net_namespace **>(m->private_data);
}

// Returns with the bucket's lock held when it finds a socket, and with none held at the end.
// Position 3 × 4194304 + 2 = 12582914 means the second socket of bucket 3; if that bucket has only
// one, the search goes on at offset 1 of bucket 4.
sock *list_find(seq_file *m, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	unix_net_state *un = unix_net(seq_net(m));
	unsigned bucket = unsigned(*pos >> LIST_BUCKET_SHIFT);
	unsigned offset = unsigned(*pos & ((1u << LIST_BUCKET_SHIFT) - 1));
	for (; bucket < UNIX_TABLE_BUCKETS; bucket++, offset = 1) {
		spin_lock(&un->locks[bucket]);
		unsigned n = 0;
		for (sock *s = un->buckets[bucket]; s; s = unix_sk(s)->table_next) {
			if (++n == offset) {
				*pos = (loff_t(bucket) << LIST_BUCKET_SHIFT) | offset;
				return s;
			}
		}
		spin_unlock(&un->locks[bucket]);
	}
	*pos = loff_t(UNIX_TABLE_BUCKETS) << LIST_BUCKET_SHIFT;
	return nullptr;
}

void *unix_seq_start(seq_file *m, loff_t *pos)
{
	// Position 0 is the header line, which is why offsets within a bucket start at 1.
	if (!*pos)
		return SEQ_START_TOKEN;
	return list_find(m, pos);
}

void *unix_seq_next(seq_file *m, void *v, loff_t *pos) NO_THREAD_SAFETY_ANALYSIS
{
	// Advanced first, so the position names the following socket even if reading stops here. While
	// the bucket has more sockets, its lock simply stays held from one call to the next.
	++*pos;
	if (v == SEQ_START_TOKEN) {
		*pos = (0 << LIST_BUCKET_SHIFT) | 1;
		return list_find(m, pos);
	}
	sock *next = unix_sk(static_cast<sock *>(v))->table_next;
	if (next)
		return next;
	// The bucket is exhausted: its lock is released before list_find takes the next one, so a
	// listing holds at most one bucket lock.
	unix_net_state *un = unix_net(seq_net(m));
	unsigned bucket = unsigned(*pos >> LIST_BUCKET_SHIFT);
	spin_unlock(&un->locks[bucket]);
	*pos = (loff_t(bucket + 1) << LIST_BUCKET_SHIFT) | 1;
	return list_find(m, pos);
}

void unix_seq_stop(seq_file *m, void *v) NO_THREAD_SAFETY_ANALYSIS
{
	if (!v || v == SEQ_START_TOKEN)
		return;
	unix_net_state *un = unix_net(seq_net(m));
	// The socket's own hash tells which lock is held. It cannot have changed, since moving the
	// socket needs this very lock.
	spin_unlock(&un->locks[static_cast<sock *>(v)->hash]);
}

int unix_seq_show(seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(m, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	sock *s = static_cast<sock *>(v);
	unix_sock *u = unix_sk(s);
	/* The address only for readers who may see kernel addresses. */
	bool show = m->f && m->f->f_cred && kallsyms_may_show_addresses(m->f->f_cred);
	unsigned long addr = show ? reinterpret_cast<unsigned long>(s) : 0;
	// With a socket attached the state is 3 when connected and 1 otherwise; without one, as for a
	// connection not yet accepted, it is 2 or 4.
	unsigned st = s->sk_socket ? (s->state == UNIX_STATE_ESTABLISHED ? 3 : 1)
				   : (s->state == UNIX_STATE_ESTABLISHED ? 2 : 4);
	seq_printf(m, "%08lx: %08X %08X %08X %04X %02X %5llu", addr, refcount_read(&s->refcnt), 0u,
		   s->state == UNIX_STATE_LISTEN ? 0x10000u : 0u, unsigned(s->type), st,
		   (unsigned long long)unix_inode_number(s));
	// Lengths count the two family bytes, and for a path the final zero too. A path "/a" has
	// length 5 and prints 2 characters; an automatic name has length 8 and prints '@' and 5
	// digits. Zero bytes inside a name also show as '@', which keeps the line printable.
	if (const unix_name_record *n = u->name) {
		seq_putc(m, ' ');
		int len = n->len - 2;
		const char *p = n->addr.path;
		if (p[0]) {
			len = n->len - 3;
		} else {
			seq_putc(m, '@');
			p++;
			len--;
		}
		for (int i = 0; i < len; i++)
			seq_putc(m, p[i] ? p[i] : '@');
	}
	seq_putc(m, '\n');
	return 0;
}

/* /proc/net/sockstat's line. */
void unix_sockstat_show(seq_file *seq, net_namespace *net);
sockstat_lines unix_sockstat = {LIST_HEAD_INIT(unix_sockstat.list), unix_sockstat_show};

int unix_family_create(net_namespace *net, socket *s, int protocol, bool kern);
const socket_family unix_family = {SOCK_FAMILY_LOCAL, unix_family_create, nullptr};

const seq_iterator_ops unix_seq_ops = {unix_seq_start, unix_seq_stop, unix_seq_next, unix_seq_show};

// Nothing to do here: unix_release calls unix_release_socket straight after this hook, and the
// teardown is there.
void unix_close(sock *, long) {}

/* Reading the peer's process handle (socket level, option 77) passes by the option filters. */
bool unix_getsockopt_skips_hooks(int level, int optname)
{
	return level == SOL_SOCKET && optname == 77;
}

/* Datagram and sequenced-packet sockets, and stream sockets. */
constinit proto unix_dgram_proto = {.close = unix_close,
				    .getsockopt_skips_hooks = unix_getsockopt_skips_hooks,
				    .memory = {},
				    .obj_size = sizeof(unix_sock),
				    .name = "UNIX"};
constinit proto unix_stream_proto = {.close = unix_close,
				     .getsockopt_skips_hooks = unix_getsockopt_skips_hooks,
				     .memory = {},
				     .obj_size = sizeof(unix_sock),
				     .name = "UNIX-STREAM"};

void unix_sockstat_show(seq_file *seq, net_namespace *net)
{
	seq_printf(seq, "UNIX: inuse %d\n",
		   sock_protocol_inuse_value(net, &unix_dgram_proto) +
		       sock_protocol_inuse_value(net, &unix_stream_proto));
}

int unix_family_create(net_namespace *net, socket *s, int protocol, bool kern)
{
	if (protocol && protocol != SOCK_FAMILY_LOCAL)
		return -EPROTONOSUPPORT;
	// Lets the family see socket-level options itself; unix_setsockopt handles its own two and
	// passes the others to the generic code.
	s->flags |= 1ul << SOCKET_CUSTOM_SOCKOPT;
	switch (s->type) {
	case SOCK_TYPE_STREAM:
		s->ops = &unix_stream_ops;
		break;
	case SOCK_TYPE_RAW:
		// Raw sockets are datagram sockets here, and the type is rewritten so that the creation
		// below and later type checks see only the datagram type.
		s->type = SOCK_TYPE_DGRAM;
		[[fallthrough]];
	case SOCK_TYPE_DGRAM:
		s->ops = &unix_dgram_ops;
		break;
	case SOCK_TYPE_SEQPACKET:
		s->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	sock *sk = unix_create1(net, s, kern, s->type);
	return is_error_ptr(sk) ? int(ptr_error(sk)) : 0;
}

} // namespace

extern "C" {

// Adds the address as big-endian 16-bit words, folds the carries and inverts. For family 1 stored
// as bytes 01 00, then 00 and 'a', with type 1: the sum is 0x0161, inverted 0xfe9e, folded with
// its high byte and the type 0x61, so the bucket is UNIX_HASH_SIZE + 0x61. Types land in different
// buckets, so sockets of two types can use the same abstract name.
unsigned unix_abstract_hash(const sock_local_addr *addr, int len, int type)
{
	const u8 *p = reinterpret_cast<const u8 *>(addr);
	u32 sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += u32(p[i]) << 8 | p[i + 1];
	if (len & 1)
		sum += u32(p[len - 1]) << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	u32 h = ~sum & 0xffff;
	return UNIX_HASH_SIZE + ((h ^ (h >> 8) ^ u32(type)) & 0xff);
}

unix_net_state *unix_net(const net_namespace *net)
{
	return static_cast<unix_net_state *>(net_generic(net, unix_net_id));
}

// An atomic load, because a write to the setting may happen at the same time.
int unix_max_dgram_qlen(net_namespace *net)
{
	return __atomic_load_n(&unix_net(net)->max_dgram_qlen, __ATOMIC_RELAXED);
}

void unix_name_put(unix_name_record *name)
{
	if (name && refcount_dec_and_test(&name->refcnt))
		kfree(name);
}

// A length of 2, the family alone, is refused here, so unix_bind must deal with automatic naming
// before calling this.
int unix_check_address(const sock_address *addr, int len)
{
	if (len < 3 || len > UNIX_ADDRESS_MAX || addr->family != SOCK_FAMILY_LOCAL)
		return -EINVAL;
	return 0;
}

sock *unix_create1(net_namespace *net, socket *s, bool kern, int type)
{
	// Counting first and checking afterwards keeps parallel creators from slipping past the limit
	// together. With a file limit of 1000, socket 2000 is allowed and 2001 gets -ENFILE. Failures
	// here take the count back; after success the destructor does.
	if (u64(atomic_inc_return(&unix_socket_count)) > 2 * u64(files_max_limit())) {
		atomic_dec(&unix_socket_count);
		return error_ptr<sock>(-ENFILE);
	}
	proto *prot = type == SOCK_TYPE_STREAM ? &unix_stream_proto : &unix_dgram_proto;
	sock *sk = sk_alloc(net, SOCK_FAMILY_LOCAL, GFP_KERNEL, prot, kern);
	if (!sk) {
		atomic_dec(&unix_socket_count);
		return error_ptr<sock>(-ENOMEM);
	}
	sock_init_data(s, sk);
	sk->type = u16(type);
	unix_sock *u = unix_sk(sk);
	sk->passrights = 1;
	sk->hash = unix_unnamed_hash(sk);
	sk->allocation = GFP_KERNEL;
	sk->write_space = unix_write_space;
	sk->max_ack_backlog = unix_max_dgram_qlen(net);
	sk->destruct = unix_sock_destructor;
	u->name = nullptr;
	u->bound_path = {};
	u->listener = nullptr;
	u->gc_vertex = nullptr;
	u->sk.peer = nullptr;
	spin_lock_init(&u->state_lock);
	mutex_init_generic(&u->read_lock);
	mutex_init_generic(&u->bind_lock);
	init_waitqueue_head(&u->peer_wait.wait);
	u->peer_wait.fasync_list = nullptr;
	u->peer_wait.flags = 0;
	init_wait_entry(&u->peer_wake_entry, 0);
	// Set after init_wait_entry, which installs a default wake function that would otherwise
	// replace this one.
	u->peer_wake_entry.wake_fn = unix_peer_wake_relay;
	u->peer_wake_private = nullptr;
	atomic_set(&u->queued_fd_count, 0);
	u->queued_unix_fd_count = 0;
	u->unread_bytes = 0;
	u->oob_buffer = nullptr;
	unix_net_state *un = unix_net(net);
	// This extra reference belongs to the namespace table; unix_release_socket drops it after
	// unlinking.
	sock_hold(sk);
	spin_lock(&un->locks[sk->hash]);
	table_link(un, sk, sk->hash);
	spin_unlock(&un->locks[sk->hash]);
	sock_prot_inuse_add(net, prot, 1);
	return sk;
}

void unix_sock_destructor(sock *sk)
{
	unix_sock *u = unix_sk(sk);
	skb_queue_purge_reason(&sk->receive_queue, 0);
	// A socket that was never orphaned is still in use by someone, so its name and the counters
	// are left alone.
	if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
		_printk(KERN_INFO "unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	unix_name_put(u->name);
	u->name = nullptr;
	atomic_dec(&unix_socket_count);
	sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
}

// The caller's reference is consumed. embryo marks a connection that was queued on a listener and
// never accepted; its peer then gets ECONNRESET even if no data was left unread.
void unix_release_socket(sock *sk, bool embryo)
{
	unix_sock *u = unix_sk(sk);
	unix_net_state *un = unix_net(sock_net(sk));
	spin_lock(&un->locks[sk->hash]);
	table_unlink(un, sk, sk->hash);
	spin_unlock(&un->locks[sk->hash]);
	sock_put(sk); /* the table's reference */
	path_table_remove(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->shutdown = SOCK_SHUTDOWN_MASK;
	// The path is copied out under the state lock and released later, because path_put may sleep.
	path bound = u->bound_path;
	u->bound_path = {};
	sock *peer = u->sk.peer;
	u->sk.peer = nullptr;
	u8 old_state = sk->state;
	sk->state = UNIX_STATE_CLOSE;
	u->oob_buffer = nullptr;
	unix_state_unlock(sk);

	// Done after the state has changed, so tasks woken from the wait check again and find the
	// socket shut down.
	wake_up_all(&u->peer_wait.wait);

	if (peer) {
		if (sk->type == SOCK_TYPE_STREAM || sk->type == SOCK_TYPE_SEQPACKET) {
			spin_lock(&sk->receive_queue.lock);
			// Looks for data this side never read, which turns the peer's end of stream into
			// ECONNRESET. A fully read buffer may still sit at the head, so the one after it
			// decides. After the unlock skb serves only as a yes or no.
			skbuff *skb = skb_peek(&sk->receive_queue);
			if (skb && !unix_unread_len(skb))
				skb = skb_peek_next(skb, &sk->receive_queue);
			spin_unlock(&sk->receive_queue.lock);
			unix_state_lock(peer);
			peer->shutdown = SOCK_SHUTDOWN_MASK;
			if (skb || embryo)
				__atomic_store_n(&peer->err, ECONNRESET, __ATOMIC_RELAXED);
			unix_state_unlock(peer);
			peer->state_change(peer);
			sock_wake_async(peer->wq, SOCK_WAKE_WAITD, POLL_REASON_HUP);
		}
		unix_peer_wake_disconnect(sk, peer);
		sock_put(peer);
	}

	while (skbuff *skb = skb_dequeue(&sk->receive_queue)) {
		// Each buffer queued on a listener carries a connection waiting for accept in skb->sk, and
		// that socket must be torn down too.
		if (old_state == UNIX_STATE_LISTEN)
			unix_release_socket(skb->sk, true);
		skb_free_now(skb);
	}
	if (bound.dentry)
		path_put(&bound);
	sock_put(sk);
	unix_schedule_collector(false);
}

int unix_release(socket *s)
{
	sock *sk = s->sk;
	if (!sk)
		return 0;
	sk->prot->close(sk, 0);
	unix_release_socket(sk, false);
	s->sk = nullptr;
	return 0;
}

int unix_autoname(sock *sk) NO_THREAD_SAFETY_ANALYSIS
{
	unix_sock *u = unix_sk(sk);
	unix_net_state *un = unix_net(sock_net(sk));
	TRY(mutex_lock_interruptible(&u->bind_lock));
	int err = 0;
	// Already named counts as success, unlike an explicit bind, which returns -EINVAL.
	if (u->name)
		goto out;
	{
		err = -ENOMEM;
		unix_name_record *name =
		    static_cast<unix_name_record *>(kzalloc(sizeof(unix_name_record), GFP_KERNEL));
		if (!name)
			goto out;
		refcount_set(&name->refcnt, 1);
		// Two family bytes, the leading zero byte left by kzalloc, and five hexadecimal digits.
		name->len = 8;
		name->addr.family = SOCK_FAMILY_LOCAL;
		u32 r = get_random_u32();
		// The search starts one past a random point and stops after trying it, so all 1048576
		// names are tried once before -ENOSPC. If the low 20 bits are 0xfffff, the first try is
		// 00000 and the last is fffff.
		u32 last = r & 0xfffff;
		for (;;) {
			r = (r + 1) & 0xfffff;
			char digits[8];
			(void)snprintf(digits, sizeof(digits), "%05x", r);
			memcpy(name->addr.path + 1, digits, 5);
			unsigned hash = unix_abstract_hash(&name->addr, name->len, sk->type);
			unsigned old = sk->hash;
			table_double_lock(un, old, hash);
			if (!find_abstract(un, &name->addr, name->len, hash)) {
				publish_name(un, sk, name, hash);
				table_double_unlock(un, old, hash);
				err = 0;
				break;
			}
			table_double_unlock(un, old, hash);
			if (r == last) {
				unix_name_put(name);
				err = -ENOSPC;
				break;
			}
		}
	}
out:
	mutex_unlock(&u->bind_lock);
	return err;
}

int unix_bind(socket *s, sock_address *addr, int len)
{
	sock *sk = s->sk;
	if (len == 2 && addr->family == SOCK_FAMILY_LOCAL)
		return unix_autoname(sk);
	TRY(unix_check_address(addr, len));
	if (addr->data[0])
		return bind_path(sk, addr, len);
	return bind_abstract(sk, reinterpret_cast<sock_local_addr *>(addr), len);
}

// Returns a held socket or an error pointer; the caller puts it. Abstract names are searched only
// in the given namespace, and a socket of another type sits in another bucket, so the result is
// -ECONNREFUSED, where a path gives -EPROTOTYPE.
sock *unix_find_peer(net_namespace *net, sock_address *addr, int len, int type, unsigned flags)
{
	if (addr->data[0])
		return find_path_peer(net, addr, len, type, flags);
	auto *a = reinterpret_cast<sock_local_addr *>(addr);
	unix_net_state *un = unix_net(net);
	unsigned hash = unix_abstract_hash(a, len, type);
	spin_lock(&un->locks[hash]);
	sock *s = find_abstract(un, a, len, hash);
	if (s)
		sock_hold(s);
	spin_unlock(&un->locks[hash]);
	if (!s)
		return error_ptr<sock>(-ECONNREFUSED);
	if (unix_sk(s)->bound_path.dentry)
		touch_atime(&unix_sk(s)->bound_path);
	return s;
}

int unix_getname(socket *s, sock_address *addr, int peer) NO_THREAD_SAFETY_ANALYSIS
{
	sock *sk = s->sk;
	if (peer) {
		unix_state_lock(sk);
		sk = sk->peer;
		if (sk)
			sock_hold(sk);
		// sk may now be the peer or null, so the lock is released through s->sk, the socket it was
		// taken on.
		unix_state_unlock(s->sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sock_hold(sk);
	}
	int len;
	const unix_name_record *n = __atomic_load_n(&unix_sk(sk)->name, __ATOMIC_ACQUIRE);
	if (n) {
		memcpy(addr, &n->addr, size_t(n->len));
		len = n->len;
	} else {
		// An unnamed socket answers with the family alone, length 2.
		addr->family = SOCK_FAMILY_LOCAL;
		addr->data[0] = 0;
		len = 2;
	}
	sock_put(sk);
	return len;
}

// Leaves the message's address and length untouched if the receiver gave no buffer or the sender
// has no name.
void unix_copy_addr(sock_message *m, sock *sender)
{
	if (!m->name || !sender)
		return;
	const unix_name_record *n = __atomic_load_n(&unix_sk(sender)->name, __ATOMIC_ACQUIRE);
	if (!n)
		return;
	memcpy(m->name, &n->addr, size_t(n->len));
	m->name_len = n->len;
}

int unix_ioctl(socket *s, unsigned cmd, unsigned long arg)
{
	sock *sk = s->sk;
	unix_sock *u = unix_sk(sk);
	void *uarg = reinterpret_cast<void *>(arg);
	switch (cmd) {
	case 0x4004667f: { /* unread bytes */
		int v = unix_inq_len(sk);
		if (v < 0)
			return v;
		return _copy_to_user(uarg, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case 0x40047473: { /* unsent bytes */
		int v = sk_wmem_alloc_get(sk);
		return _copy_to_user(uarg, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case 0x8905: { /* at the out-of-band mark */
		if (sk->type != SOCK_TYPE_STREAM)
			return -EOPNOTSUPP;
		mutex_lock(&u->read_lock);
		spin_lock(&sk->receive_queue.lock);
		skbuff *skb = skb_peek(&sk->receive_queue);
		int answer = 0;
		if (skb) {
			skbuff *next = skb_peek_next(skb, &sk->receive_queue);
			// At the mark when the head is the out-of-band buffer itself, or when the head is
			// fully read and the mark comes next or no out-of-band buffer is set. The read lock
			// keeps receivers from moving the queue during the check.
			if (skb == u->oob_buffer ||
			    (!unix_unread_len(skb) && (!u->oob_buffer || next == u->oob_buffer)))
				answer = 1;
		}
		spin_unlock(&sk->receive_queue.lock);
		mutex_unlock(&u->read_lock);
		return _copy_to_user(uarg, &answer, sizeof(answer)) ? -EFAULT : 0;
	}
	case 0x89e0: { /* open the bound file */
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (!u->name || !u->bound_path.dentry)
			return -ENOENT;
		// The descriptor is reserved first, so a failed open only has to give it back. fd_install
		// comes last because it makes the file visible to the whole process.
		int fd = get_unused_fd_flags(OPEN_CLOEXEC);
		if (fd < 0)
			return fd;
		file *f = dentry_open(&u->bound_path, OPEN_F_PATH, current_cred());
		if (is_error_or_null(f)) {
			put_unused_fd(u32(fd));
			return f ? int(ptr_error(f)) : -ENOMEM;
		}
		fd_install(u32(fd), f);
		return fd;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

int unix_setsockopt(socket *s, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level != SOL_SOCKET)
		return -EOPNOTSUPP;
	if (optname != SO_UNIX_REPORT_UNREAD && optname != SO_UNIX_FD_RECEIPT)
		return sock_generic_setsockopt(s, level, optname, optval, optlen);
	if (optlen != sizeof(int))
		return -EINVAL;
	int v;
	if (optval.is_kernel)
		memcpy(&v, optval.p, sizeof(v));
	else if (_copy_from_user(&v, optval.p, sizeof(v)))
		return -EFAULT;
	// Both options are flags: any value but 0 or 1 is refused before the socket is touched.
	if (v != 0 && v != 1)
		return -EINVAL;
	unix_sock *u = unix_sk(s->sk);
	if (optname == SO_UNIX_REPORT_UNREAD) {
		if (s->sk->type != SOCK_TYPE_STREAM)
			return -ENOPROTOOPT;
		u->report_unread = v;
	} else {
		u->fd_receipt_flag = v;
	}
	return 0;
}

void unix_show_fdinfo(seq_file *m, socket *s)
{
	sock *sk = s->sk;
	if (!sk)
		return;
	u32 n = 0;
	if (sk->type == SOCK_TYPE_DGRAM || sk->state == UNIX_STATE_ESTABLISHED) {
		n = u32(atomic_read(&unix_sk(sk)->queued_fd_count));
	} else if (sk->state == UNIX_STATE_LISTEN) {
		// A listener reports the descriptors in flight to all its connections not yet accepted, so
		// they do not go unseen. The queue lock keeps those sockets queued during the sum.
		spin_lock(&sk->receive_queue.lock);
		skb_queue_walk(&sk->receive_queue, skb)
		{
			n += u32(atomic_read(&unix_sk(skb->sk)->queued_fd_count));
		}
		spin_unlock(&sk->receive_queue.lock);
	}
	seq_printf(m, "scm_fds: %u\n", n);
}

#define UNIX_COMMON_OPS \
	.family = SOCK_FAMILY_LOCAL, .owner = nullptr, .release = unix_release, .bind = unix_bind

const socket_family_ops unix_stream_ops = {
    UNIX_COMMON_OPS,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_stream_poll,
    .ioctl = unix_ioctl,
    .gettstamp = nullptr,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = unix_setsockopt,
    .getsockopt = nullptr,
    .getsockopt_iter = nullptr,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_mmap_unsupported,
    .splice_read = unix_stream_splice_read,
    .splice_eof = nullptr,
    .set_peek_off = sock_set_peek_offset,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = unix_stream_read_skb,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// No connections to accept, so listen and accept are the stock refusals.
const socket_family_ops unix_dgram_ops = {
    UNIX_COMMON_OPS,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_accept_unsupported,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .gettstamp = nullptr,
    .listen = sock_listen_unsupported,
    .shutdown = unix_shutdown,
    .setsockopt = unix_setsockopt,
    .getsockopt = nullptr,
    .getsockopt_iter = nullptr,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_mmap_unsupported,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = sock_set_peek_offset,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = unix_dgram_read_skb,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

// A mix of the two above: connections are made and accepted as for streams, while polling uses the
// datagram routine and messages have their own send and receive.
const socket_family_ops unix_seqpacket_ops = {
    UNIX_COMMON_OPS,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .gettstamp = nullptr,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .setsockopt = unix_setsockopt,
    .getsockopt = nullptr,
    .getsockopt_iter = nullptr,
    .show_fdinfo = unix_show_fdinfo,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_mmap_unsupported,
    .splice_read = nullptr,
    .splice_eof = nullptr,
    .set_peek_off = sock_set_peek_offset,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .read_skb = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
    .set_rcvbuf = nullptr,
};

} // extern "C"

static int af_unix_init(void)
{
	for (unsigned i = 0; i < UNIX_HASH_SIZE; i++)
		spin_lock_init(&unix_path_locks[i]);
	// Both protocols come before sock_register, since creating a socket allocates from them. If
	// the second fails the first is undone and the family stays unregistered.
	if (proto_register(&unix_dgram_proto, true)) {
		_printk(KERN_CRIT "unix: %s: Cannot create unix_sock SLAB cache!\n",
			"af_unix_init");
		return 0;
	}
	if (proto_register(&unix_stream_proto, true)) {
		_printk(KERN_CRIT "unix: %s: Cannot create unix_sock SLAB cache!\n",
			"af_unix_init");
		proto_unregister(&unix_dgram_proto);
		return 0;
	}
	unix_get_socket_hook = unix_get_socket;
	if (sock_register(&unix_family))
		_printk(KERN_ERR "unix: the family could not be registered\n");
	if (register_pernet_subsys(&unix_net_ops))
		_printk(KERN_ERR "unix: the namespace state could not be made\n");
	sockstat_lines_register(&unix_sockstat);
	return 0;
}
fs_initcall(af_unix_init);
