/*
 * The capability policy's exec step and process-control options on the
 * host: the sets a program gets by who runs it, the secure bits that
 * change that, and the set-id fall-back of an unsafe execution.
 */
#include "../kernel/cred_test_fixture.h"

#include <norva/binfmts.h>

#include <cerrno>

namespace
{

constexpr capability_set ADMIN = 1ull << CAP_SYS_ADMIN;
constexpr u32 SECURE_NOROOT_BIT = 1u << 0, SECURE_KEEP_CAPS_BIT = 1u << SECURE_BIT_KEEP_CAPS;

// A caller with equal ids and equal permitted and effective sets. The bounding set is full, so it
// never limits a result in these tests.
cred caller_of(u32 uid, capability_set caps)
{
	cred c{};
	atomic_set(&c.usage, 1);
	c.uid = c.euid = c.suid = c.fsuid = {uid};
	c.gid = c.egid = c.sgid = c.fsgid = {uid ? 100u : 0u};
	c.cap_permitted = c.cap_effective = caps;
	c.cap_bset = CAP_FULL_SET;
	c.user_ns = &init_user_ns;
	return c;
}

struct CapExec : Capability {
	/* Runs the exec step for a caller whose new credentials have new_euid. */
	int exec_as(const cred &caller, cred *next, u32 new_euid, u32 unsafe, exec_request *req)
	{
		*next = caller;
		// Only the effective user id differs from the caller's, which is the state a set-user-ID
		// bit leaves for the exec step.
		next->euid = {new_euid};
		*req = {};
		req->new_cred = next;
		req->unsafe_bits = unsafe;
		req->shown_name = "/bin/prog";
		const cred *own = task.cred;
		// The exec step reads the old credentials from the current task, so the caller's are
		// swapped in for the call. They are put back before returning, because the caller object
		// lives in the test and would otherwise leave a dangling pointer.
		task.cred = task.real_cred = &caller;
		// With no file there are no file capabilities, so the results depend on ids, secure bits,
		// the ambient set and the unsafe bits alone.
		int ret = commoncap_bprm_creds_from_file(req, nullptr);
		task.cred = task.real_cred = own;
		return ret;
	}
};

TEST_F(CapExec, RowsByCallerSecureBitsAndUnsafeExecution)
{
	// The two unsafe rows show the fall-back: the full set gained through root is cut to the
	// caller's empty one and the effective id returns to 1000, yet the execution still counts as
	// secure.
	const struct {
		const char *what;
		u32 uid, new_euid, securebits, unsafe;
		capability_set caps, ambient;
		capability_set permitted, effective;
		u32 euid_after;
		bool secure;
	} rows[] = {
	    {"root runs a program", 0, 0, 0, 0, CAP_FULL_SET, 0, CAP_FULL_SET, CAP_FULL_SET, 0,
	     false},
	    {"root without root's powers (secure bit 0)", 0, 0, SECURE_NOROOT_BIT, 0, CAP_FULL_SET,
	     0, 0, 0, 0, false},
	    {"an ordinary user", 1000, 1000, 0, 0, 0, 0, 0, 0, 1000, false},
	    {"an ordinary user with an ambient capability", 1000, 1000, 0, 0, ADMIN, ADMIN, ADMIN,
	     ADMIN, 1000, false},
	    {"set-user-ID root", 1000, 0, 0, 0, 0, 0, CAP_FULL_SET, CAP_FULL_SET, 0, true},
	    {"set-user-ID root with a shared file-system context", 1000, 0, 0,
	     EXEC_UNSAFE_SHARED_FS, 0, 0, 0, 0, 1000, true},
	    {"set-user-ID root without new privileges", 1000, 0, 0, EXEC_UNSAFE_NO_NEW_PRIVS, 0, 0,
	     0, 0, 1000, true},
	    {"set-user-ID root, secure bit 0", 1000, 0, SECURE_NOROOT_BIT, 0, 0, 0, 0, 0, 0, true},
	};
	for (const auto &r : rows) {
		cred caller = caller_of(r.uid, r.caps);
		// Keep-caps is set in every row so that the last check proves the exec step clears it.
		caller.securebits = r.securebits | SECURE_KEEP_CAPS_BIT;
		// The inheritable set must contain the ambient one, or the exec step would refuse the
		// caller before computing anything.
		caller.cap_inheritable = r.ambient;
		caller.cap_ambient = r.ambient;
		cred next;
		exec_request req;
		ASSERT_EQ(exec_as(caller, &next, r.new_euid, r.unsafe, &req), 0) << r.what;
		EXPECT_EQ(next.cap_permitted, r.permitted) << r.what;
		EXPECT_EQ(next.cap_effective, r.effective) << r.what;
		EXPECT_EQ(next.euid.val, r.euid_after) << r.what;
		EXPECT_EQ(next.suid.val, r.euid_after) << r.what;
		EXPECT_EQ(next.fsuid.val, r.euid_after) << r.what;
		EXPECT_EQ(bool(req.secure_exec), r.secure) << r.what;
		EXPECT_EQ(next.securebits & SECURE_KEEP_CAPS_BIT, 0u) << r.what << ": keep-caps";
	}
}

TEST_F(CapExec, AmbientOutsidePermittedRefused)
{
	cred caller = caller_of(1000, 0);
	// Neither the permitted nor the inheritable set holds this capability, so the check on the old
	// credentials fails. The warning it raises is captured to keep the test output readable.
	caller.cap_ambient = ADMIN;
	cred next;
	exec_request req;
	::testing::internal::CaptureStderr();
	EXPECT_EQ(exec_as(caller, &next, 1000, 0, &req), -EPERM);
	(void)::testing::internal::GetCapturedStderr();
}

} // namespace
