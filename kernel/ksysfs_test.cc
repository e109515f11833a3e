/* /sys/kernel attributes: what each file shows, and that none can be written. */
#include <norva/kobject.h>
#include <norva/ksysfs.h>

#include <asm/host_tables.h>

#include "../lib/sysfs_ready.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Calls the attribute routines straight from their table, without going through sysfs; show()
// finds one by name and returns its text, or "missing" when the name is unknown. Registration is
// tried once, and the notes file is read over bytes supplied by the test.
std::string show(const char *name)
{
	for (const kernel_attribute &a : kernel_attrs)
		if (std::string(a.name) == name) {
			char buf[4096];
			ssize_t n = a.show(buf);
			return std::string(buf, size_t(n));
		}
	return "missing";
}

TEST(KernelAttributes, Texts)
{
	EXPECT_EQ(show("cpu_byteorder"), "big\n");
	EXPECT_EQ(show("address_bits"), "32\n");
	EXPECT_EQ(show("fscaps"), "1\n");
	EXPECT_EQ(show("warn_count"), "0\n");
	EXPECT_EQ(show("oops_count"), "0\n");
	std::string v = show("vmcoreinfo");
	// The leading space makes this match the whole number; the address before it is left
	// unchecked.
	EXPECT_EQ(v.substr(v.size() - 6), " 1024\n") << v;
	for (const kernel_attribute &a : kernel_attrs)
		EXPECT_EQ(a.mode, 0444) << a.name;
	// Comes before kernel_kobject_init, which creates its files in sysfs.
	sysfs_ready();
	EXPECT_EQ(kernel_kobject_init(), 0);
}

/* The sequence number shown is the one every object event takes. */
TEST(KernelAttributes, EventSequenceNumberGrowsWithEachEvent)
{
	kset *set = kset_create_and_add("seqnum-test", nullptr, nullptr);
	ASSERT_NE(set, nullptr);
	kobject *k = kobject_create_and_add("member", &set->kobj);
	ASSERT_NE(k, nullptr);
	k->set = set;
	// Only differences are compared, because earlier events may already have raised the number.
	unsigned long long before = std::stoull(show("uevent_seqnum"));
	EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), 0);
	EXPECT_EQ(show("uevent_seqnum"), std::to_string(before + 1) + "\n");
	EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), 0);
	EXPECT_EQ(show("uevent_seqnum"), std::to_string(before + 2) + "\n");
	// The set was assigned directly, which takes no reference, so the pointer is cleared by hand
	// before the object and then the set go away.
	k->set = nullptr;
	kobject_del(k);
	kobject_put(k);
	kset_unregister(set);
}

TEST(KernelAttributes, NotesFileReadsTheNoteSection)
{
	// Each byte equals its offset, so a read from the wrong position shows in the data.
	std::string notes(84, '\0');
	for (size_t i = 0; i < notes.size(); i++)
		notes[i] = char(i);
	kernel_notes_set(notes.data(), notes.size());
	EXPECT_STREQ(kernel_notes_attr.name, "notes");
	EXPECT_EQ(kernel_notes_attr.mode, 0444);
	EXPECT_EQ(kernel_notes_attr.size(), 84u);
	char buf[4096];
	EXPECT_EQ(kernel_notes_attr.read(buf, 0, sizeof(buf)), 84);
	EXPECT_EQ(std::string(buf, 84), notes);
	EXPECT_EQ(kernel_notes_attr.read(buf, 80, sizeof(buf)), 4);
	EXPECT_EQ(buf[0], char(80));
	EXPECT_EQ(kernel_notes_attr.read(buf, 84, sizeof(buf)), 0) << "nothing past the end";
	// Leaves the bounds empty rather than on this test's local string.
	kernel_notes_set(nullptr, 0);
}

} // namespace
