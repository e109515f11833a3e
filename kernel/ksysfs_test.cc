/* /sys/kernel attributes: what each file shows, and that none can be written. */
#include <norva/ksysfs.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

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
	uevent_seqnum = 41;
	EXPECT_EQ(show("uevent_seqnum"), "41\n");
	uevent_seqnum++;
	EXPECT_EQ(show("uevent_seqnum"), "42\n");
	std::string v = show("vmcoreinfo");
	EXPECT_EQ(v.substr(v.size() - 6), " 1024\n") << v;
	for (const kernel_attribute &a : kernel_attrs)
		EXPECT_EQ(a.mode, 0444) << a.name;
	EXPECT_EQ(kernel_kobject_init(), 0);
}

} // namespace
