/*
 * Named objects and sets over the least form of the settings directories,
 * and their event messages, recorded byte for byte from the observation
 * hook.
 */
#include "test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/uevent_hooks.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/nsproxy.h>
#include <norva/slab.h>
#include <norva/sysfs.h>

#include "printk_capture.h"
#include "sysfs_ready.h"

namespace
{

// Complete messages, with the zero bytes between their texts.
std::vector<std::string> sent;
std::vector<std::string> journal; /* events and releases, in order */

void record(const char *msg, size_t len)
{
	// The explicit length keeps the embedded zeros. The journal line below stops at the first one
	// and so records just the head, such as "add@/a/b".
	sent.emplace_back(msg, len);
	journal.push_back("event " + std::string(msg));
}

struct item {
	kobject kobj;
	int id;
};

void item_release(kobject *kobj)
{
	// The name is still readable here because kobject_put frees it after the release callback.
	journal.push_back("release " + std::string(kobj->name));
	kfree(record_of(kobj, item, kobj));
}

const ktype item_type = {
    .release = item_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .ns_tag = nullptr,
    .owner_ids = nullptr,
};

item *item_new()
{
	// Zeroed memory is required: kobject_init looks at the old state to detect a second init. The
	// caller owns the single reference.
	item *it = static_cast<item *>(kzalloc(sizeof(item), GFP_KERNEL));
	kobject_init(&it->kobj, &item_type);
	return it;
}

/* The text-by-text form of a message: its zero-separated parts. */
std::vector<std::string> parts(const std::string &msg)
{
	std::vector<std::string> v;
	size_t start = 0;
	for (size_t i = 0; i < msg.size(); i++) {
		if (msg[i] == '\0') {
			v.push_back(msg.substr(start, i - start));
			start = i + 1;
		}
	}
	// After the last text `start` is one past its zero byte, which equals the message size only if
	// nothing follows it.
	EXPECT_EQ(start, msg.size()) << "every text ends in a zero byte";
	return v;
}

unsigned long long seqnum_of(const std::string &msg)
{
	for (const std::string &p : parts(msg))
		if (p.rfind("SEQNUM=", 0) == 0)
			return std::stoull(p.substr(7));
	ADD_FAILURE() << "no SEQNUM";
	return 0;
}

class Kobject : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sysfs_ready();
		sent.clear();
		journal.clear();
		host_uevent_recorder_set(record);
		// The set belongs to no set itself, and its own creation must leave no recorded message:
		// some tests count messages without clearing first.
		set = kset_create_and_add("a", nullptr, nullptr);
		ASSERT_NE(set, nullptr);
	}
	void TearDown() override
	{
		kset_unregister(set);
		host_uevent_recorder_set(nullptr);
		// An object still held at the end of a test keeps its directory and fails here, so each
		// test must put what it adds.
		EXPECT_TRUE(RB_EMPTY_ROOT(&sysfs_root_node()->dir.child_tree))
		    << "every directory removed";
	}
	/* A member of the set, added under `parent` (none: the set). */
	item *member(const char *name, kobject *parent = nullptr)
	{
		// The caller gets the item's only reference, and putting it removes the item from the tree
		// and the set.
		item *it = item_new();
		it->kobj.set = set;
		EXPECT_EQ(kobject_add(&it->kobj, parent, "%s", name), 0);
		return it;
	}
	kset *set = nullptr;
};

TEST_F(Kobject, NamesWithSlashesAreStoredWithBangs)
{
	item *it = member("x/y/z");
	EXPECT_STREQ(it->kobj.name, "x!y!z");
	EXPECT_TRUE(sysfs_has_child(set->kobj.dir, "x!y!z", nullptr));
	kobject_put(&it->kobj);
}

