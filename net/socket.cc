/*
 * The least socket core: the registry of address families, kernel
 * sockets created through it, the calls that reach a socket's family
 * operations, and socket files (anonymous-inode files whose reads and
 * writes are receives and sends, and whose splice write sends pipe pages).
 *
 * The booted kernel registers no family yet, so sock_create_kern answers
 * -EAFNOSUPPORT there.
 */
#include <norva/anon_inodes.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/net.h>
#include <norva/slab.h>
#include <norva/splice.h>

namespace
{

constexpr u32 SOCKET_FILE_NONBLOCK = 0x800;

constinit const socket_family *families[SOCK_FAMILY_COUNT];

unsigned file_msg_flags(const file *f)
{
	return (f->flags & SOCKET_FILE_NONBLOCK) ? SOCK_MSG_DONTWAIT : 0;
}

ssize_t socket_file_read(kiocb *req, iov_iter *to)
{
	socket *s = sock_file_to_socket(req->f);
	if (!iov_iter_count(to))
		return 0;
	sock_message m = {};
	m.iter = *to;
	unsigned flags = file_msg_flags(req->f);
	m.flags = flags;
	int n = s->ops->recvmsg ? s->ops->recvmsg(s, &m, iov_iter_count(to), flags) : -EOPNOTSUPP;
	*to = m.iter;
	return n;
}

ssize_t socket_file_write(kiocb *req, iov_iter *from)
{
	socket *s = sock_file_to_socket(req->f);
	sock_message m = {};
	m.iter = *from;
	m.flags = file_msg_flags(req->f);
	int n = sock_sendmsg(s, &m);
	*from = m.iter;
	return n;
}

int socket_file_release(inode *, file *f)
{
	auto *s = static_cast<socket *>(f->private_data);
	s->f = nullptr;
	sock_release(s);
	return 0;
}

const file_ops socket_file_ops = {
    .read_iterator = socket_file_read,
    .write_iterator = socket_file_write,
    .release = socket_file_release,
    .splice_write = SPLICE_WRITE_SLOT(splice_pipe_to_socket),
};

} // namespace

extern "C" {

int sock_register(const socket_family *fam)
{
	if (fam->family < 0 || fam->family >= SOCK_FAMILY_COUNT)
		return -EINVAL;
	if (families[fam->family])
		return -EEXIST;
	families[fam->family] = fam;
	return 0;
}

void sock_unregister(int family)
{
	if (family >= 0 && family < SOCK_FAMILY_COUNT)
		families[family] = nullptr;
}

int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **out)
{
	*out = nullptr;
	if (family < 0 || family >= SOCK_FAMILY_COUNT)
		return -EAFNOSUPPORT;
	const socket_family *fam = families[family];
	if (!fam)
		return -EAFNOSUPPORT;
	auto *s = static_cast<socket *>(kzalloc(sizeof(socket), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	s->state = SOCK_STATE_UNCONNECTED;
	s->type = u16(type);
	init_waitqueue_head(&s->wait);
	int err = fam->create(net, s, protocol, true);
	if (err) {
		/* A family that failed has attached nothing that needs its release. */
		kfree(s);
		return err;
	}
	*out = s;
	return 0;
}

void sock_release(socket *s)
{
	if (s->ops && s->ops->release)
		(void)s->ops->release(s);
	kfree(s);
}

file *socket_file_alloc(socket *s, u32 flags, const char *name)
{
	file *f = anon_inode_file_create(name ? name : "socket", &socket_file_ops, s,
					 OPEN_RDWR | (flags & SOCKET_FILE_NONBLOCK));
	if (is_error_ptr(f)) {
		sock_release(s);
		return f;
	}
	s->f = f;
	return f;
}

socket *sock_file_to_socket(const file *f)
{
	return f->ops == &socket_file_ops ? static_cast<socket *>(f->private_data) : nullptr;
}

int sock_sendmsg(socket *s, sock_message *m)
{
	if (!s->ops->sendmsg)
		return -EOPNOTSUPP;
	return s->ops->sendmsg(s, m, iov_iter_count(&m->iter));
}

int kernel_connect(socket *s, const void *addr, int len, unsigned flags)
{
	if (!s->ops->connect)
		return -EOPNOTSUPP;
	return s->ops->connect(s, addr, len, flags);
}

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
	m->flags = flags;
	return s->ops->recvmsg(s, m, len, flags);
}

int kernel_sock_shutdown(socket *s, int how)
{
	if (!s->ops->shutdown)
		return -EOPNOTSUPP;
	return s->ops->shutdown(s, how);
}

} // extern "C"
