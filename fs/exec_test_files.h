/*
 * The fake executables of the execution tests: a table of files by name
 * whose opens and reads stand in for the open path and the kernel read.
 * A test file that includes this header defines those services for its
 * program.
 */
#pragma once

#include "../lib/test_errno.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/pathname.h>
#include <norva/string.h>

#include "exec_services.h"

/* A table with a mapping operation: the fake files may be mapped. */
inline int fake_map_op(vm_area_descriptor *)
{
	return 0;
}
inline const file_ops fake_exe_ops = {.prepare_map = fake_map_op};

struct fake_exe {
	std::string data;
	inode ino{};
	file f{};
};

inline std::map<std::string, fake_exe> fake_files;

inline fake_exe &add_file(const std::string &name, const std::string &data, unsigned mode = 0100755)
{
	fake_exe &e = fake_files[name];
	e.data = data;
	e.ino = {};
	e.ino.mode = u16(mode);
	e.ino.ops = &empty_inode_ops;
	e.ino.op_flags = IOP_FAST_PERM;
	e.f = {};
	e.f.f_inode = &e.ino;
	e.f.ops = &fake_exe_ops;
	return e;
}

extern "C" {
file *exec_open_by_walk(int, pathname *name, bool)
{
	auto it = fake_files.find(name->chars);
	if (it == fake_files.end())
		return error_ptr<file>(-ENOENT);
	get_file(&it->second.f);
	return &it->second.f;
}

long exec_kernel_read(file *f, void *buf, unsigned long count, s64 pos)
{
	for (auto &[name, e] : fake_files) {
		if (&e.f != f)
			continue;
		if (pos >= s64(e.data.size()))
			return 0;
		unsigned long n = std::min<unsigned long>(count, e.data.size() - size_t(pos));
		memcpy(buf, e.data.data() + pos, n);
		return long(n);
	}
	return -EBADF;
}

bool exec_file_readable(file *)
{
	return true;
}
}