TEST_F(Kobject, AnEmptyNameIsRefusedAndCreatesNothing)
{
	printk_capture cap;
	item *it = item_new();
	it->kobj.set = set;
	// An empty name passes the formatting step and is refused by kobject_add_internal before any
	// reference is taken, hence the set's count of 1 below.
	EXPECT_EQ(kobject_add(&it->kobj, nullptr, "%s", ""), -EINVAL);
	EXPECT_TRUE(cap.contains("attempted to be registered with empty name!")) << cap.text();
	EXPECT_TRUE(list_empty(&set->members));
	EXPECT_TRUE(RB_EMPTY_ROOT(&set->kobj.dir->dir.child_tree));
	EXPECT_EQ(it->kobj.dir, nullptr);
	EXPECT_EQ(refcount_read(&set->kobj.count), 1u);
	kobject_put(&it->kobj);
}

TEST_F(Kobject, ASetWithoutParentBecomesTheParent)
{
	item *it = member("b");
	EXPECT_EQ(it->kobj.parent, &set->kobj);
	// The third reference is the creator's own.
	EXPECT_EQ(refcount_read(&set->kobj.count), 3u) << "one as parent, one for membership";
	EXPECT_EQ(set->members.next, &it->kobj.entry);
	char *path = kobject_build_path(&it->kobj, GFP_KERNEL);
	EXPECT_STREQ(path, "/a/b");
	kfree(path);
	EXPECT_EQ(it->kobj.dir->parent, set->kobj.dir);
	// The last put unlinks the item, which drops the membership reference, and then the loop in
	// kobject_put drops the parent reference.
	kobject_put(&it->kobj);
	EXPECT_EQ(refcount_read(&set->kobj.count), 1u) << "both given back on release";
}

TEST_F(Kobject, ADuplicateNameLeavesTheObjectOutside)
{
	item *first = member("b");
	printk_capture cap;
	item *second = item_new();
	second->kobj.set = set;
	// Joining the set comes before making the directory, so this failure has to undo the join.
	EXPECT_EQ(kobject_add(&second->kobj, nullptr, "b"), -EEXIST);
	EXPECT_TRUE(cap.contains("kobject: kobject_add_internal failed for b with -EEXIST, don't "
				 "try to register things with the same name in the same "
				 "directory.\n"))
	    << cap.text();
	EXPECT_EQ(second->kobj.parent, nullptr);
	EXPECT_TRUE(list_empty(&second->kobj.entry));
	// Both ends of the list lead to the first item, so it is the sole member left.
	EXPECT_EQ(set->members.next, &first->kobj.entry);
	EXPECT_EQ(set->members.prev, &first->kobj.entry);
	// One of the creator and two of the first item; the failed add gave back both of its own.
	EXPECT_EQ(refcount_read(&set->kobj.count), 3u);
	kobject_put(&second->kobj);
	kobject_put(&first->kobj);
}

TEST_F(Kobject, TheLastPutSendsRemoveBeforeTheRelease)
{
	item *it = member("b");
	// Marks the item as announced, without which its release would send no "remove".
	EXPECT_EQ(kobject_uevent(&it->kobj, KOBJ_ADD), 0);
	journal.clear();
	kobject_put(&it->kobj);
	ASSERT_EQ(journal.size(), 2u);
	// The full path shows that the event goes out while the item is still linked to its parent.
	EXPECT_EQ(journal[0], "event remove@/a/b");
	EXPECT_EQ(journal[1], "release b");

	/* Without an "add" event, no "remove" either. */
	it = member("c");
	journal.clear();
	kobject_put(&it->kobj);
	EXPECT_EQ(journal, std::vector<std::string>{"release c"});
}

TEST_F(Kobject, LookupSkipsAMemberBeingReleased)
{
	item *dying = member("b");
	item *other = member("c");
	/* A second member of the same name under another parent. */
	item *later = member("b", &other->kobj);
	// A count of zero imitates a member whose last reference has gone but which is still on the
	// list. The lookup stops at it, so the later "b" is not returned in its place.
	refcount_set(&dying->kobj.count, 0);
	EXPECT_EQ(kset_lookup_name(set, "b"), nullptr);
	// Restores the count, so that the item can be looked up and then released in the normal way.
	refcount_set(&dying->kobj.count, 1);
	kobject *found = kset_lookup_name(set, "b");
	EXPECT_EQ(found, &dying->kobj);
	EXPECT_EQ(refcount_read(&dying->kobj.count), 2u);
	kobject_put(found);
	EXPECT_EQ(kset_lookup_name(set, "none"), nullptr);
	kobject_put(&later->kobj);
	kobject_put(&other->kobj);
	kobject_put(&dying->kobj);
}

