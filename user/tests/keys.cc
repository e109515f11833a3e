/*
 * The key service from user space: "user" and "logon" keys with their
 * limits, permissions, revocation and expiry, quotas and ownership from an
 * ordinary user, keyrings with cycles, nested searches, replaced links and
 * restrictions, the control call's fixed answers, and /proc/keys.
 */
#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

constexpr long NR_ADD_KEY = 269, NR_REQUEST_KEY = 270, NR_KEYCTL = 271, NR_SETGROUPS = 81,
	       NR_SETRESUID = 164;
constexpr int THREAD_KEYRING = -1;
constexpr int GET_ID = 0, CLEAR = 7, UNLINK = 9, GET_SECURITY = 17, INVALIDATE = 21, MOVE = 30;
constexpr int JOIN = 1, INSTANTIATE = 12, NEGATE = 13, REQUEST_KEYRING = 14, ASSUME = 16,
	      TO_PARENT = 18, REJECT = 19, INSTANTIATE_VEC = 20;
constexpr int SESSION_KEYRING = -3, USER_KEYRING = -4, USER_SESSION_KEYRING = -5, AUTH_KEY = -7,
	      REQUESTOR_KEYRING = -8;
constexpr int REVOKE = 3, CHOWN = 4, SETPERM = 5, DESCRIBE = 6, LINK = 8, SEARCH = 10, READ = 11,
	      TIMEOUT = 15, PKEY_QUERY = 24, RESTRICT = 29, CAPS = 31;

long add(const char *type, const char *desc, const void *data, size_t n, int ring = THREAD_KEYRING)
{
	return call_kernel(NR_ADD_KEY, long(type), long(desc), long(data), long(n), ring, 0);
}

long ctl(int cmd, long a = 0, long b = 0, long c = 0, long d = 0)
{
	return call_kernel(NR_KEYCTL, cmd, a, b, c, d, 0);
}

long request(const char *type, const char *desc, const char *callout, int dest = 0)
{
	return call_kernel(NR_REQUEST_KEY, long(type), long(desc), long(callout), dest, 0, 0);
}

long keyring(const char *name, int ring = THREAD_KEYRING)
{
	return add("keyring", name, nullptr, 0, ring);
}

void pause_seconds(long s)
{
	timespec t = {s, 0};
	(void)nanosleep(&t, nullptr);
}

/*
 * Whether key id goes within a second: a link's reference is dropped only
 * once the readers that may still see the old link are done.
 */
bool gone_soon(long id)
{
	for (int i = 0; i < 100; i++) {
		if (ctl(DESCRIBE, id) == -ENOKEY)
			return true;
		timespec t = {0, 10 * 1000 * 1000};
		(void)nanosleep(&t, nullptr);
	}
	return false;
}

/* The text of a small file, or "" when it cannot be read. */
void read_file(const char *path, char *buf, size_t size)
{
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	size_t used = 0;
	long n;
	while (used + 1 < size && (n = read(fd, buf + used, size - 1 - used)) > 0)
		used += size_t(n);
	buf[used] = 0;
	close(fd);
}

