/*
 * The two runs of a benchmark beside OpenSSL's libcrypto: OpenSSL reads its
 * processor switch when it loads, so each run is a fresh process. The
 * judged run has its processor-specific code off (OPENSSL_ia32cap=0:0);
 * the second, with its defaults, gives figures beside.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>

inline int exec_failed(const char *name)
{
	char what[64];
	snprintf(what, sizeof(what), "%s: exec", name);
	perror(what);
	return 1;
}

/* main's work: run(true) in the judged process, run(false) in the other; the exit status. */
inline int openssl_judged_then_default(int argc, char **argv, const char *name,
				       const std::function<int(bool judged)> &run)
{
	if (argc < 2) {
		setenv("OPENSSL_ia32cap", "0:0", 1);
		execl("/proc/self/exe", argv[0], "judged", static_cast<char *>(nullptr));
		return exec_failed(name);
	}
	if (!strcmp(argv[1], "judged")) {
		int ret = run(true);
		fflush(stdout);
		if (ret)
			return ret;
		unsetenv("OPENSSL_ia32cap");
		execl("/proc/self/exe", argv[0], "default", static_cast<char *>(nullptr));
		return exec_failed(name);
	}
	return run(false);
}
