/*
 * Control messages of a send: SCM_RIGHTS takes at most 253 descriptors in
 * one message, and SCM_CREDENTIALS accepts only credentials the sender
 * may claim (its own process and ids, or what its capabilities allow).
 * A receive installs the passed descriptors that fit its control area,
 * closes the others and marks the message truncated.
 */
#include "net_test_fixture.h"

#include <norva/cred.h>
#include <norva/pid.h>
#include <norva/scm.h>
#include <norva/slab.h>

#include <vector>

namespace
{

struct ControlMessages : NetWorld {
	std::vector<u32> buf; /* 4-byte aligned, as the kernel copy of a send's control area */
	sock_message msg = {};
	socket sock_file = {};

	/* One message of the type with its payload; the call's result. */
	int parse(int type, const void *data, u32 len, scm_state *scm)
	{
		u32 total = CMSG_SPACE(len);
		buf.assign(total / 4, 0);
		auto *c = reinterpret_cast<cmsg_header *>(buf.data());
		*c = {CMSG_LEN(len), SOL_SOCKET, type};
		__builtin_memcpy(reinterpret_cast<u8 *>(c) + CMSG_ALIGN(sizeof(cmsg_header)), data,
				 len);
		msg.control = buf.data();
		msg.control_len = total;
		return scm_parse_control_messages(&sock_file, &msg, scm);
	}
	int send_fds(int n, scm_state *scm)
	{
		std::vector<int> fds(size_t(n), installed_file());
		return parse(SCM_RIGHTS, fds.data(), u32(n * sizeof(int)), scm);
	}
	int claim(sock_ucred u)
	{
		scm_state scm;
		int err = parse(SCM_CREDENTIALS, &u, sizeof(u), &scm);
		if (!err) {
			EXPECT_EQ(scm.creds.pid, u32(u.pid));
			EXPECT_EQ(scm.creds.uid.val, u.uid);
			EXPECT_NE(scm.pid_ref, nullptr);
			scm_release_state(&scm);
		}
		return err;
	}
};

TEST_F(ControlMessages, AtMost253DescriptorsInOneMessage)
{
	scm_state scm;
	ASSERT_EQ(send_fds(SCM_MAX_FD, &scm), 0);
	ASSERT_NE(scm.fp, nullptr);
	EXPECT_EQ(scm.fp->count, 253);
	EXPECT_EQ(scm.fp->count_local, 0);
	scm_file_list *dup = scm_files_duplicate(scm.fp);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(dup->count, 253);
	EXPECT_EQ(dup->fp[252], scm.fp->fp[252]);
	scm_state other = {};
	other.fp = dup;
	scm_release_state(&other);
	scm_release_state(&scm);
	EXPECT_EQ(scm.fp, nullptr);
	EXPECT_EQ(send_fds(SCM_MAX_FD + 1, &scm), -EINVAL);
	EXPECT_EQ(scm.fp, nullptr) << "nothing kept after a refusal";
	int bad = 999;
	EXPECT_EQ(parse(SCM_RIGHTS, &bad, sizeof(bad), &scm), -EBADF);
	/* A message whose length runs past the area is refused. */
	buf.assign(4, 0);
	*reinterpret_cast<cmsg_header *>(buf.data()) = {64, SOL_SOCKET, SCM_RIGHTS};
	msg.control = buf.data();
	msg.control_len = 16;
	EXPECT_EQ(scm_parse_control_messages(&sock_file, &msg, &scm), -EINVAL);
}

TEST_F(ControlMessages, CredentialsAreTheSendersOwnUnlessItsCapabilitiesAllowMore)
{
	task_struct *child = make_child(0);
	ASSERT_NE(child, nullptr);
	const s32 child_pid = s32(task_tgid_number(child));
	const s32 root_pid = s32(task_tgid_number(&init_task));
	/* As root, any pid, uid and gid of the namespace may be claimed. */
	EXPECT_EQ(claim({child_pid, 1234, 4321}), 0);
	/* An unprivileged sender with distinct real, effective and saved ids. */
	auto *c = const_cast<cred *>(child->real_cred);
	c->uid = kuid_t{1000}, c->euid = kuid_t{1001}, c->suid = kuid_t{1002};
	c->gid = kgid_t{100}, c->egid = kgid_t{101}, c->sgid = kgid_t{102};
	c->cap_effective = c->cap_permitted = 0;
	host_current_task = child;
	struct {
		sock_ucred u;
		int err;
	} cases[] = {
	    {{child_pid, 1000, 100}, 0},      {{child_pid, 1001, 101}, 0},
	    {{child_pid, 1002, 102}, 0},      {{root_pid, 1000, 100}, -EPERM}, /* another process */
	    {{child_pid, 0, 100}, -EPERM},                                     /* another user */
	    {{child_pid, 1000, 0}, -EPERM},                                    /* another group */
	    {{child_pid, 1003, 103}, -EPERM},
	};
	for (const auto &k : cases)
		EXPECT_EQ(claim(k.u), k.err) << k.u.pid << " " << k.u.uid << " " << k.u.gid;
	/* CAP_SETUID allows another uid, not another gid. */
	c->cap_effective = 1ull << CAP_SETUID;
	EXPECT_EQ(claim({child_pid, 0, 100}), 0);
	EXPECT_EQ(claim({child_pid, 0, 0}), -EPERM);
	host_current_task = &init_task;
	scm_state scm;
	sock_ucred short_rec = {child_pid, 0, 0};
	EXPECT_EQ(parse(SCM_CREDENTIALS, &short_rec, 8, &scm), -EINVAL);
}

TEST_F(ControlMessages, ReceiveInstallsWhatFitsAndClosesTheRest)
{
	/* Three files whose only references travel in the message. */
	int sent[3] = {installed_file(), installed_file(), installed_file()};
	scm_state scm;
	ASSERT_EQ(parse(SCM_RIGHTS, sent, sizeof(sent), &scm), 0);
	for (int fd : sent)
		ASSERT_EQ(close_fd(u32(fd)), 0);
	auto *sk = static_cast<sock *>(kzalloc(sizeof(sock), GFP_KERNEL));
	sock_file.sk = sk;
	/* Room for the header and two descriptors. */
	alignas(4) u8 area[CMSG_SPACE(2 * sizeof(int))] = {};
	sock_message in = {};
	in.control = area;
	in.control_len = sizeof(area);
	in.control_user = true;
	releases = 0;
	scm_recv_local(&sock_file, &in, &scm, 0);
	task_work_run_pending();
	deferred_file_release_flush();
	EXPECT_TRUE(in.flags & SOCK_MSG_CTRUNC);
	EXPECT_EQ(scm.fp, nullptr);
	EXPECT_EQ(releases, 1) << "the one that did not fit is closed";
	const auto *c = reinterpret_cast<const cmsg_header *>(area);
	EXPECT_EQ(c->level, SOL_SOCKET);
	EXPECT_EQ(c->type, SCM_RIGHTS);
	EXPECT_EQ(c->len, CMSG_LEN(2 * sizeof(int)));
	EXPECT_EQ(in.control_len, 0u) << "the area is used up";
	int got[2];
	__builtin_memcpy(got, area + CMSG_ALIGN(sizeof(cmsg_header)), sizeof(got));
	for (int fd : got) {
		file *f = fget_raw(u32(fd));
		EXPECT_NE(f, nullptr) << fd;
		if (f)
			fput(f);
	}
	sock_file.sk = nullptr;
	kfree(sk);
}

} // namespace
