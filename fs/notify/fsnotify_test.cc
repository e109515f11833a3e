/*
 * Change notification over the fake file system: the dispatch to parent
 * and inode marks, the rename rule, the queue's overflow event, mark
 * set-up and teardown, the descriptor-information texts and the bytes of
 * a signal descriptor's record.
 */
#include "../fake_fs.h"

#include <string>
#include <vector>

#include <norva/eventfd.h>
#include <norva/file.h>
#include <norva/fsnotify.h>
#include <norva/inotify.h>
#include <norva/seq_file.h>
#include <norva/signalfd.h>
#include <norva/slab.h>
#include <norva/timerfd.h>
#include <norva/workqueue.h>

#include "fsnotify_internal.h"

namespace
{

// One handler call as record_event saw it. The name is copied because the original need not
// outlive the call.
struct seen_event {
	fsnotify_mark *mark;
	u32 mask;
	inode *dir;
	std::string name;
	u32 cookie;
};

// Filled by the listener callbacks, which have no access to the fixture, and emptied in SetUp for
// each test.
std::vector<seen_event> seen;
std::vector<std::string> order;
/* Set: the next mark-freeing call tries to add this mark to this inode. */
fsnotify_mark *add_while_freeing;
inode *add_target;
int add_while_freeing_result;

int record_event(fsnotify_mark *m, u32 mask, inode *, inode *dir, const hashed_name *name,
		 u32 cookie)
{
	seen.push_back({m, mask, dir, name ? std::string(name->name, name->len) : "", cookie});
	order.push_back("event");
	return 0;
}

void record_freeing(fsnotify_mark *m, fsnotify_listener *)
{
	order.push_back("freeing");
	if (add_while_freeing) {
		fsnotify_mark *late = add_while_freeing;
		// Cleared before the attempt, so that only one callback tries the add.
		add_while_freeing = nullptr;
		add_while_freeing_result = fsnotify_add_mark(late, add_target, FSN_OBJ_INODE, 0);
	}
}

// The event must stay the first member, because the tests cast between the two pointer types.
struct queued_test_event {
	fsnotify_event e;
	int id;
};

void free_test_event(fsnotify_listener *, fsnotify_event *e)
{
	delete reinterpret_cast<queued_test_event *>(e);
}

void free_test_mark(fsnotify_mark *m)
{
	delete m;
}

// handle_event is left null, so send_to_listener takes the per-inode path and its rules for
// parents and renames are what gets tested.
const fsnotify_listener_ops test_ops = {
    .handle_event = nullptr,
    .handle_inode_event = record_event,
    .free_private = nullptr,
    .mark_freeing = record_freeing,
    .free_event = free_test_event,
    .free_mark = free_test_mark,
};

struct Fsnotify : ::testing::Test {
	fake_fs fs;
	fsnotify_listener *l = nullptr;

