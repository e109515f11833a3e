/*
 * For host tests: captures what the kernel prints (through the early
 * console's writer) so that a test can assert on warnings and messages, and
 * names the test executable's check-site table as the kernel's.
 *
 *	printk_capture cap;            // installs the writer, clears the text
 *	WARN_ON(1);
 *	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos);
 */
#pragma once

#include <string>
#include <vector>

#include <asm/host_tables.h>
#include <norva/bug.h>
#include <norva/printk.h>

extern "C" bug_entry __start___bug_table[], __stop___bug_table[];

struct printk_capture {
	struct message {
		int level;
		std::string text;
	};

	printk_capture()
	{
		bug_table_kernel_set(__start___bug_table, __stop___bug_table);
		messages().clear();
		printk_early_console_set(write);
	}
	~printk_capture() { printk_early_console_set(nullptr); }
	printk_capture(const printk_capture &) = delete;
	printk_capture &operator=(const printk_capture &) = delete;

	/* Everything printed, concatenated. */
	std::string text() const
	{
		settle();
		std::string all;
		for (const message &m : messages())
			all += m.text;
		return all;
	}
	const std::vector<message> &all() const
	{
		settle();
		return messages();
	}
	void clear() { messages().clear(); }
	bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }

private:
	/*
	 * A line without its newline stays open in the log (a continuation may
	 * still extend it) and reaches the writer only when it is closed: close
	 * it, and drop the empty line this leaves when nothing was open.
	 */
	static void settle()
	{
		size_t before = messages().size();
		_printk(KERN_CONT "\n");
		if (messages().size() > before && messages().back().text == "\n")
			messages().pop_back();
	}

	static std::vector<message> &messages()
	{
		static std::vector<message> m;
		return m;
	}
	static void write(int level, const char *text, size_t len)
	{
		messages().push_back({level, std::string(text, len)});
	}
};