void user_keys()
{
	long k = add("user", "k1", "hello", 5);
	CHECK(k > 0);
	char buf[64] = {};
	CHECK(ctl(READ, k, long(buf), sizeof(buf)) == 5 && !memcmp(buf, "hello", 5));
	char one[1] = {'z'};
	CHECK(ctl(READ, k, long(one), 1) == 5 && one[0] == 'z');
	char desc[64] = {};
	const char want[] = "user;0;0;3f010000;k1";
	CHECK(ctl(DESCRIBE, k, long(desc), sizeof(desc)) == long(sizeof(want)));
	CHECK(!strcmp(desc, want));
	CHECK(ctl(DESCRIBE, k, 0, 0) == long(sizeof(want)));

	static char big[32769];
	memset(big, 'd', sizeof(big));
	big[4095] = 0;
	long longest = add("user", big, "x", 1);
	CHECK(longest > 0);
	/* Searches with descriptions past the short copy: found, not found, too long. */
	CHECK(ctl(SEARCH, THREAD_KEYRING, long("user"), long(big), 0) == longest);
	big[4094] = 'e';
	CHECK(ctl(SEARCH, THREAD_KEYRING, long("user"), long(big), 0) == -ENOKEY);
	big[4094] = 'd';
	big[4095] = 'd';
	big[4096] = 0;
	CHECK(add("user", big, "x", 1) == -EINVAL);
	CHECK(ctl(SEARCH, THREAD_KEYRING, long("user"), long(big), 0) == -EINVAL);
	CHECK(add("user", "p32767", big, 32767) > 0);
	CHECK(add("user", "p32768", big, 32768) == -EINVAL);
	CHECK(add("user", "p0", big, 0) == -EINVAL);

	char name[33];
	memset(name, 't', sizeof(name));
	name[31] = 0;
	CHECK(add(name, "d", "x", 1) == -ENODEV);
	name[31] = 't';
	name[32] = 0;
	CHECK(add(name, "d", "x", 1) == -EINVAL);
	CHECK(add(".dead", "d", "x", 1) == -EPERM);
	CHECK(add("keyring", ".x", nullptr, 0) == -EPERM);
	CHECK(add("user", ".x", "x", 1) > 0);

	long logon = add("logon", "svc:x", "secret", 6);
	CHECK(logon > 0);
	CHECK(add("logon", "nocolon", "x", 1) == -EINVAL);
	CHECK(add("logon", ":x", "x", 1) == -EINVAL);
	CHECK(ctl(READ, logon, long(buf), sizeof(buf)) == -EOPNOTSUPP);

	CHECK(ctl(SETPERM, k, 0x3f3f3f3f) == 0);
	CHECK(ctl(SETPERM, k, 0x3f3f3f7f) == -EINVAL);
	CHECK(ctl(SETPERM, k, 0x40) == -EINVAL);

	long r = add("user", "rev", "x", 1);
	CHECK(ctl(REVOKE, r) == 0);
	CHECK(ctl(READ, r, long(buf), sizeof(buf)) == -EKEYREVOKED);
	long t = add("user", "short", "x", 1);
	CHECK(ctl(TIMEOUT, t, 1) == 0);
	pause_seconds(2);
	CHECK(ctl(READ, t, long(buf), sizeof(buf)) == -EKEYEXPIRED);
}

void as_ordinary_user()
{
	int before = check::failed;
	const unsigned groups[1] = {50};
	if (!CHECK(call_kernel(NR_SETGROUPS, 1, long(groups), 0, 0, 0, 0) == 0) ||
	    !CHECK(call_kernel(NR_SETRESUID, 1000, 1000, 1000, 0, 0, 0) == 0))
		_exit(1);
	/* The thread keyring is the first of the 200 keys the user may hold. */
	int added = 0;
	long last = 0;
	char desc[16];
	for (int i = 0; i < 250; i++) {
		snprintf(desc, sizeof(desc), "q%d", i);
		last = add("user", desc, "x", 1);
		if (last < 0)
			break;
		added++;
	}
	CHECK(added == 199 && last == -EDQUOT);
	/* The refusal changed no counter: the next add is refused the same way. */
	CHECK(add("user", "again", "x", 1) == -EDQUOT);
	long mine = ctl(SEARCH, THREAD_KEYRING, long("user"), long("q0"), 0);
	CHECK(mine > 0);
	CHECK(ctl(CHOWN, mine, 1001, -1) == -EACCES);
	CHECK(ctl(CHOWN, mine, -1, 50) == 0);
	CHECK(ctl(CHOWN, mine, -1, 51) == -EACCES);
	char text[64] = {};
	CHECK(ctl(DESCRIBE, mine, long(text), sizeof(text)) > 0 &&
	      !strncmp(text, "user;1000;50;", 13));
	_exit(check::failed != before);
}