	static void SetUpTestSuite()
	{
		// Done once for the whole suite: listeners and connectors need the caches and work queues
		// to exist.
		kmem_cache_init();
		workqueue_start_early();
		fsnotify_init();
	}
	void SetUp() override
	{
		fs.init();
		seen.clear();
		order.clear();
		l = fsnotify_listener_create(&test_ops, 0);
		ASSERT_FALSE(is_error_ptr(l));
	}
	void TearDown() override
	{
		// Stopped first, so that nothing new is queued while marks and events are cleared; the
		// listener's reference is given up only after that.
		fsnotify_listener_stop(l);
		fsnotify_clear_marks(l, -1);
		reap();
		fsnotify_flush_queue(l);
		fsnotify_listener_put(l);
		// The super block's marks go before the fake file system is destroyed, while its inodes
		// still exist.
		fsnotify_super_teardown(&fs.sb);
		reap();
		fs.destroy();
		fsnotify_super_free(&fs.sb);
	}
	static void reap()
	{
		// Runs the reapers' work directly instead of waiting for the work queue, so tests can
		// check reference counts right afterwards.
		fsnotify_reap_marks();
		fsnotify_reap_connectors();
	}
	fsnotify_mark *mark_on(inode *i, u32 mask, fsnotify_listener *owner = nullptr)
	{
		// The caller keeps the reference from fsnotify_mark_setup and has to return it, through
		// drop or fsnotify_put_mark.
		auto *m = new fsnotify_mark;
		fsnotify_mark_setup(m, owner ? owner : l);
		m->mask = mask;
		EXPECT_EQ(fsnotify_add_mark(m, i, FSN_OBJ_INODE, 0), 0);
		return m;
	}
	void drop(fsnotify_mark *m)
	{
		// Destroying detaches the mark, while the put returns the test's own reference; m may be
		// gone afterwards.
		fsnotify_destroy_mark(m, m->listener);
		fsnotify_put_mark(m);
	}
	/* A positive child of parent named name. */
	dentry *file_in(dentry *parent, const char *name, u64 ino, unsigned mode = MODE_REG | 0644)
	{
		dentry *d = fs.child(parent, name);
		d_add(d, fs.inode_of(ino, mode));
		return d;
	}
};

TEST_F(Fsnotify, ParentAndInodeMarksOfOneListenerEachGetTheEvent)
{
	dentry *f = file_in(fs.sb.root, "f", 2);
	// The child exists before this mark is added, so adding it has to flag existing children and
	// not just later ones.
	fsnotify_mark *pm = mark_on(fs.root_inode, FSN_MODIFY | FSN_CHILD);
	fsnotify_mark *im = mark_on(d_inode(f), FSN_MODIFY);
	EXPECT_TRUE(f->d_flags & DF_PARENT_WATCHED) << "the existing child was flagged";
	ASSERT_EQ(__fsnotify_parent(f, FSN_MODIFY, f, FSN_DATA_DENTRY), 0);
	ASSERT_EQ(seen.size(), 2u);
	// The parent's mark is served first, with the child bit, the directory and the name.
	EXPECT_EQ(seen[0].mark, pm);
	EXPECT_EQ(seen[0].mask, FSN_MODIFY | FSN_CHILD);
	EXPECT_EQ(seen[0].dir, fs.root_inode);
	EXPECT_EQ(seen[0].name, "f");
	EXPECT_EQ(seen[1].mark, im);
	EXPECT_EQ(seen[1].mask, FSN_MODIFY);
	// FSN_MODIFY is not a directory-entry event, so the inode's own mark gets neither directory
	// nor name.
	EXPECT_EQ(seen[1].dir, nullptr);
	EXPECT_EQ(seen[1].name, "");
	drop(pm);
	drop(im);
	dput(f);
}

TEST_F(Fsnotify, RenameReachesOnlyTheOldDirectoryThatHoldsTheMovedEntry)
{
	dentry *a = file_in(fs.sb.root, "a", 2, MODE_DIR | 0755);
	dentry *b = file_in(fs.sb.root, "b", 3, MODE_DIR | 0755);
	dentry *moved = file_in(a, "m", 4);
	// Both directories are marked, so the silence in the second half comes from the rename rule
	// and not from a lack of interest.
	fsnotify_mark *ma = mark_on(d_inode(a), FSN_RENAME);
	fsnotify_mark *mb = mark_on(d_inode(b), FSN_RENAME);
	hashed_name old_name = moved->name;
	/* Within one directory: its marks hear of it. */
	ASSERT_EQ(fsnotify(FSN_RENAME, moved, FSN_DATA_DENTRY, d_inode(a), &old_name, nullptr, 0),
		  0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].mark, ma);
	/* Across directories (moved now under b): neither the old nor the new one. */
	seen.clear();
	dentry *moved_b = file_in(b, "n", 5);
	// The event names a as directory while the entry's parent is b. Both marks are in the report,
	// yet the mismatch drops the event for the listener.
	ASSERT_EQ(fsnotify(FSN_RENAME, moved_b, FSN_DATA_DENTRY, d_inode(a), &old_name, nullptr, 0),
		  0);
	EXPECT_TRUE(seen.empty());
	drop(ma);
	drop(mb);
	dput(moved_b);
	dput(moved);
	dput(a);
	dput(b);
}

