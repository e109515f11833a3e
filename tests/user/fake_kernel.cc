/* The fake system-call layer of fake_kernel.h. */
#include "fake_kernel.h"

#include <cerrno>
#include <cstdlib>
#include <map>

namespace
{

// Numbers that call_kernel answers; any other number gets -ENOSYS.
constexpr long CALL_EXIT = 1, CALL_FORK = 2, CALL_READ = 3, CALL_WRITE = 4, CALL_EXECVE = 11,
	       CALL_CHDIR = 12, CALL_BRK = 45, CALL_MMAP = 90, CALL_MUNMAP = 91,
	       CALL_WAIT_RUSAGE = 114, CALL_EXIT_GROUP = 234, CALL_GETPID = 20, CALL_IOCTL = 54;
constexpr unsigned long TCGETS = 0x402C7413;

template <typename T>
T *pointer(long v)
{
	return reinterpret_cast<T *>(static_cast<uintptr_t>(v));
}

fake_kernel state;
std::vector<unsigned char> arena;
// Address and length of each live mapping: an unmap must match an entry exactly, and a reset frees
// what a test left mapped.
std::map<uintptr_t, size_t> mappings;

} // namespace

// Hands back the same static object each time, so a reference kept from an earlier reset stays
// valid and shows the new state. Pointers into the old break area do not survive.
fake_kernel &fake_kernel_reset(size_t size)
{
	for (auto &[addr, len] : mappings)
		std::free(reinterpret_cast<void *>(addr));
	mappings.clear();
	arena.assign(size, 0);
	state = {};
	// Read only after assign, which may move the buffer, and after the state is cleared, which
	// would wipe these fields.
	state.brk_start = state.brk_cur = reinterpret_cast<uintptr_t>(arena.data());
	state.brk_limit = state.brk_start + size;
	return state;
}

/* The layer runs no threads. */
extern "C" long thread_start(unsigned long, unsigned long, int (*)(void *), void *, volatile int *)
{
	return -ENOSYS;
}

extern "C" long call_kernel(long n, long a1, long a2, long a3, long a4, long a5, long a6)
{
	switch (n) {
	case CALL_BRK: {
		state.brk_calls++;
		auto want = static_cast<uintptr_t>(a1);
		// A request out of range, 0 included, leaves the break alone and still returns it, so the
		// caller sees a refusal by comparing the result with what it asked for.
		if (want >= state.brk_start && want <= state.brk_limit)
			state.brk_cur = want;
		return long(state.brk_cur);
	}
	case CALL_MMAP: {
		if (state.mmap_fails)
			return -ENOMEM;
		// Only a mapping with no address hint, descriptor -1 and a positive multiple of 4096 is
		// accepted: 8192 passes, 5000 does not.
		if (a1 || a5 != -1 || a2 <= 0 || a2 % 4096)
			return -EINVAL;
		void *p = std::aligned_alloc(4096, size_t(a2));
		state.maps++;
		mappings[reinterpret_cast<uintptr_t>(p)] = size_t(a2);
		return long(reinterpret_cast<uintptr_t>(p));
	}
	case CALL_MUNMAP: {
		auto it = mappings.find(static_cast<uintptr_t>(a1));
		if (it == mappings.end() || it->second != size_t(a2))
			return -EINVAL;
		std::free(reinterpret_cast<void *>(it->first));
		mappings.erase(it);
		state.unmaps++;
		state.last_unmap = static_cast<uintptr_t>(a1);
		state.last_unmap_len = size_t(a2);
		return 0;
	}
	case CALL_READ: {
		if (a1 != 0)
			return -EBADF;
		if (state.read_chunks.empty())
			return 0;
		std::string chunk = state.read_chunks.front();
		state.read_chunks.erase(state.read_chunks.begin());
		// With room for 3 bytes, the chunk "hello" gives "hel" and "lo" goes back to the front.
		// One read never joins two chunks.
		size_t k = chunk.size() < size_t(a3) ? chunk.size() : size_t(a3);
		chunk.copy(reinterpret_cast<char *>(a2), k);
		if (k < chunk.size())
			state.read_chunks.insert(state.read_chunks.begin(), chunk.substr(k));
		return long(k);
	}
	case CALL_WRITE:
		if (a1 < 0 || a1 > 2)
			return -EBADF;
		if (a1 == 1 && state.write_error)
			return -state.write_error;
		if (a1 == 1 && state.write_limit && size_t(a3) > state.write_limit)
			a3 = long(state.write_limit);
		state.written[a1].append(pointer<const char>(a2), size_t(a3));
		return a3;
	case CALL_CHDIR:
		state.chdirs.push_back(pointer<const char>(a1));
		return state.chdirs.back() == "/missing" ? -ENOENT : 0;
	case CALL_FORK:
		return state.fork_result;
	case CALL_GETPID:
		return 100;
	case CALL_IOCTL:
		return a1 == 0 && static_cast<unsigned long>(a2) == TCGETS && state.input_is_tty
			   ? 0
			   : -ENOTTY;
	case CALL_EXECVE:
		state.exec_path = pointer<const char>(a1);
		state.exec_argv.clear();
		for (char *const *p = pointer<char *const>(a2); *p; p++)
			state.exec_argv.push_back(*p);
		// Always fails, so the caller's failure path runs; in a path search the last program tried
		// stays recorded.
		return -ENOENT;
	case CALL_WAIT_RUSAGE:
		state.waited.push_back(a1);
		if (a2)
			*pointer<int>(a2) =
			    state.wait_statuses.empty() ? 0 : state.wait_statuses.front();
		if (!state.wait_statuses.empty())
			state.wait_statuses.erase(state.wait_statuses.begin());
		/* A wait for any child reports the one the last fork made. */
		return a1 > 0 ? a1 : state.fork_result ? state.fork_result : -ECHILD;
	case CALL_EXIT:
	case CALL_EXIT_GROUP:
		state.exit_status = int(a1);
		// Exit must not return to its caller. The jump runs no destructors, and the frame that
		// called setjmp must still be active.
		if (!state.exit_jump)
			std::abort();
		std::longjmp(*state.exit_jump, 1);
	default:
		(void)a4;
		(void)a6;
		return -ENOSYS;
	}
}

/* The status form over the same fake layer: a negated error number is reported as an error. */
extern "C" long call_kernel_status(long n, long a1, long a2, long a3, int *error)
{
	// Only -4095 to -1 count as errors: -2 sets *error to 2, and the raw value is returned either
	// way.
	long ret = call_kernel(n, a1, a2, a3, 0, 0, 0);
	*error = ret < 0 && ret > -4096 ? int(-ret) : 0;
	return ret;
}