void keyrings()
{
	long a = keyring("ring-a");
	long b = keyring("ring-b", int(a));
	CHECK(a > 0 && b > 0);
	CHECK(ctl(LINK, a, a) == -EDEADLK);
	CHECK(ctl(LINK, a, b) == -EDEADLK);

	/* A chain of seven keyrings below the start: the sixth is searched, the seventh not. Each
	 * is made in the thread keyring, so that it is possessed, and linked below the last. */
	long ring[8];
	char name[16];
	for (int i = 0; i < 8; i++) {
		snprintf(name, sizeof(name), "chain%d", i);
		ring[i] = keyring(name);
		if (i)
			CHECK(ctl(LINK, ring[i], ring[i - 1]) == 0);
	}
	long six = add("user", "deep6", "x", 1, int(ring[6]));
	long seven = add("user", "deep7", "x", 1, int(ring[7]));
	CHECK(six > 0 && seven > 0);
	CHECK(ctl(SEARCH, ring[0], long("user"), long("deep6"), 0) == six);
	CHECK(ctl(SEARCH, ring[0], long("user"), long("deep7"), 0) == -ENOKEY);
	CHECK(ctl(SEARCH, ring[0], long("user"), long("nothing"), 0) == -ENOKEY);

	long s = keyring("revoked-holder");
	long rv = add("user", "rv", "x", 1, int(s));
	CHECK(ctl(REVOKE, rv) == 0);
	CHECK(ctl(SEARCH, s, long("user"), long("rv"), 0) == -EKEYREVOKED);

	/* A second key of the same description replaces the first link. */
	long t = keyring("replace");
	long other = keyring("elsewhere");
	long first = add("user", "same", "1", 1, int(t));
	long second = add("user", "same", "2", 1, int(other));
	CHECK(first > 0 && second > 0 && first != second);
	CHECK(ctl(LINK, second, t) == 0);
	int serials[4] = {};
	CHECK(ctl(READ, t, long(serials), sizeof(serials)) == 4 && serials[0] == second);
	CHECK(ctl(READ, t, long(serials), 6) == -EINVAL);

	/* The replaced key lost its last reference. */
	CHECK(gone_soon(first));
	long extra = add("user", "extra", "x", 1, int(other));
	CHECK(ctl(RESTRICT, t, 0, 0) == 0);
	CHECK(ctl(LINK, extra, t) == -EPERM);
	CHECK(add("user", "late", "x", 1, int(t)) == -EPERM);
	CHECK(ctl(RESTRICT, t, 0, 0) == -EEXIST);
	CHECK(ctl(RESTRICT, t, long("user"), 0) == -EINVAL);
}

/*
 * A keyring of many links: its index splits into several levels. Keyrings
 * among the keys are still entered by nested searches, every link reads
 * back once, and unlinking most of them leaves the rest found.
 */