TEST_F(Fsnotify, FullQueueTakesOneOverflowEventThenQueuesAgainWhenDrained)
{
	auto *over = new queued_test_event{{}, -1};
	INIT_LIST_HEAD(&over->e.link);
	l->overflow_event = &over->e;
	// Events 0, 1 and 2 fill the queue. Event 3 is refused and puts the overflow event in its
	// place; event 4 finds that one already queued.
	l->max_events = 3;
	std::vector<int> answers;
	for (int k = 0; k < 5; k++) {
		auto *e = new queued_test_event{{}, k};
		INIT_LIST_HEAD(&e->e.link);
		int r = fsnotify_insert_event(l, &e->e, nullptr, nullptr);
		answers.push_back(r);
		// A refused event still belongs to the caller; a queued one is freed through
		// free_test_event.
		if (r != FSN_QUEUED)
			delete e;
	}
	EXPECT_EQ(answers, (std::vector<int>{0, 0, 0, 2, 2}));
	// Three events and the overflow event, which is allowed past the limit.
	EXPECT_EQ(l->queue_len, 4u);
	std::vector<int> ids;
	while (fsnotify_event *e = fsnotify_remove_first_event(l)) {
		ids.push_back(reinterpret_cast<queued_test_event *>(e)->id);
		// The overflow event is handed in here too and must survive, since the test deletes it
		// itself at the end.
		fsnotify_destroy_event(l, e);
	}
	EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, -1}));
	auto *next = new queued_test_event{{}, 9};
	INIT_LIST_HEAD(&next->e.link);
	// Draining has made room, so the listener accepts events again.
	EXPECT_EQ(fsnotify_insert_event(l, &next->e, nullptr, nullptr), FSN_QUEUED);
	EXPECT_EQ(fsnotify_peek_first_event(l), &next->e);

	/* Shut down: nothing is queued, not even the overflow event. */
	fsnotify_flush_queue(l);
	fsnotify_listener_stop(l);
	auto *late = new queued_test_event{{}, 10};
	INIT_LIST_HEAD(&late->e.link);
	EXPECT_EQ(fsnotify_insert_event(l, &late->e, nullptr, nullptr), FSN_NOT_QUEUED);
	delete late;
	fsnotify_queue_overflow(l);
	EXPECT_EQ(l->queue_len, 0u);
	// TearDown still works on this listener, so the pointer has to go before the event is deleted.
	l->overflow_event = nullptr;
	delete over;
}

TEST_F(Fsnotify, SecondMarkOfAListenerIsRefusedUntilTheFirstIsDetached)
{
	inode *i = fs.inode_of(7, MODE_REG | 0644);
	// A baseline, so that the checks below do not depend on how many references the fake file
	// system holds.
	int refs = atomic_read(&i->refcount);
	fsnotify_mark *first = mark_on(i, FSN_ACCESS);
	EXPECT_EQ(atomic_read(&i->refcount), refs + 1) << "the connector holds the inode";
	EXPECT_EQ(i->notify_mask, FSN_ACCESS);
	auto *second = new fsnotify_mark;
	fsnotify_mark_setup(second, l);
	second->mask = FSN_MODIFY;
	// Refused because the same listener already has a mark here, although the masks differ.
	EXPECT_EQ(fsnotify_add_mark(second, i, FSN_OBJ_INODE, 0), -EEXIST);
	drop(first);
	// Detaching alone does not free the connector; the reapers do, so this must come before the
	// checks that follow.
	reap();
	EXPECT_EQ(i->notify_mask, 0u) << "the last mark clears the interest";
	EXPECT_EQ(i->notify_marks, nullptr);
	EXPECT_EQ(atomic_read(&i->refcount), refs) << "and lets the inode go";
	// The earlier refusal left the mark unattached and usable, so the same one can be added now.
	EXPECT_EQ(fsnotify_add_mark(second, i, FSN_OBJ_INODE, 0), 0);
	EXPECT_EQ(i->notify_mask, FSN_MODIFY);
	drop(second);
	reap();
	iput(i);
}