TEST_F(Kobject, RenameAndReparentSendMove)
{
	item *lone = item_new();
	// Named but never added, so it has no parent and the rename is refused before anything
	// changes.
	ASSERT_EQ(kobject_set_name(&lone->kobj, "lone"), 0);
	EXPECT_EQ(kobject_rename(&lone->kobj, "other"), -EINVAL) << "no parent";
	EXPECT_STREQ(lone->kobj.name, "lone");
	kobject_put(&lone->kobj);

	item *it = member("b");
	item *dir = member("d");
	// Starts the count afresh, so the check below sees the rename's message alone.
	sent.clear();
	EXPECT_EQ(kobject_rename(&it->kobj, "e"), 0);
	EXPECT_STREQ(it->kobj.name, "e");
	EXPECT_TRUE(sysfs_has_child(set->kobj.dir, "e", nullptr));
	EXPECT_FALSE(sysfs_has_child(set->kobj.dir, "b", nullptr));
	ASSERT_EQ(sent.size(), 1u);
	std::vector<std::string> p = parts(sent[0]);
	// The first four texts are the head, ACTION, DEVPATH and SUBSYSTEM; a caller's own variable
	// follows at index 4.
	ASSERT_GE(p.size(), 5u);
	EXPECT_EQ(p[0], "move@/a/e");
	EXPECT_EQ(p[4], "DEVPATH_OLD=/a/b");

	// The name belongs to a sibling. The directory rename fails first, so the object's name is
	// never swapped.
	EXPECT_EQ(kobject_rename(&it->kobj, "d"), -EEXIST);
	EXPECT_STREQ(it->kobj.name, "e");

	sent.clear();
	EXPECT_EQ(kobject_reparent(&it->kobj, &dir->kobj), 0);
	EXPECT_EQ(it->kobj.parent, &dir->kobj);
	EXPECT_EQ(it->kobj.dir->parent, dir->kobj.dir);
	// The creator's reference and the one held by the new child.
	EXPECT_EQ(refcount_read(&dir->kobj.count), 2u);
	ASSERT_EQ(sent.size(), 1u);
	p = parts(sent[0]);
	EXPECT_EQ(p[0], "move@/a/d/e");
	EXPECT_EQ(p[4], "DEVPATH_OLD=/a/e");

	/* Back to the set's object when no parent is given. */
	EXPECT_EQ(kobject_reparent(&it->kobj, nullptr), 0);
	EXPECT_EQ(it->kobj.parent, &set->kobj);
	// The move gave back the reference the child held on its old parent.
	EXPECT_EQ(refcount_read(&dir->kobj.count), 1u);
	kobject_put(&it->kobj);
	kobject_put(&dir->kobj);
}

TEST_F(Kobject, InitTwiceWarnsAndResetsTheCount)
{
	item *it = item_new();
	// Two gets bring the count to 3; the second init sets it back to 1, so the one put at the end
	// releases the item.
	kobject_get(&it->kobj);
	kobject_get(&it->kobj);
	printk_capture cap;
	kobject_init(&it->kobj, &item_type);
	EXPECT_TRUE(cap.contains("tried to init an initialized object, something is seriously "
				 "wrong."))
	    << cap.text();
	EXPECT_EQ(refcount_read(&it->kobj.count), 1u);
	// The release callback builds a string from the name, so the item must have one before its
	// last put.
	ASSERT_EQ(kobject_set_name(&it->kobj, "x"), 0);
	kobject_put(&it->kobj);
}

