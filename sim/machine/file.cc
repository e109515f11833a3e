// Whole-file reads for the simulator's loaders.
#include "file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim
{

std::string read_file(const std::string &path, std::vector<uint8_t> &data)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return path + ": " + strerror(errno);
	// Cleared only once the file is open; a failed open leaves the caller's data alone.
	data.clear();
	uint8_t buf[65536];
	size_t n;
	// fread returns 0 at the end and on an error; ferror below tells them apart.
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		data.insert(data.end(), buf, buf + n);
	bool err = ferror(f);
	fclose(f);
	if (err)
		return path + ": read error";
	return "";
}

} // namespace sim
