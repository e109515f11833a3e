/*
 * The ipc multiplexer (call 117): a version in the high 16 bits of call,
 * an operation in the low 16; the old layouts unless a command carries
 * the 64-bit flag.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ipc.h>
#include <norva/user_copy.h>

#include <asm/pgtable.h>

namespace
{

// Routes one multiplexed call to the semaphore, message queue or shared memory function that
// serves it. The low half of the call word picks the operation; the high half matters only to a
// message receive and an attach. Small argument blocks passed by address are fetched with
// read_words before the hand-off, and the attach address is the one result stored to user memory
// here.
enum : u32 {
	OP_SEMOP = 1,
	OP_SEMGET = 2,
	OP_SEMCTL = 3,
	OP_SEMTIMEDOP = 4,
	OP_MSGSND = 11,
	OP_MSGRCV = 12,
	OP_MSGGET = 13,
	OP_MSGCTL = 14,
	OP_SHMAT = 21,
	OP_SHMDT = 22,
	OP_SHMGET = 23,
	OP_SHMCTL = 24,
};

// The length is compared with the room left below TASK_SIZE, so from + n is never formed and
// cannot wrap.
bool read_words(void *to, unsigned long from, unsigned long n)
{
	return from < TASK_SIZE && n <= TASK_SIZE - from &&
	       !_copy_from_user(to, reinterpret_cast<const void *>(from), n);
}

} // namespace

extern "C" long ipc_call(u32 call, int first, unsigned long second, unsigned long third,
			 unsigned long ptr, long fifth)
{
	u32 version = call >> 16, op = call & 0xffff;
	switch (op) {
	case OP_SEMOP:
		return sem_timed_operation(first, ptr, second, nullptr);
	case OP_SEMTIMEDOP: {
		if (!fifth)
			return sem_timed_operation(first, ptr, second, nullptr);
		s32 ts[2];
		if (!read_words(ts, unsigned(fifth), sizeof(ts)))
			return -EFAULT;
		if (ts[0] < 0 || ts[1] < 0 || ts[1] > 999999999)
			return -EINVAL;
		// Widened before the multiplication, which would overflow 32 bits from 3 seconds on: {2,
		// 500} gives 2000000500.
		s64 ns = s64(ts[0]) * 1000000000 + ts[1];
		return sem_timed_operation(first, ptr, second, &ns);
	}
	case OP_SEMGET:
		return semget_call(u32(first), int(second), int(third));
	case OP_SEMCTL: {
		if (!ptr)
			return -EINVAL;
		u32 word;
		// ptr is the address of the argument word, not the argument, so it must be readable for
		// each command.
		if (!read_words(&word, ptr, 4))
			return -EFAULT;
		int cmd = int(third);
		return semctl_layout(first, int(second), cmd & ~IPC_64, word, cmd & IPC_64);
	}
	case OP_MSGSND:
		return msgsnd_call(first, ptr, second, int(third));
	case OP_MSGRCV: {
		if (version == 0) {
			if (!ptr)
				return -EINVAL;
			s32 pair[2];
			if (!read_words(pair, ptr, sizeof(pair)))
				return -EFAULT;
			// Version 0 packs the buffer address and the message type in a pair; u32 stops a high
			// address from being sign-extended.
			return msgrcv_call(first, u32(pair[0]), second, pair[1], int(third));
		}
		return msgrcv_call(first, ptr, second, fifth, int(third));
	}
	case OP_MSGGET:
		return msgget_call(u32(first), int(second));
	case OP_MSGCTL: {
		int cmd = int(second);
		return msgctl_layout(first, cmd & ~IPC_64, ptr, cmd & IPC_64);
	}
	case OP_SHMAT: {
		if (version == 1)
			return -EINVAL;
		unsigned long got = shm_attach_address(first, ptr, int(second));
		if (is_error_value(got))
			return long(got);
		u32 word = u32(got);
		if (third >= TASK_SIZE || TASK_SIZE - third < 4 ||
		    _copy_to_user(reinterpret_cast<void *>(third), &word, 4))
			return -EFAULT;
		return 0;
	}
	case OP_SHMDT:
		return shmdt_call(ptr);
	case OP_SHMGET:
		return shmget_call(u32(first), second, int(third));
	case OP_SHMCTL: {
		int cmd = int(second);
		return shmctl_layout(first, cmd & ~IPC_64, ptr, cmd & IPC_64);
	}
	default:
		return -ENOSYS;
	}
}