void large_keyring()
{
	constexpr int KEYS = 60, RINGS = 5;
	long top = keyring("many");
	CHECK(top > 0);
	long key[KEYS], ring[RINGS], inner[RINGS];
	char name[24];
	for (int i = 0; i < KEYS; i++) {
		snprintf(name, sizeof(name), "entry%02d", i);
		key[i] = add("user", name, "x", 1, int(top));
	}
	for (int i = 0; i < RINGS; i++) {
		snprintf(name, sizeof(name), "sub%d", i);
		ring[i] = keyring(name, int(top));
		snprintf(name, sizeof(name), "inner%d", i);
		inner[i] = add("user", name, "y", 1, int(ring[i]));
	}
	int serials[KEYS + RINGS + 1] = {};
	CHECK(ctl(READ, top, long(serials), sizeof(serials)) == 4 * (KEYS + RINGS));
	/* Each link once: every added serial is among those read back. */
	int seen = 0;
	for (int i = 0; i < KEYS + RINGS; i++) {
		long want = i < KEYS ? key[i] : ring[i - KEYS];
		for (int j = 0; j < KEYS + RINGS; j++)
			if (serials[j] == want) {
				seen++;
				break;
			}
	}
	CHECK(seen == KEYS + RINGS);
	for (int i = 0; i < RINGS; i++) {
		snprintf(name, sizeof(name), "inner%d", i);
		CHECK(ctl(SEARCH, top, long("user"), long(name), 0) == inner[i]);
	}
	int found = 0;
	for (int i = 0; i < KEYS; i++) {
		snprintf(name, sizeof(name), "entry%02d", i);
		found += ctl(SEARCH, top, long("user"), long(name), 0) == key[i];
	}
	CHECK(found == KEYS);

	/* Unlink all but every tenth key and two of the keyrings. */
	int unlinked = 0;
	for (int i = 0; i < KEYS; i++)
		if (i % 10)
			unlinked += ctl(UNLINK, key[i], top) == 0;
	CHECK(unlinked == KEYS - KEYS / 10);
	CHECK(ctl(UNLINK, ring[1], top) == 0 && ctl(UNLINK, ring[3], top) == 0);
	CHECK(ctl(READ, top, 0, 0) == 4 * (KEYS / 10 + RINGS - 2));
	found = 0;
	for (int i = 0; i < KEYS; i++) {
		snprintf(name, sizeof(name), "entry%02d", i);
		long r = ctl(SEARCH, top, long("user"), long(name), 0);
		found += i % 10 ? r == -ENOKEY : r == key[i];
	}
	CHECK(found == KEYS);
	CHECK(ctl(SEARCH, top, long("user"), long("inner0"), 0) == inner[0]);
	CHECK(ctl(SEARCH, top, long("user"), long("inner1"), 0) == -ENOKEY);
	CHECK(ctl(SEARCH, top, long("user"), long("inner4"), 0) == inner[4]);
	CHECK(ctl(CLEAR, top) == 0);
	CHECK(ctl(READ, top, 0, 0) == 0);
}

void fixed_answers()
{
	unsigned char caps[10];
	memset(caps, 0x55, sizeof(caps));
	CHECK(ctl(CAPS, long(caps), 1) == 2 && caps[0] == 0xe9 && caps[1] == 0x55);
	memset(caps, 0x55, sizeof(caps));
	CHECK(ctl(CAPS, long(caps), sizeof(caps)) == 2);
	const unsigned char want[10] = {0xe9, 0x03};
	CHECK(!memcmp(caps, want, sizeof(want)));
	long k = add("user", "pk", "x", 1);
	CHECK(ctl(PKEY_QUERY, k, 1, 0, 0) == -EINVAL);
	CHECK(ctl(PKEY_QUERY, k, 0, 0, 0) == -EOPNOTSUPP);
	CHECK(ctl(32) == -EOPNOTSUPP);
	CHECK(ctl(-1) == -EOPNOTSUPP);
}

void fresh_thread_keyring()
{
	int before = check::failed;
	CHECK(ctl(GET_ID, THREAD_KEYRING, 0) == -ENOKEY);
	long id = ctl(GET_ID, THREAD_KEYRING, 1);
	CHECK(id > 0);
	CHECK(ctl(GET_ID, THREAD_KEYRING, 0) == id);
	char text[64] = {};
	CHECK(ctl(DESCRIBE, id, long(text), sizeof(text)) > 0 &&
	      !strcmp(text + strlen(text) - 5, ";_tid"));
	long process = ctl(GET_ID, -2, 1);
	CHECK(process > 0 && process != id && ctl(GET_ID, -2, 0) == process);
	CHECK(ctl(DESCRIBE, process, long(text), sizeof(text)) > 0 &&
	      !strcmp(text + strlen(text) - 5, ";_pid"));
	CHECK(ctl(GET_ID, -6, 1) == -EINVAL);
	_exit(check::failed != before);
}

