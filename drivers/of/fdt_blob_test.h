/* For host tests: a device-tree blob built with libfdt's sequential writer. */
#pragma once

#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

/* A blob under construction with libfdt's sequential writer. */
struct blob {
	std::vector<char> buf = std::vector<char>(65536);
	blob() { EXPECT_EQ(fdt_create(data(), int(buf.size())), 0); }
	void *data() { return buf.data(); }
	blob &rsv(u64 base, u64 size)
	{
		EXPECT_EQ(fdt_add_reservemap_entry(data(), base, size), 0);
		return *this;
	}
	blob &begin(const char *name)
	{
		if (!started) {
			EXPECT_EQ(fdt_finish_reservemap(data()), 0);
			started = true;
		}
		EXPECT_EQ(fdt_begin_node(data(), name), 0);
		return *this;
	}
	blob &end()
	{
		EXPECT_EQ(fdt_end_node(data()), 0);
		return *this;
	}
	blob &cells(const char *name, std::initializer_list<u32> v)
	{
		std::vector<fdt32_t> be;
		for (u32 x : v)
			be.push_back(cpu_to_fdt32(x));
		EXPECT_EQ(fdt_property(data(), name, be.data(), int(be.size() * 4)), 0);
		return *this;
	}
	blob &str(const char *name, const char *value)
	{
		EXPECT_EQ(fdt_property_string(data(), name, value), 0);
		return *this;
	}
	blob &raw(const char *name, const void *value, int len)
	{
		EXPECT_EQ(fdt_property(data(), name, value, len), 0);
		return *this;
	}
	void *finish()
	{
		EXPECT_EQ(fdt_finish(data()), 0);
		return data();
	}
	bool started = false;
};
