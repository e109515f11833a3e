/*
 * Socket-level control messages: the state one send or receive carries
 * (credentials, passed files, a pid reference, the send cookie), their
 * parsing on a send and their delivery on a receive, and the helpers that
 * put control messages into a receive's buffer.
 */
#pragma once

#include <norva/list.h>
#include <norva/net.h>
#include <norva/types.h>
#include <norva/uidgid.h>

struct file;
struct pid;

/* At most this many descriptors travel in one message. */
constexpr int SCM_MAX_FD = 253;

/* The files of one SCM_RIGHTS message (references held) and how many are local sockets. */
struct scm_file_list {
	short count;
	short count_local;
	short max;
	/* The local family's in-flight bookkeeping: edges in its graph, spare vertices, the user.
	 */
	bool inflight;
	bool dead;
	list_head spare_vertices;
	struct unix_gc_edge *edges;
	struct unix_inflight_user *user;
	file *fp[SCM_MAX_FD];
};

/* The credentials of one message, as the kernel keeps them. */
struct scm_creds {
	u32 pid;
	kuid_t uid;
	kgid_t gid;
};

struct scm_state {
	pid *pid_ref;
	scm_creds creds;
	scm_file_list *fp;
	sock_send_cookie cookie;
};

extern "C" {
/* Recognises a file that is a local socket, for the count of local sockets (none yet). */
extern sock *(*unix_get_socket_hook)(file *f);

/*
 * Parses the sender's level-1 control messages into the state: rights (at
 * most 253 descriptors), credentials (checked: the caller's own or ones
 * its capabilities allow) and the cookie's values. 0, or an error with
 * the state released.
 */
[[nodiscard]] int scm_parse_control_messages(socket *s, sock_message *m, scm_state *scm);
/* Fills the state with the caller's own credentials and pid (when the message gave none). */
void scm_set_default_creds(scm_state *scm);
void scm_release_state(scm_state *scm);
/* A new list with one more reference on every file, or none (peeking receives). */
scm_file_list *scm_files_duplicate(const scm_file_list *fpl);
/* Delivers credentials, descriptors and a pid descriptor to the receiver, then releases. */
void scm_recv_local(socket *s, sock_message *m, scm_state *scm, unsigned flags);

/* Appends one control message to the receive's buffer: 0, or -EFAULT (MSG_CTRUNC when short). */
[[nodiscard]] int put_cmsg(sock_message *m, int level, int type, u32 len, const void *data);
/* Applies one level-1 control message of a send to the cookie: 0 or an error. */
[[nodiscard]] int sock_cmsg_parse_one(sock *sk, const cmsg_header *c, sock_send_cookie *cookie);
/* All of them (rights and credentials are the families' own): 0 or an error. */
[[nodiscard]] int sock_cmsg_send(sock *sk, sock_message *m, sock_send_cookie *cookie);
void sock_send_cookie_init(const sock *sk, sock_send_cookie *cookie);
}