void proc_keys()
{
	long shown = add("user", "shown", "x", 1);
	long hidden = add("user", "hidden", "x", 1);
	CHECK(ctl(SETPERM, hidden, 0) == 0);
	static char text[16384];
	read_file("/proc/keys", text, sizeof(text));
	char want[80];
	snprintf(want, sizeof(want), "%08lx I--Q---", shown);
	const char *line = strstr(text, want);
	CHECK(line && strstr(line, " perm 3f010000     0     0 user      shown: 1\n") ==
			  line + strlen(want) + 6);
	snprintf(want, sizeof(want), "%08lx ", hidden);
	if (!CHECK(!strstr(text, want)) || !line)
		printf("%s", text);
	read_file("/proc/key-users", text, sizeof(text));
	if (!CHECK(!strncmp(text, "    0: ", 7)))
		printf("%s", text);
}

long put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, strlen(text));
	long e = r < 0 ? -errno : r;
	close(fd);
	return e;
}

/* Unlinking, moving, clearing and invalidating, and the collector's removal of expired links. */
void keyring_edits()
{
	long a = keyring("edit-a"), b = keyring("edit-b");
	long k = add("user", "edited", "x", 1, int(a));
	int serials[4] = {};
	CHECK(ctl(MOVE, k, a, b, 2) == -EINVAL);
	CHECK(ctl(MOVE, k, a, b, 0) == 0);
	CHECK(ctl(READ, a, long(serials), sizeof(serials)) == 0);
	CHECK(ctl(READ, b, long(serials), sizeof(serials)) == 4 && serials[0] == k);
	CHECK(ctl(LINK, k, a) == 0);
	CHECK(ctl(MOVE, k, b, a, 1) == -EEXIST);
	CHECK(ctl(UNLINK, k, a) == 0);
	CHECK(ctl(UNLINK, k, a) == -ENOENT);
	CHECK(ctl(CLEAR, b) == 0);
	CHECK(ctl(READ, b, long(serials), sizeof(serials)) == 0);
	CHECK(gone_soon(k));

	long inv = add("user", "invalidated", "x", 1, int(a));
	char label[4] = {'z', 'z'};
	CHECK(ctl(GET_SECURITY, inv, long(label), sizeof(label)) == 1 && label[0] == 0);
	CHECK(ctl(INVALIDATE, inv) == 0);
	/*
	 * The collector is asked to unlink it at once: until it has run the
	 * key reads as invalid, after that it is no longer possessed (the
	 * possessor alone may read it); then it goes.
	 */
	long read_invalidated = ctl(READ, inv, 0, 0);
	CHECK(read_invalidated == -ENOKEY || read_invalidated == -EACCES);
	CHECK(gone_soon(inv));

	char text[32];
	read_file("/proc/sys/kernel/keys/maxkeys", text, sizeof(text));
	CHECK(!strcmp(text, "200\n"));
	read_file("/proc/sys/kernel/keys/gc_delay", text, sizeof(text));
	CHECK(!strcmp(text, "300\n"));
	CHECK(put("/proc/sys/kernel/keys/maxkeys", "0") == -EINVAL);
	CHECK(put("/proc/sys/kernel/keys/gc_delay", "1") == 1);
	long gone = add("user", "expiring", "x", 1, int(b));
	CHECK(ctl(TIMEOUT, gone, 1) == 0);
	pause_seconds(4);
	CHECK(ctl(READ, b, long(serials), sizeof(serials)) == 0);
	CHECK(ctl(READ, a, long(serials), sizeof(serials)) == 0);
	CHECK(put("/proc/sys/kernel/keys/gc_delay", "300") == 3);
}