TEST_F(Kobject, OnePutReleasesALongChainOfParents)
{
	// Deep enough that a release calling itself once for each parent would need thousands of
	// nested stack frames.
	constexpr int depth = 10000;
	std::vector<item *> chain;
	kobject *parent = nullptr;
	for (int i = 0; i < depth; i++) {
		item *it = item_new();
		ASSERT_EQ(kobject_add(&it->kobj, parent, "n%d", i), 0);
		if (parent)
			kobject_put(parent); /* the child's reference keeps it */
		// From here the loop holds just the newest item; the older ones live through their
		// children.
		parent = &it->kobj;
		chain.push_back(it);
	}
	journal.clear();
	// Drops the one outside reference. The journal must then run from the deepest child up to the
	// first item.
	kobject_put(parent);
	ASSERT_EQ(journal.size(), size_t(depth));
	EXPECT_EQ(journal.front(), "release n9999");
	EXPECT_EQ(journal.back(), "release n0");
}

TEST_F(Kobject, PlainObjectsAndAttributeDispatch)
{
	kobject *k = kobject_create_and_add("plain", &set->kobj);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(k->type, &kobject_plain_type);
	printk_capture cap;
	// The directory already exists, so the add fails with EEXIST, number 17, and the new object is
	// put again.
	EXPECT_EQ(kobject_create_and_add("plain", &set->kobj), nullptr);
	EXPECT_TRUE(cap.contains("kobject: kobject_create_and_add: kobject_add error: -17"))
	    << cap.text();

	kobject_attribute none = {
	    .attr = {.name = "none", .mode = 0444}, .show = nullptr, .store = nullptr};
	char buf[8];
	// An attribute without callbacks is a legal entry: reading or writing it gives -EIO rather
	// than a call through null.
	EXPECT_EQ(kobj_sysfs_ops.show(k, &none.attr, buf), -EIO);
	EXPECT_EQ(kobj_sysfs_ops.store(k, &none.attr, "1", 1), -EIO);
	kobject_put(k);
}

/* Events of members of the set "a". */
class Uevent : public Kobject
{
};

TEST_F(Uevent, TheExactMessage)
{
	item *it = member("b");
	ASSERT_EQ(kobject_uevent(&it->kobj, KOBJ_ADD), 0);
	ASSERT_EQ(sent.size(), 1u);
	unsigned long long seq = seqnum_of(sent[0]);
	// The length is given because the text contains zero bytes: 9 + 11 + 13 + 12 = 45, each part
	// counted with its ending zero.
	std::string want = std::string("add@/a/b\0ACTION=add\0DEVPATH=/a/b\0SUBSYSTEM=a\0", 45) +
			   "SEQNUM=" + std::to_string(seq) + std::string(1, '\0');
	EXPECT_EQ(sent[0], want);
	EXPECT_TRUE(it->kobj.state & KOBJ_ADD_SENT);
	ASSERT_EQ(kobject_uevent(&it->kobj, KOBJ_CHANGE), 0);
	// Numbers are handed out one by one, so two events in a row differ by exactly 1.
	EXPECT_EQ(seqnum_of(sent[1]), seq + 1);
	kobject_put(&it->kobj);
}

int filter_out(const kobject *)
{
	// Zero tells the sender to drop the event.
	return 0;
}

TEST_F(Uevent, AFilteredEventUsesNoSequenceNumber)
{
	static const kset_uevent_operations filtering = {
	    .filter = filter_out, .name = nullptr, .uevent = nullptr};
	kset *quiet = kset_create_and_add("q", &filtering, nullptr);
	item *loud = member("b");
	item *hushed = item_new();
	hushed->kobj.set = quiet;
	ASSERT_EQ(kobject_add(&hushed->kobj, nullptr, "h"), 0);

	ASSERT_EQ(kobject_uevent(&loud->kobj, KOBJ_CHANGE), 0);
	// A dropped event counts as success for the caller.
	EXPECT_EQ(kobject_uevent(&hushed->kobj, KOBJ_CHANGE), 0);
	ASSERT_EQ(kobject_uevent(&loud->kobj, KOBJ_CHANGE), 0);
	ASSERT_EQ(sent.size(), 2u);
	// The two recorded messages are neighbours in number although a dropped event came between
	// them.
	EXPECT_EQ(seqnum_of(sent[1]), seqnum_of(sent[0]) + 1);

	kobject_put(&hushed->kobj);
	kset_unregister(quiet);
	kobject_put(&loud->kobj);
}

