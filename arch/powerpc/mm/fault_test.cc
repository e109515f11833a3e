/*
 * The storage-fault decision tree on a fake address space: a user access
 * of a kernel address, a store to a read-only area, a fault status that
 * cannot be handled, a fetch from an area without access, a read and a
 * fetch of a readable area, a retry followed by success, and a kernel
 * fault that ends in the crash report.
 */
/* The kernel's signal and credential headers before the host's. */
#include <norva/cred.h>
#include <norva/signal.h>

#include "../../../mm/area_test_fixture.h"

#include <asm/current.h>
#include <asm/host_signal.h>
#include <asm/host_tables.h>
#include <asm/host_user_memory.h>
#include <asm/processor.h>
#include <norva/signal_calls.h>
#include <norva/extable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <norva/mm_fault.h>
#include <norva/sched.h>

#include "../../../lib/printk_capture.h"

namespace
{

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long USER_MSR = 0x4000 | MSR_EE | MSR_RI;

struct StorageFault : AddressSpace {
	/* The running task takes the initial task's signal records for the test. */
	void SetUp() override
	{
		AddressSpace::SetUp();
		static bool signals_ready;
		if (!signals_ready) {
			signals_boot_init();
			signals_ready = true;
		}
		host_faults_reset();
		task_struct *t = get_current();
		t->mm = &mm;
		saved_hand = t->sighand;
		saved_signal = t->signal;
		saved_cred = t->real_cred;
		t->sighand = &init_sighand;
		t->signal = &init_signal_state;
		t->real_cred = &init_cred;
		INIT_LIST_HEAD(&t->pending.list);
		t->pending.signal = {};
	}
	void TearDown() override
	{
		task_struct *t = get_current();
		signal_flush_pending(t);
		t->sighand = saved_hand;
		t->signal = saved_signal;
		t->real_cred = saved_cred;
		t->mm = nullptr;
		AddressSpace::TearDown();
	}
	/* The fault signals queued for the running task: count, and the last one's record. */
	unsigned queued(signal_info *last)
	{
		unsigned n = 0;
		pending_signals *q = &get_current()->pending;
		for (list_head *l = q->list.next; l != &q->list; l = l->next, n++)
			*last = record_of(l, struct sigqueue, list)->info;
		return n;
	}
	sighand *saved_hand = nullptr;
	signal_state *saved_signal = nullptr;
	const cred *saved_cred = nullptr;
	saved_regs frame(unsigned long addr, u32 dsisr, bool user = true)
	{
		saved_regs r = {};
		r.trap = 0x300;
		r.dar = addr;
		r.dsisr = dsisr;
		r.msr = user ? USER_MSR : MSR_RI;
		r.nip = 0x1000;
		return r;
	}
};

TEST_F(StorageFault, UserErrorsBecomeSignals)
{
	add_area(BASE, 1, VM_READ | VM_MAYREAD);
	add_area(BASE + 0x10000, 1, 0);
	write_unlock();
	struct {
		unsigned long addr;
		u32 dsisr;
		int sig, code;
		const char *line;
		bool fetch = false;
	} cases[] = {
	    {0xb0000000, 0x40000000, 11, 1, "User access of kernel address (b0000000)"},
	    {BASE + 8, 0x42000000, 11, 2, nullptr},      /* a store to a read-only area */
	    {BASE + 8, 0x84100000, 7, 3, nullptr},       /* a status that cannot be handled */
	    {BASE + 0x5000, 0x40000000, 11, 1, nullptr}, /* no area */
	    /* A fetch from an area without any access. */
	    {BASE + 0x10008, 0x40000000, 11, 2, nullptr, true},
	};
	/* The signal reaches a handler on the way back to user mode: its frame holds the record. */
	char *stack = host_user_space_enter();
	signal_action handler{};
	handler.handler = 0x10000400;
	handler.flags = ACT_SIGINFO;
	ASSERT_EQ(signal_change_action(SIGSEGV, &handler, nullptr), 0);
	ASSERT_EQ(signal_change_action(SIGBUS, &handler, nullptr), 0);
	for (auto &c : cases) {
		printk_capture cap;
		signal_flush_pending(get_current());
		saved_regs r = frame(c.addr, c.dsisr);
		if (c.fetch) {
			r.trap = 0x400;
			r.nip = c.addr;
			r.msr |= c.dsisr; /* the instruction fault's status is in SRR1 */
		}
		r.gpr[1] = reinterpret_cast<unsigned long>(stack) + 0x8000;
		task_thread(get_current())->user_frame = &r;
		ppc_do_page_fault(&r);
		signal_info got{};
		EXPECT_EQ(queued(&got), 0u) << std::hex << c.addr;
		EXPECT_EQ(r.nip, handler.handler) << std::hex << c.addr;
		memcpy(&got, reinterpret_cast<void *>(r.gpr[4]), sizeof(got));
		EXPECT_EQ(got.signo, c.sig) << std::hex << c.addr;
		EXPECT_EQ(got.code, c.code) << std::hex << c.addr;
		EXPECT_EQ(got.fault.addr, c.addr);
		if (c.line)
			EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
		EXPECT_EQ(mm.map_lock.count_word, 0u) << "the map lock is released";
		signal_set none{};
		signal_set_blocked(&none);
	}
	task_thread(get_current())->user_frame = nullptr;
	handler.handler = SIGNAL_HANDLER_DEFAULT;
	handler.flags = 0;
	ASSERT_EQ(signal_change_action(SIGSEGV, &handler, nullptr), 0);
	ASSERT_EQ(signal_change_action(SIGBUS, &handler, nullptr), 0);
	host_user_space_leave();
	write_lock();
}

/* No per-page no-execute on this processor: a fetch from a readable area is served too. */
TEST_F(StorageFault, AReadOrAFetchOfAReadableAreaMapsThePage)
{
	add_area(BASE, 2, VM_READ | VM_MAYREAD);
	write_unlock();
	for (bool fetch : {false, true}) {
		unsigned long addr = BASE + (fetch ? PAGE_SIZE : 0) + 4;
		saved_regs r = frame(addr, 0x40000000);
		if (fetch) {
			r.trap = 0x400;
			r.nip = addr;
			r.msr |= 0x40000000;
		}
		ppc_do_page_fault(&r);
		signal_info got{};
		EXPECT_EQ(queued(&got), 0u) << fetch;
		EXPECT_TRUE(pte_present(entry_at(addr & PAGE_MASK))) << fetch;
	}
	write_lock();
}

unsigned retry_calls;
u32 retry_flags[2];
page *retry_page;

u32 retry_once(page_fault_request *req) NO_THREAD_SAFETY_ANALYSIS
{
	retry_flags[retry_calls++ & 1] = req->req_flags;
	if (retry_calls == 1) {
		up_read(&req->area->mm->map_lock);
		return FAULT_RES_RETRY;
	}
	folio_get(page_folio(retry_page));
	req->result_page = retry_page;
	return 0;
}
constexpr vm_area_operations retrying = {.fault = retry_once};

TEST_F(StorageFault, ARetryThenSuccessTriesAgain)
{
	retry_calls = 0;
	retry_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	add_area(BASE, 1, VM_READ | VM_MAYREAD, &retrying);
	write_unlock();
	saved_regs r = frame(BASE, 0x40000000);
	unsigned long major = get_current()->maj_flt;
	unsigned long faults = vm_event_states[VE_PGFAULT];
	ppc_do_page_fault(&r);
	EXPECT_EQ(retry_calls, 2u);
	EXPECT_EQ(get_current()->maj_flt, major + 1) << "a retried fault counts as major";
	EXPECT_EQ(vm_event_states[VE_PGFAULT], faults + 1) << "the retry itself counts nothing";
	EXPECT_FALSE(retry_flags[0] & PF_REQ_TRIED);
	EXPECT_TRUE(retry_flags[1] & PF_REQ_TRIED);
	signal_info got{};
	EXPECT_EQ(queued(&got), 0u);
	EXPECT_EQ(pte_pfn(entry_at(BASE)), page_to_pfn(retry_page));
	write_lock();
}

TEST_F(StorageFault, AKernelNullReadEndsInTheCrashReport)
{
	write_unlock();
	printk_capture cap;
	saved_regs r = frame(0x10, 0x40000000, false);
	ppc_do_page_fault(&r);
	EXPECT_NE(cap.text().find("BUG: Kernel NULL pointer dereference on read at 0x00000010"),
		  std::string::npos)
	    << cap.text();
	EXPECT_NE(cap.text().find("Faulting instruction address: 0x00001000"), std::string::npos);
	EXPECT_EQ(host_faults.dies, 1u);
	EXPECT_STREQ(host_faults.die_msg, "Kernel access of bad area");
	EXPECT_EQ(host_faults.die_sig, 11);
	write_lock();
}

TEST_F(StorageFault, KernelFaultsEndAtAFixUpOrInTheReport)
{
	write_unlock();
	/* A table of one entry: the instruction at text + 0 continues at text + 8. */
	static char text[16];
	static exception_table_entry table[1];
	table[0].insn =
	    s32(reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(&table[0].insn));
	table[0].fixup = s32(reinterpret_cast<uintptr_t>(text + 8) -
			     reinterpret_cast<uintptr_t>(&table[0].fixup));
	extable_kernel_set(table, table + 1, false);
	struct {
		unsigned long addr;
		unsigned long trap;
		bool fixup;
		const char *line;
	} cases[] = {
	    {BASE + 0x9000, 0x300, true, nullptr}, /* no area: the copy's fix-up */
	    {0xc0001000, 0x300, false,
	     "BUG: Unable to handle kernel data access on read at 0xc0001000"},
	    {BASE, 0x400, false, "kernel tried to execute user page (10000000)"},
	};
	for (auto &c : cases) {
		printk_capture cap;
		host_faults_reset();
		saved_regs r = frame(c.addr, 0x40000000, false);
		r.trap = c.trap;
		r.nip = c.trap == 0x400 ? c.addr
					: reinterpret_cast<uintptr_t>(c.fixup ? text : text + 4);
		ppc_do_page_fault(&r);
		if (c.fixup) {
			EXPECT_EQ(r.nip, reinterpret_cast<uintptr_t>(text + 8));
			EXPECT_EQ(host_faults.dies, 0u);
		} else {
			EXPECT_EQ(host_faults.dies, 1u) << std::hex << c.addr;
			EXPECT_EQ(host_faults.die_sig, 11);
			EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
		}
		signal_info got{};
		EXPECT_EQ(queued(&got), 0u) << "kernel faults send no signal";
	}
	extable_kernel_set(nullptr, nullptr, false);
	write_lock();
}

} // namespace
