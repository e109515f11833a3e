/*
 * The initial task: the record the entry code makes current (r2) and whose
 * stack the start-up runs on. The scheduler's start-up makes it the idle
 * task "swapper/0".
 */
#include <asm/processor.h>
#include <norva/cred.h>
#include <norva/exec_state.h>
#include <norva/sched.h>
#include <norva/task_fs.h>
#include <norva/nsproxy.h>

namespace
{

/* Zero but for its name, credentials and file-system context, built at compile time. */
constexpr task_struct initial_task_record()
{
	task_struct t{};
	const char name[] = "swapper";
	for (unsigned i = 0; i < sizeof(name); i++)
		t.comm[i] = name[i];
	t.real_cred = &init_cred;
	t.cred = &init_cred;
	t.fs = t.fs_lookup = &init_task_fs_state;
	t.nsproxy = &init_nsproxy;
	t.exec_state = &init_task_exec_state;
	t.timer_slack_ns = t.default_timer_slack_ns = TIMER_SLACK_DEFAULT_NS;
	return t;
}

} // namespace

extern "C" {
alignas(64) constinit task_struct init_task = initial_task_record();
alignas(THREAD_ALIGN) unsigned char init_stack[THREAD_SIZE];
}