TEST_F(Uevent, RemoveWithoutASetFailsButIsMarked)
{
	item *it = item_new();
	ASSERT_EQ(kobject_add(&it->kobj, nullptr, "alone"), 0);
	EXPECT_EQ(kobject_uevent(&it->kobj, KOBJ_REMOVE), -EINVAL);
	// The mark is set even though sending failed, so the unlink will not try to send another
	// "remove".
	EXPECT_TRUE(it->kobj.state & KOBJ_REMOVE_SENT);
	EXPECT_TRUE(sent.empty());
	kobject_put(&it->kobj);
}

TEST_F(Uevent, TheEnvironmentsLimits)
{
	// Must start zeroed, since add_uevent_var continues from the counters stored in the block.
	uevent_environment *env =
	    static_cast<uevent_environment *>(kzalloc(sizeof(*env), GFP_KERNEL));
	// Fills each pointer slot; the last is index 63, checked below as "K63=63".
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=%d", i, i), 0);
	{
		printk_capture cap;
		EXPECT_EQ(add_uevent_var(env, "ONE=MORE"), -ENOMEM);
		EXPECT_TRUE(cap.contains("add_uevent_var: too many keys")) << cap.text();
	}
	EXPECT_STREQ(env->envp[63], "K63=63");

	/* The buffer: a text whose zero byte lands on the last byte fits, one more does not. */
	memset(env, 0, sizeof(*env));
	ASSERT_EQ(add_uevent_var(env, "%s", std::string(1000, 'x').c_str()), 0);
	// The first text took 1000 bytes and its zero, 1001 in total, which leaves 1047 of 2048.
	int room = UEVENT_BUFFER_SIZE - env->buflen; /* 1047 */
	{
		printk_capture cap;
		// 1047 characters and a zero need 1048 bytes, one too many.
		EXPECT_EQ(add_uevent_var(env, "%s", std::string(size_t(room), 'y').c_str()),
			  -ENOMEM);
		EXPECT_TRUE(cap.contains("add_uevent_var: buffer size too small")) << cap.text();
		// A refused text leaves both counters as they were, so the environment can still be used.
		EXPECT_EQ(env->buflen, 1001);
		EXPECT_EQ(env->envp_idx, 1);
	}
	// 1046 characters and the zero fill the remaining 1047 bytes exactly.
	ASSERT_EQ(add_uevent_var(env, "%s", std::string(size_t(room - 1), 'y').c_str()), 0);
	EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
	kfree(env);
}

int add_modalias(const kobject *, uevent_environment *env)
{
	// Puts two MODALIAS texts between other variables, so the test can see that both are removed
	// and the rest close up in order.
	int err = add_uevent_var(env, "BEFORE=1");
	if (!err)
		err = add_uevent_var(env, "MODALIAS=of:Nthing");
	if (!err)
		err = add_uevent_var(env, "AFTER=2");
	if (!err)
		err = add_uevent_var(env, "MODALIAS=second");
	if (!err)
		err = add_uevent_var(env, "LAST=3");
	return err;
}