TEST_F(Fsnotify, AddRacingTheObjectsDestructionIsRefused)
{
	inode *i = fs.inode_of(8, MODE_REG | 0644);
	fsnotify_mark *m = mark_on(i, FSN_ACCESS);
	// A second listener rules out -EEXIST, so the refusal can only come from the object being torn
	// down.
	fsnotify_listener *other = fsnotify_listener_create(&test_ops, 0);
	auto *late = new fsnotify_mark;
	fsnotify_mark_setup(late, other);
	late->mask = FSN_ACCESS;
	add_while_freeing = late;
	add_target = i;
	// Calls record_freeing on the way, which tries to add late while the inode's marks are being
	// removed.
	fsnotify_inode_marks_destroy(i);
	EXPECT_EQ(add_while_freeing_result, -ENOENT);
	EXPECT_EQ(i->notify_marks, nullptr);
	fsnotify_put_mark(late);
	// Already detached by the destruction, so only the test's reference is left to return.
	fsnotify_put_mark(m);
	reap();
	fsnotify_listener_put(other);
	iput(i);
}

TEST_F(Fsnotify, TeardownTellsEveryWatchOfTheUnmountBeforeItsMarkGoes)
{
	inode *a = fs.inode_of(10, MODE_REG | 0644), *b = fs.inode_of(11, MODE_DIR | 0755);
	fsnotify_mark *ma = mark_on(a, FSN_UNMOUNTED);
	fsnotify_mark *mb = mark_on(b, FSN_UNMOUNTED);
	fsnotify_super_teardown(&fs.sb);
	// Each watch hears of the unmount before its own mark is freed; the pairs do not have to be
	// ordered among themselves.
	EXPECT_EQ(order, (std::vector<std::string>{"event", "freeing", "event", "freeing"}));
	ASSERT_EQ(seen.size(), 2u);
	for (const seen_event &e : seen)
		EXPECT_EQ(e.mask & FSN_UNMOUNTED, FSN_UNMOUNTED);
	// The inodes may be visited in either order, so the event for mb is looked up first. It alone
	// carries FSN_DIR, as b is a directory.
	EXPECT_EQ(seen[0].mark == mb ? seen[0].mask : seen[1].mask, FSN_UNMOUNTED | FSN_DIR);
	EXPECT_FALSE(fsnotify_sb_watched(&fs.sb));
	fsnotify_put_mark(ma);
	fsnotify_put_mark(mb);
	reap();
	iput(a);
	iput(b);
}

/* ---- the descriptor-information texts ---- */

struct text_buffer {
	char text[512] = {};
	seq_file m = {};
	text_buffer()
	{
		m.buf = text;
		m.size = sizeof(text);
	}
	// Takes the length from count, so the text need not end in a null byte.
	std::string str() const { return std::string(text, m.count); }
};

TEST(DescriptorInfo, EventCounter)
{
	const struct {
		u64 count;
		u32 flags;
		int id;
		const char *want;
	} cases[] = {
	    {3, 0, 0, "eventfd-count:                3\neventfd-id: 0\neventfd-semaphore: 0\n"},
	    {0xabcdef, 1, 7,
	     "eventfd-count:           abcdef\neventfd-id: 7\neventfd-semaphore: 1\n"},
	};
	// The count is printed in hexadecimal, padded to 16 places after one space, and flag 1 shows
	// up as the semaphore line.
	for (const auto &c : cases) {
		eventfd_counter ctx = {};
		init_waitqueue_head(&ctx.wqh);
		ctx.count = c.count;
		ctx.flags = c.flags;
		ctx.id = c.id;
		file f = {};
		f.private_data = &ctx;
		text_buffer t;
		eventfd_show_fdinfo(&t.m, &f);
		EXPECT_EQ(t.str(), c.want);
	}
}

TEST(DescriptorInfo, SignalMaskDigitsRunFromSignal64Down)
{
	const struct {
		std::vector<int> signals;
		const char *want;
	} cases[] = {
	    {{1}, "0000000000000001"},
	    {{2, 10}, "0000000000000202"},
	    {{33}, "0000000100000000"},
	    {{64, 61}, "9000000000000000"},
	};
	// Signal n is bit n - 1: signals 2 and 10 set 0x2 and 0x200, which gives 202, and 64 with 61
	// set bits 63 and 60, which gives a leading 9.
	for (const auto &c : cases) {
		signal_set wanted = {};
		for (int s : c.signals)
			signal_set_add(&wanted, s);
		text_buffer t;
		signalfd_render_mask(&t.m, &wanted);
		EXPECT_EQ(t.str(), c.want);
	}
}

