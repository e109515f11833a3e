/* Capability checks and the calls that read and write the caller's sets. */
#include <norva/capability.h>
#include <norva/exec_state.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/kernel_text.h>
#include <norva/mnt_idmapping.h>
#include <norva/sprintf.h>
#include <norva/sched.h>

#include <asm/current.h>

#include <gtest/gtest.h>

#include "cred_test_fixture.h"

/* After the credentials header: this one brings the C limits, which name the group limit too. */
#include <norva/binfmts.h>

namespace
{

// Fills both 32-bit records, low 0x3 and high 0x1ff, so a lost or swapped word shows.
constexpr capability_set low_and_high = 0x1ff00000003ull; /* 0, 1 and 32-40 */

TEST_F(Capability, KernelAddressesShownByRestrictionAndLogCapability)
{
	// The restriction level is a global, so it is put back at the end for the tests that follow.
	int saved = kptr_restrict;
	cred holder = init_cred, other = init_cred;
	holder.cap_effective = 1ull << CAP_SYSLOG;
	// Everything except CAP_SYSLOG, so the refusals below come from that one capability and no
	// other privilege makes up for it.
	other.cap_effective = CAP_FULL_SET & ~(1ull << CAP_SYSLOG);
	struct {
		int restrict_level;
		const cred *c;
		bool shown;
	} cases[] = {{0, &holder, true},
		     {1, &holder, true},
		     {2, &holder, false},
		     {0, &other, false},
		     {1, &other, false}};
	for (auto &c : cases) {
		kptr_restrict = c.restrict_level;
		EXPECT_EQ(kallsyms_may_show_addresses(c.c), c.shown)
		    << c.restrict_level << (c.c == &holder ? " holder" : " other");
	}
	kptr_restrict = saved;
}

TEST_F(Capability, InodeAndOpenerChecks)
{
	super_block sb{};
	sb.user_ns = &init_user_ns;
	inode i{};
	// The ownership check reads the namespace through the inode's super block, so the bare inode
	// needs one.
	i.sb = &sb;
	struct {
		u32 uid, gid;
		bool mapped;
	} cases[] = {
	    {0, 0, true}, {1000, 100, true}, {0xffffffffu, 0, false}, {0, 0xffffffffu, false}};
	for (auto &c : cases) {
		i.uid = {c.uid};
		i.gid = {c.gid};
		EXPECT_EQ(inode_ids_mapped_in_ns(&init_user_ns, &nop_mnt_idmap, &i), c.mapped)
		    << c.uid;
		// Same answer as the mapping alone, as long as the caller holds CAP_FOWNER; the refused
		// rows therefore fail on the ids.
		EXPECT_EQ(capable_wrt_inode_uidgid(&nop_mnt_idmap, &i, CAP_FOWNER), c.mapped)
		    << c.uid;
	}
	// The last row left an unmapped group. With mapped owners again, the refusal below can come
	// only from the missing CAP_FOWNER.
	i.uid = {0};
	i.gid = {0};
	hold(CAP_FULL_SET & ~(1ull << CAP_FOWNER), CAP_FULL_SET, 0);
	EXPECT_FALSE(capable_wrt_inode_uidgid(&nop_mnt_idmap, &i, CAP_FOWNER));

	/* A file opened by a fully privileged caller answers for its opener. */
	file f{};
	f.f_cred = &init_cred;
	// The inode checks above were granted and marked the task; clearing the flags lets the last
	// line show that the file checks set none.
	task.flags = 0;
	// The caller gave up CAP_FOWNER above, so this grant can come only from the file's stored
	// credentials.
	EXPECT_TRUE(file_cred_ns_capable(&f, &init_user_ns, CAP_FOWNER));
	EXPECT_FALSE(file_cred_ns_capable(&f, &init_user_ns, CAP_LAST_CAP + 1)) << "warns, no stop";
	cred opener = init_cred;
	opener.cap_effective = 0;
	f.f_cred = &opener;
	EXPECT_FALSE(file_cred_ns_capable(&f, &init_user_ns, CAP_FOWNER));
	EXPECT_EQ(task.flags & TASK_FLAG_USED_SUPER, 0u) << "no flag is set";
}

TEST_F(Capability, VersionProbeAndUnknownVersions)
{
	struct {
		u32 version;
		bool with_data;
		long result;
	} cases[] = {
	    {0, false, 0},
	    {0, true, -EINVAL},
	    {0x12345678, false, 0},
	    {CAP_VERSION_3, false, 0},
	};
	// Versions 0 and 0x12345678 are both unknown. Without data that is a successful probe, with
	// data it is -EINVAL, and either way the header ends up holding version 3.
	for (auto &c : cases) {
		capability_user_header h = {c.version, 0};
		capability_user_data d[2] = {};
		EXPECT_EQ(capability_get_call(&h, c.with_data ? d : nullptr), c.result)
		    << c.version;
		EXPECT_EQ(h.version, CAP_VERSION_3) << c.version;
	}
	capability_user_header h = {0, 0};
	capability_user_data d[2] = {};
	// The write call has no probe form: an unknown version is an error, yet the header is still
	// corrected.
	EXPECT_EQ(capability_set_call(&h, d), -EINVAL);
	EXPECT_EQ(h.version, CAP_VERSION_3);
}

TEST_F(Capability, RecordsPerVersion)
{
	// Three different low words (0x3, 0x7 and 0x2), so a mix-up between the sets would fail the
	// comparisons below.
	hold(low_and_high, low_and_high | 0x4, 0x2);
	struct {
		u32 version;
		u32 high_effective;
	} cases[] = {{CAP_VERSION_1, 0xdead}, {CAP_VERSION_2, 0x1ff}, {CAP_VERSION_3, 0x1ff}};
	for (auto &c : cases) {
		capability_user_header h = {c.version, 0};
		// The 0xdead mark in the second record survives only if the call does not write there, as
		// with version 1.
		capability_user_data d[2] = {{0, 0, 0}, {0xdead, 0, 0}};
		ASSERT_EQ(capability_get_call(&h, d), 0);
		EXPECT_EQ(d[0].effective, 0x3u);
		EXPECT_EQ(d[0].permitted, 0x7u);
		EXPECT_EQ(d[0].inheritable, 0x2u);
		EXPECT_EQ(d[1].effective, c.high_effective) << "version 1 writes one record";
	}
}

TEST_F(Capability, PidRules)
{
	capability_user_header h = {CAP_VERSION_3, -1};
	capability_user_data d[2] = {};
	EXPECT_EQ(capability_get_call(&h, d), -EINVAL);
	// 7 is the running task's own number, so the call uses that task without a lookup; 8 has to be
	// looked up and is not found.
	h.pid = 7;
	EXPECT_EQ(capability_get_call(&h, d), 0) << "the caller's own number";
	h.pid = 8;
	EXPECT_EQ(capability_get_call(&h, d), -ESRCH);
	EXPECT_EQ(capability_set_call(&h, d), -EPERM) << "another process";
}

TEST_F(Capability, VersionOneWriteBackClearsHighCapabilities)
{
	hold(low_and_high, low_and_high, 0);
	capability_user_header h = {CAP_VERSION_1, 0};
	capability_user_data d[2] = {};
	ASSERT_EQ(capability_get_call(&h, d), 0);
	// Reading gave 0x3 in the low record only. Writing it back takes the high half as zero, so
	// 0x1ff00000003 shrinks to 0x3 in both sets.
	ASSERT_EQ(capability_set_call(&h, d), 0);
	EXPECT_EQ(current_cred()->cap_effective, 0x3ull);
	EXPECT_EQ(current_cred()->cap_permitted, 0x3ull);
}

TEST_F(Capability, SetIgnoresBitsAboveLastAndChecksSubsets)
{
	capability_user_header h = {CAP_VERSION_3, 0};
	// High words are cut to nine bits: effective 0xffffff00 leaves 0x100, capability 40, and
	// permitted 0xffffffff leaves 0x1ff, capabilities 32 to 40.
	capability_user_data d[2] = {{0x3, 0x3, 0}, {0xffffff00, 0xffffffff, 0}};
	ASSERT_EQ(capability_set_call(&h, d), 0);
	EXPECT_EQ(current_cred()->cap_effective, 0x10000000003ull);
	EXPECT_EQ(current_cred()->cap_permitted, 0x1ff00000003ull);

	// The rows build on each other. The two refusals leave the sets alone, the third row shrinks
	// all three to 0x1, and the fourth then asks for inheritable 0x2, which is in neither the old
	// inheritable nor the old permitted set.
	struct {
		capability_user_data low;
		long result;
	} cases[] = {
	    {{0x4, 0x4, 0}, -EPERM},   /* permitted grows */
	    {{0x2, 0x1, 0}, -EPERM},   /* effective outside permitted */
	    {{0x1, 0x1, 0x1}, 0},      /* inheritable within permitted */
	    {{0x1, 0x1, 0x2}, -EPERM}, /* without the set-capability privilege, outside */
	};
	for (auto &c : cases) {
		capability_user_data one[2] = {c.low, {}};
		EXPECT_EQ(capability_set_call(&h, one), c.result)
		    << c.low.effective << " " << c.low.permitted << " " << c.low.inheritable;
	}
}

TEST_F(Capability, ChecksFollowTheEffectiveSetAndMarkTheTask)
{
	hold(1ull << CAP_SYS_ADMIN, 1ull << CAP_SYS_ADMIN, 0);
	// The refused check has to come first: a granted one sets the flag, and no check clears it
	// again.
	EXPECT_FALSE(capable(CAP_SYSLOG));
	EXPECT_EQ(task.flags & TASK_FLAG_USED_SUPER, 0u);
	EXPECT_TRUE(capable(CAP_SYS_ADMIN));
	EXPECT_NE(task.flags & TASK_FLAG_USED_SUPER, 0u);
	EXPECT_TRUE(task_has_capability_noaudit(&task, CAP_SYS_ADMIN));
	EXPECT_FALSE(task_has_ns_capability(&task, &init_user_ns, CAP_SETGID));
}

TEST_F(Capability, OwnerOfChildNamespaceHoldsEverythingInIt)
{
	// The grandchild keeps the owner copied from the initial namespace. Its grant comes from the
	// climb to the child, whose owner 1000 matches the effective id.
	user_namespace child = init_user_ns, grandchild = init_user_ns;
	child.parent = &init_user_ns;
	child.level = 1;
	child.owner = {1000};
	grandchild.parent = &child;
	grandchild.level = 2;
	cred c = init_cred;
	c.cap_effective = 0;
	c.euid = {1000};
	EXPECT_EQ(commoncap_capable(&c, &child, CAP_SYS_ADMIN, 0), 0);
	EXPECT_EQ(commoncap_capable(&c, &grandchild, CAP_SYS_ADMIN, 0), 0);
	// In the credentials' own namespace ownership does not count: the effective set decides, and
	// it is empty.
	EXPECT_EQ(commoncap_capable(&c, &init_user_ns, CAP_SYS_ADMIN, 0), -EPERM);
	// Now the credentials sit at level 1 and the target at level 0, so even a full set is refused.
	c.user_ns = &child;
	c.cap_effective = CAP_FULL_SET;
	EXPECT_EQ(commoncap_capable(&c, &init_user_ns, CAP_SYS_ADMIN, 0), -EPERM)
	    << "nothing reaches above the credentials' namespace";
}

/*
 * The sets after each kind of user-id change, from full sets. The ids
 * (real, effective, saved, file-system) are written one digit each: 0 for
 * root, 9 for user 9.
 */
TEST(CapabilityUidChange, SetsFollowTheIdsTheyLeaveAndReach)
{
	constexpr capability_set full = CAP_FULL_SET, fs = CAP_FS_SET;
	constexpr u32 keep = 1u << SECURE_BIT_KEEP_CAPS, no_fixup = 1u << SECURE_BIT_NO_UID_FIXUP;
	// The expected sets follow old_ids and new_ids. From "0000" to "0909" the real and saved ids
	// are still root, so permitted and ambient stay full and only effective is emptied.
	struct {
		const char *what;
		int kind;
		const char *old_ids, *new_ids;
		u32 securebits;
		capability_set permitted, effective, ambient;
		int result;
	} cases[] = {
	    {"every root id dropped", UID_CHANGE_ID, "0000", "9999", 0, 0, 0, 0, 0},
	    {"dropped with keep", UID_CHANGE_REAL_EFF_SET, "0000", "9999", keep, full, 0, 0, 0},
	    {"dropped, fix-up off", UID_CHANGE_ID, "0000", "9999", no_fixup, full, full, full, 0},
	    {"effective alone leaves root", UID_CHANGE_REAL_EFF, "0000", "0909", 0, full, 0, full,
	     0},
	    {"effective back to root", UID_CHANGE_REAL_EFF_SET, "0909", "0000", 0, full, full, full,
	     0},
	    {"file-system id leaves root", UID_CHANGE_FS, "0000", "0009", 0, full, full & ~fs, full,
	     0},
	    {"file-system id back to root", UID_CHANGE_FS, "0009", "0000", 0, full, full, full, 0},
	    {"unknown kind", 3, "0000", "9999", 0, full, full, full, -EINVAL},
	};
	for (auto &c : cases) {
		cred old = init_cred, now = init_cred;
		// Turns the digits into ids by position: "0009" sets only the file-system id to 9.
		auto ids = [](cred *r, const char *v) {
			r->uid = {u32(v[0] - '0')};
			r->euid = {u32(v[1] - '0')};
			r->suid = {u32(v[2] - '0')};
			r->fsuid = {u32(v[3] - '0')};
		};
		ids(&old, c.old_ids);
		ids(&now, c.new_ids);
		// Both sides need the bits: the fix-up bit is read from the old credentials, the keep bit
		// from the new ones.
		old.securebits = now.securebits = c.securebits;
		// Starting from full sets means that a zero found afterwards was put there by the call.
		now.cap_permitted = now.cap_ambient = full;
		/* The effective set as the old ids had it: empty where they had left root. */
		now.cap_effective = old.euid.val ? 0 : old.fsuid.val ? full & ~fs : full;
		EXPECT_EQ(commoncap_task_fix_setuid(&now, &old, c.kind), c.result) << c.what;
		EXPECT_EQ(now.cap_permitted, c.permitted) << c.what;
		EXPECT_EQ(now.cap_effective, c.effective) << c.what;
		EXPECT_EQ(now.cap_ambient, c.ambient) << c.what;
	}
}

TEST_F(Capability, CommitKeepingIdsAndCapabilitiesKeepsDumpModeAndParentDeathSignal)
{
	task_exec_state state = {REFCOUNT_INIT(1), DUMP_MODE_USER, &init_user_ns, {}};
	task_exec_state *saved = task.exec_state;
	task.exec_state = &state;
	task.pdeath_signal = 10;
	hold(init_cred.cap_effective, init_cred.cap_permitted, 0);
	EXPECT_EQ(task.pdeath_signal, 10);
	EXPECT_EQ(exec_state_get_dumpable(&task), DUMP_MODE_USER);
	cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	// One changed id is enough for the commit to clear the parent-death signal and replace the
	// dump mode with suid_dumpable.
	c->euid = {5};
	ASSERT_EQ(cred_commit(c), 0);
	EXPECT_EQ(task.pdeath_signal, 0);
	EXPECT_EQ(exec_state_get_dumpable(&task), u32(suid_dumpable));
	// The record lives on this test's stack, so the task must not keep pointing at it after the
	// return.
	task.exec_state = saved;
}

TEST_F(Capability, DumpModeAboveTwoOrOnTheInitialRecordIsRefused)
{
	task_exec_state state = {REFCOUNT_INIT(1), DUMP_MODE_USER, &init_user_ns, {}};
	task_exec_state *saved = task.exec_state;
	task.exec_state = &state;
	// The setter reports nothing; a refusal shows only in the record keeping its old mode.
	exec_state_set_dumpable(3);
	EXPECT_EQ(state.dumpable, DUMP_MODE_USER);
	exec_state_set_dumpable(DUMP_MODE_ROOT);
	EXPECT_EQ(state.dumpable, DUMP_MODE_ROOT);
	// The mode used here was valid for the local record at the start, so the refusal depends on
	// the record and not on the value.
	task.exec_state = &init_task_exec_state;
	exec_state_set_dumpable(DUMP_MODE_USER);
	EXPECT_EQ(init_task_exec_state.dumpable, DUMP_MODE_NONE);
	task.exec_state = saved;
}

using CapabilityDeath = Capability;

TEST_F(CapabilityDeath, InvalidNumberStopsTheKernel)
{
	// The highest valid number must pass, which puts the limit exactly between it and the next
	// one.
	EXPECT_TRUE(capable(CAP_LAST_CAP));
	EXPECT_DEATH((void)capable(CAP_LAST_CAP + 1), "");
	// The task checks call the number check themselves, before taking the read lock; this covers
	// the negative side.
	EXPECT_DEATH((void)task_has_capability_noaudit(&task, -1), "");
}

} // namespace