TEST_F(Uevent, UnbindStripsModalias)
{
	static const kset_uevent_operations ops = {
	    .filter = nullptr, .name = nullptr, .uevent = add_modalias};
	kset *bus = kset_create_and_add("bus", &ops, nullptr);
	item *it = item_new();
	it->kobj.set = bus;
	ASSERT_EQ(kobject_add(&it->kobj, nullptr, "dev"), 0);

	ASSERT_EQ(kobject_uevent(&it->kobj, KOBJ_BIND), 0);
	ASSERT_EQ(kobject_uevent(&it->kobj, KOBJ_UNBIND), 0);
	ASSERT_EQ(sent.size(), 2u);
	std::vector<std::string> bind = parts(sent[0]), unbind = parts(sent[1]);
	// Index 4 is "BEFORE=1", straight after the four fixed texts; a bind event keeps its MODALIAS.
	EXPECT_EQ(bind[5], "MODALIAS=of:Nthing");
	std::vector<std::string> want = {"unbind@/bus/dev", "ACTION=unbind", "DEVPATH=/bus/dev",
					 "SUBSYSTEM=bus",   "BEFORE=1",      "AFTER=2",
					 "LAST=3"};
	unbind.pop_back(); /* SEQNUM */
	EXPECT_EQ(unbind, want);

	kobject_put(&it->kobj);
	kset_unregister(bus);
}

TEST_F(Uevent, SyntheticEvents)
{
	item *it = member("b");
	const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
	// Each case gives the written text, the expected result, and either the extra variables or the
	// reason that is logged. One ending newline or zero byte is accepted. After the action comes
	// an optional identifier, then key=value pairs with letters and digits, one space apart. A
	// double space therefore yields an empty pair, and "g" is no hexadecimal digit.
	struct {
		std::string text;
		int err;
		std::vector<std::string> extra; /* the texts after SUBSYSTEM, before SEQNUM */
		const char *reason;
	} cases[] = {
	    {"add\n", 0, {"SYNTH_UUID=0"}, nullptr},
	    {std::string("change\0", 7), 0, {"SYNTH_UUID=0"}, nullptr},
	    {"add ", -EINVAL, {}, "incorrect uevent action arguments"},
	    {"added", -EINVAL, {}, "unknown uevent action string"},
	    {"", -EINVAL, {}, "failed to send uevent"},
	    {"\n", -EINVAL, {}, "failed to send uevent"},
	    {"add " + uuid, 0, {"SYNTH_UUID=" + uuid}, nullptr},
	    {"change " + uuid + " k1=v1 K2=2\n",
	     0,
	     {"SYNTH_UUID=" + uuid, "SYNTH_ARG_k1=v1", "SYNTH_ARG_K2=2"},
	     nullptr},
	    {"add " + uuid + " a-b=1", -EINVAL, {}, "incorrect uevent action arguments"},
	    {"add " + uuid + " a=", -EINVAL, {}, "incorrect uevent action arguments"},
	    {"add " + uuid + " =1", -EINVAL, {}, "incorrect uevent action arguments"},
	    {"add " + uuid + "  a=1", -EINVAL, {}, "incorrect uevent action arguments"},
	    {"add 01234567-89ab-cdef-0123-456789abcdeg",
	     -EINVAL,
	     {},
	     "incorrect uevent action arguments"},
	};
	for (const auto &c : cases) {
		sent.clear();
		printk_capture cap;
		// The length is passed separately, so an ending zero byte in the text counts as part of
		// the input.
		EXPECT_EQ(kobject_synth_uevent(&it->kobj, c.text.data(), c.text.size()), c.err)
		    << c.text;
		// A refused text must send nothing and must name the object's path in the log.
		if (c.err) {
			EXPECT_TRUE(sent.empty()) << c.text;
			EXPECT_TRUE(cap.contains(std::string("synth uevent: /a/b: ") + c.reason))
			    << c.text << ": " << cap.text();
			continue;
		}
		ASSERT_EQ(sent.size(), 1u) << c.text;
		std::vector<std::string> p = parts(sent[0]);
		// Cuts off the four fixed texts in front and SEQNUM at the end, leaving what the written
		// text added.
		std::vector<std::string> extra(p.begin() + 4, p.end() - 1);
		EXPECT_EQ(extra, c.extra) << c.text;
	}
	kobject_put(&it->kobj);
}

} // namespace

