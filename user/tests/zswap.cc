/*
 * The compressed swap cache's settings under /sys/module/zswap/parameters:
 * their defaults, values taken and read back, values refused, a non-root
 * writer refused, switching the compressor (a missing one is refused and
 * the current kept), and its two lines of /proc/meminfo.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"

namespace
{

#define PARAMS "/sys/module/zswap/parameters/"

bool reads(const char *path, const char *text)
{
	return !strcmp(check::file_text(path), text);
}

void numbers()
{
	struct {
		const char *path, *initial;
	} settings[] = {
	    {PARAMS "max_pool_percent", "20\n"},
	    {PARAMS "accept_threshold_percent", "90\n"},
	};
	for (const auto &one : settings) {
		CHECK(reads(one.path, one.initial));
		CHECK(check::write_errno(one.path, "7") == 0);
		CHECK(reads(one.path, "7\n"));
		CHECK(check::write_errno(one.path, "-1") == EINVAL);
		CHECK(check::write_errno(one.path, "soon") == EINVAL);
		CHECK(reads(one.path, "7\n"));
		CHECK(check::write_errno(one.path, one.initial) == 0);
		CHECK(reads(one.path, one.initial));
	}
}

void switches()
{
	const char *paths[] = {PARAMS "enabled", PARAMS "shrinker_enabled"};
	for (const char *path : paths) {
		CHECK(reads(path, "Y\n"));
		CHECK(check::write_errno(path, "N") == 0);
		CHECK(reads(path, "N\n"));
		CHECK(check::write_errno(path, "maybe") == EINVAL);
		/* Turning zswap on again needs the pool start-up made. */
		CHECK(check::write_errno(path, "1") == 0);
		CHECK(reads(path, "Y\n"));
	}
}

void compressor()
{
	const char *path = PARAMS "compressor";
	CHECK(reads(path, "lzo\n"));
	check::log_mark();
	CHECK(check::write_errno(path, "no-such") == ENOENT);
	CHECK(check::log_has("zswap: compressor no-such not available"));
	CHECK(reads(path, "lzo\n"));
	/* Blanks around the name are stripped; a pool of the other compressor becomes current. */
	CHECK(check::write_errno(path, " lzo-rle\n") == 0);
	CHECK(reads(path, "lzo-rle\n"));
	CHECK(check::write_errno(path, "lzo") == 0);
	CHECK(reads(path, "lzo\n"));
	CHECK(check::write_errno(path, "lzo") == 0); /* already current */
}

void non_root()
{
	int status = check::child_status([] {
		if (setuid(1000) != 0)
			_exit(2);
		bool refused = check::write_errno(PARAMS "max_pool_percent", "50") == EACCES &&
			       check::write_errno(PARAMS "compressor", "lzo-rle") == EACCES;
		_exit(refused && reads(PARAMS "max_pool_percent", "20\n") ? 0 : 1);
	});
	CHECK(status == 0);
}

void meminfo()
{
	/* Nothing is swapped on this machine: both are zero. */
	CHECK(check::meminfo_kb("Zswap:") == 0);
	CHECK(check::meminfo_kb("Zswapped:") == 0);
}

} // namespace

int main(int, char **, char **)
{
	numbers();
	switches();
	compressor();
	non_root();
	meminfo();
	return check::finish("zswap");
}