/* Whether key id's description (the text after the last ';' of command 6) is want. */
bool described_as(long id, const char *want)
{
	char text[128] = {};
	if (ctl(DESCRIBE, id, long(text), sizeof(text)) <= 0)
		return false;
	const char *last = strrchr(text, ';');
	return last && !strcmp(last + 1, want);
}

/* Runs of the request program so far: the lines of its log. */
int request_runs(const char **last = nullptr)
{
	static char text[4096];
	read_file("/tmp/request-key.runs", text, sizeof(text));
	int n = 0;
	const char *line = text;
	for (const char *p = text; *p; p++)
		if (*p == '\n') {
			n++;
			if (last && p[1])
				line = p + 1;
		}
	if (last)
		*last = n ? line : "";
	return n;
}

/* Session, user and user session keyrings, joining by name, and the default request keyring. */
void session_keyrings()
{
	int before = check::failed;
	long user_session = ctl(GET_ID, SESSION_KEYRING, 0);
	CHECK(user_session > 0 && described_as(user_session, "_uid_ses.0"));
	CHECK(ctl(GET_ID, USER_SESSION_KEYRING, 0) == user_session);
	long user = ctl(GET_ID, USER_KEYRING, 0);
	CHECK(user > 0 && described_as(user, "_uid.0"));
	int links[4] = {};
	CHECK(ctl(READ, user_session, long(links), sizeof(links)) == 4 && links[0] == user);
	long anon = ctl(GET_ID, SESSION_KEYRING, 1);
	CHECK(anon > 0 && anon != user_session && described_as(anon, "_ses"));
	CHECK(ctl(GET_ID, SESSION_KEYRING, 1) == anon);

	long named = ctl(JOIN, long("mysess"));
	CHECK(named > 0 && named != anon && described_as(named, "mysess"));
	CHECK(ctl(JOIN, long("mysess")) == 0);
	CHECK(ctl(GET_ID, SESSION_KEYRING, 0) == named);
	CHECK(ctl(JOIN, long(".hidden")) == -EPERM);
	long fresh = ctl(JOIN, 0);
	CHECK(fresh > 0 && fresh != named && described_as(fresh, "_ses"));

	CHECK(ctl(REQUEST_KEYRING, -1) == 0);
	CHECK(ctl(REQUEST_KEYRING, 6) == -EINVAL);
	CHECK(ctl(REQUEST_KEYRING, 8) == -EINVAL);
	CHECK(ctl(GET_ID, -2, 0) == -ENOKEY);
	CHECK(ctl(REQUEST_KEYRING, 2) == 0);
	long process = ctl(GET_ID, -2, 0);
	CHECK(process > 0 && ctl(REQUEST_KEYRING, -1) == 2);
	/* A key built on request lands in the keyring the setting names. */
	long k = request("user", "test:proc", "in-process");
	CHECK(k > 0 && ctl(READ, process, long(links), sizeof(links)) == 4 && links[0] == k);
	CHECK(ctl(REQUEST_KEYRING, 3) == 2);
	_exit(check::failed != before);
}

void joins_for_parent()
{
	long s = ctl(JOIN, long("for-parent"));
	_exit(s > 0 && ctl(TO_PARENT) == 0 ? 0 : 1);
}

/* Command 18: the parent takes the child's session keyring when it returns to user space. */
void session_to_parent()
{
	int before = check::failed;
	CHECK(ctl(GET_ID, SESSION_KEYRING, 1) > 0);
	CHECK(check::child_status(joins_for_parent) == 0);
	long now = ctl(GET_ID, SESSION_KEYRING, 0);
	CHECK(now > 0 && described_as(now, "for-parent"));
	_exit(check::failed != before);
}

void request_two(int fd)
{
	long k = request("user", "test:two", "both");
	(void)write(fd, &k, sizeof(k));
	_exit(0);
}