namespace
{

bool refuse_mount()
{
	// Differs from the default answer, so the test can tell whether the registered callback was
	// asked.
	return false;
}

namespace_common tag_token = {.unique_id = 77};
const void *tag_of(const kobject *)
{
	// The address serves as the tag, so the token must outlive the directories marked with it.
	return &tag_token;
}

// The registry keeps the pointer, so the operations need static storage. Callbacks this test does
// not reach are left null.
const kobject_namespace_type_ops net_ns_ops = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = refuse_mount,
    .grab_current_ns = nullptr,
    .netlink_ns = nullptr,
    .initial_ns = nullptr,
    .drop_ns = nullptr,
};

const kobject_namespace_type_ops *net_children(const kobject *)
{
	return &net_ns_ops;
}

TEST(KobjectNamespaces, RegistryAndTaggedDirectories)
{
	sysfs_ready();
	const kobject_namespace_type_ops none_ops = {.type = KOBJ_NS_TYPE_NONE,
						     .current_may_mount = nullptr,
						     .grab_current_ns = nullptr,
						     .netlink_ns = nullptr,
						     .initial_ns = nullptr,
						     .drop_ns = nullptr};
	// Has to come before the registration below, which stays in force once made.
	EXPECT_TRUE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET)) << "nothing registered";
	EXPECT_EQ(kobj_ns_register_type(&none_ops), -EINVAL);
	EXPECT_FALSE(kobj_ns_type_present(KOBJ_NS_TYPE_NET));
	ASSERT_EQ(kobj_ns_register_type(&net_ns_ops), 0);
	EXPECT_EQ(kobj_ns_register_type(&net_ns_ops), -EBUSY);
	EXPECT_TRUE(kobj_ns_type_present(KOBJ_NS_TYPE_NET));
	EXPECT_FALSE(kobj_ns_type_present(KOBJ_NS_TYPE_NONE));
	EXPECT_FALSE(kobj_ns_may_mount(KOBJ_NS_TYPE_NET));

	/* A directory whose children are tagged: two children of one name, one per tag. */
	static const ktype tagged_parent = {.release = kobject_plain_type.release,
					    .sysfs_ops = &kobj_sysfs_ops,
					    .default_groups = nullptr,
					    .child_ns_type = net_children,
					    .ns_tag = nullptr,
					    .owner_ids = nullptr};
	static const ktype tagged_child = {.release = kobject_plain_type.release,
					   .sysfs_ops = &kobj_sysfs_ops,
					   .default_groups = nullptr,
					   .child_ns_type = nullptr,
					   .ns_tag = tag_of,
					   .owner_ids = nullptr};
	// Zeroed for kobject_init, and allocated because the plain release frees it.
	kobject *parent = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
	// The parent's type has child_ns_type, so create_dir marks its directory as tagged; that
	// requires the registration above.
	ASSERT_EQ(kobject_init_and_add(parent, &tagged_parent, nullptr, "net"), 0);
	EXPECT_TRUE(parent->dir->flags & KERNFS_NS);
	kobject *child = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
	ASSERT_EQ(kobject_init_and_add(child, &tagged_child, parent, "lo"), 0);
	// The parent's type asks for tags and the child's type supplies one; with either missing the
	// result would be null.
	EXPECT_EQ(kobject_ns_tag(child), &tag_token);
	EXPECT_TRUE(sysfs_has_child(parent->dir, "lo", &tag_token));
	/* A lookup without a tag in a tagged directory warns and finds nothing. */
	EXPECT_FALSE(sysfs_has_child(parent->dir, "lo", nullptr));
	// The plain type has no ns_tag, so its tag is null and the tagged directory does not take it.
	EXPECT_EQ(kobject_create_and_add("lo", parent), nullptr) << "an untagged entry is refused";
	kobject_put(child);
	kobject_put(parent);
	EXPECT_TRUE(RB_EMPTY_ROOT(&sysfs_root_node()->dir.child_tree));
}

} // namespace