TEST(DescriptorInfo, TimerLines)
{
	timerfd_state ctx = {};
	init_waitqueue_head(&ctx.wqh);
	ctx.clockid = 1;
	ctx.ticks = 12;
	ctx.settime_flags = 3;
	// In nanoseconds: 1500000000 is split into 1 second and 500000000 nanoseconds in the last
	// line.
	ctx.interval = 1500000000;
	file f = {};
	f.private_data = &ctx;
	text_buffer t;
	timerfd_show_fdinfo(&t.m, &f);
	EXPECT_EQ(t.str(), "clockid: 1\nticks: 12\nsettime flags: 03\nit_value: (0, 0)\n"
			   "it_interval: (1, 500000000)\n");
}

TEST(DescriptorInfo, InotifyMaskBits)
{
	const struct {
		u32 mask, flags;
		const char *want;
	} cases[] = {
	    {0x100 | 0x2000 | FSN_CHILD, 0,
	     "inotify wd:3 ino:1f sdev:800001 mask:100 ignored_mask:0 "},
	    {0x2, FSN_MARK_EXCL_UNLINK,
	     "inotify wd:3 ino:1f sdev:800001 mask:4000002 ignored_mask:0 "},
	    {0xfff, FSN_MARK_ONESHOT,
	     "inotify wd:3 ino:1f sdev:800001 mask:80000fff ignored_mask:0 "},
	};
	// The first row shows 0x2000 and FSN_CHILD being left out of the printed mask. The other two
	// show mark flags turned back into mask bits, 0x4000000 and 0x80000000.
	for (const auto &c : cases) {
		text_buffer t;
		inotify_render_watch(&t.m, 3, 0x1f, 0x800001, c.mask, c.flags);
		EXPECT_EQ(t.str(), c.want);
	}
}

/* ---- the signal descriptor's record: big-endian, 32-bit values widened with their sign ---- */

TEST(SignalRecord, FieldsOfTheLayoutLandAtTheirOffsetsSignExtended)
{
	// Puts the value together byte by byte, most significant first, so the check does not depend
	// on the byte order of the machine running the test.
	auto be_at = [](const u8 *b, int at, int width) {
		u64 v = 0;
		for (int i = 0; i < width; i++)
			v = v << 8 | b[at + i];
		return v;
	};
	signal_info child{};
	child.signo = SIGCHLD;
	child.code = 1;
	child.child.pid = 42;
	child.child.status = 7;
	// Negative, to show the widening: -2 must fill the 64-bit field as 0xfffffffffffffffe.
	child.child.utime = -2;
	child.child.stime = 5;
	signal_info fault{};
	fault.signo = SIGSEGV;
	fault.code = 1;
	// The top bit of the 32-bit address is set, so its upper half has to come out as all ones.
	fault.fault.addr = 0x80001000u;
	const struct {
		const signal_info *info;
		int at;
		bool wide;
		u64 want;
	} cases[] = {
	    {&child, 0, false, SIGCHLD},
	    {&child, 8, false, 1},
	    {&child, 12, false, 42},
	    {&child, 40, false, 7},
	    {&child, 56, true, 0xfffffffffffffffeull},
	    {&child, 64, true, 5},
	    {&child, 72, true, 0}, /* no fault address in a child record */
	    {&fault, 72, true, 0xffffffff80001000ull},
	    {&fault, 12, false, 0},
	};
	for (const auto &c : cases) {
		// Left uninitialized, so the rows that expect 0 also check that the fill clears fields
		// which do not apply to the signal.
		signalfd_record r;
		signalfd_fill_record(&r, c.info);
		const u8 *b = reinterpret_cast<const u8 *>(&r);
		EXPECT_EQ(be_at(b, c.at, c.wide ? 8 : 4), c.want)
		    << "signal " << c.info->signo << " offset " << c.at;
	}
}

} // namespace