/* request_key: built by the request program, shared by concurrent requests, negative keys. */
void key_requests()
{
	int runs = request_runs();
	long k = request("user", "test:one", "hello");
	CHECK(k > 0);
	char buf[16] = {};
	CHECK(ctl(READ, k, long(buf), sizeof(buf)) == 5 && !memcmp(buf, "hello", 5));
	const char *last = nullptr;
	CHECK(request_runs(&last) == runs + 1);
	char want[64];
	snprintf(want, sizeof(want), "8 create %ld 0 0 ", k);
	if (!CHECK(!strncmp(last, want, strlen(want)) && strstr(last, " instantiated\n")))
		printf("%s", last);
	/* Found without building it again; without a callout nothing is built. */
	CHECK(request("user", "test:one", "other") == k);
	CHECK(request("user", "test:nocallout", nullptr) == -ENOKEY);
	CHECK(request("keyring", "test:ring", "x") == -EPERM);
	CHECK(request_runs() == runs + 1);

	int fds[2];
	CHECK(pipe(fds) == 0);
	pid_t a = fork();
	if (!a)
		request_two(fds[1]);
	pid_t b = fork();
	if (!b)
		request_two(fds[1]);
	int status;
	CHECK(waitpid(a, &status, 0) == a && waitpid(b, &status, 0) == b);
	long got[2] = {};
	CHECK(read(fds[0], &got[0], sizeof(long)) == long(sizeof(long)) &&
	      read(fds[0], &got[1], sizeof(long)) == long(sizeof(long)));
	close(fds[0]);
	close(fds[1]);
	CHECK(got[0] > 0 && got[0] == got[1]);
	CHECK(request_runs() == runs + 2);

	CHECK(request("user", "test-none:x", "ignored") == -ENOKEY);
	CHECK(request_runs() == runs + 3);
	CHECK(request("user", "test-none:x", "ignored") == -ENOKEY);
	CHECK(request_runs() == runs + 3);
	CHECK(request("user", "refused:x", "no") == -EKEYREJECTED);
	CHECK(request_runs(&last) == runs + 4 && strstr(last, " rejected\n"));

	/* Authority is the request program's alone. */
	long mine = add("user", "plain", "x", 1);
	CHECK(ctl(REJECT, mine, 10, 512, 0) == -EINVAL);
	CHECK(ctl(REJECT, mine, 10, 0, 0) == -EINVAL);
	CHECK(ctl(REJECT, mine, 10, 4095, 0) == -EINVAL);
	CHECK(ctl(REJECT, mine, 10, 61, 0) == -EPERM);
	CHECK(ctl(NEGATE, mine, 10, 0) == -EPERM);
	CHECK(ctl(INSTANTIATE, mine, long("x"), 1, 0) == -EPERM);
	CHECK(ctl(INSTANTIATE, mine, long("x"), 1048576, 0) == -EINVAL);
	CHECK(ctl(INSTANTIATE_VEC, mine, 0, 0, 0) == -EPERM);
	CHECK(ctl(INSTANTIATE_VEC, mine, 0, 1025, 0) == -EINVAL);
	CHECK(ctl(ASSUME, -1) == -EINVAL);
	CHECK(ctl(ASSUME, mine) == -ENOKEY);
	CHECK(ctl(ASSUME, 0) == 0);
	CHECK(ctl(GET_ID, AUTH_KEY, 0) == -ENOKEY);
	CHECK(ctl(GET_ID, REQUESTOR_KEYRING, 0) == -ENOKEY);
}

} // namespace

int main(int, char **, char **)
{
	user_keys();
	CHECK(check::child_status(as_ordinary_user) == 0);
	keyrings();
	large_keyring();
	fixed_answers();
	CHECK(check::child_status(fresh_thread_keyring) == 0);
	proc_keys();
	keyring_edits();
	CHECK(check::child_status(session_keyrings) == 0);
	CHECK(check::child_status(session_to_parent) == 0);
	key_requests();
	return check::finish("keys");
}
