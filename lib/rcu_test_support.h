/*
 * Test support: interleaving RCU readers with a writer, deterministically.
 * While an rcu_reader_hook lives, its reader runs (inside a read-side
 * section) at every rcu_assign_pointer the writer makes, so the reader sees
 * the structure in each state a concurrent reader could meet.
 */
#pragma once

#include <functional>
#include <utility>

#include <asm/host_rcu.h>

class rcu_reader_hook
{
public:
	explicit rcu_reader_hook(std::function<void()> reader) : reader_(std::move(reader))
	{
		host_rcu_set_publish_hook(&rcu_reader_hook::run, this);
	}
	~rcu_reader_hook() { host_rcu_set_publish_hook(nullptr, nullptr); }
	rcu_reader_hook(const rcu_reader_hook &) = delete;
	rcu_reader_hook &operator=(const rcu_reader_hook &) = delete;

	/* How many times the reader ran. */
	size_t runs() const { return runs_; }

private:
	static void run(void *arg)
	{
		auto *self = static_cast<rcu_reader_hook *>(arg);
		self->runs_++;
		self->reader_();
	}

	std::function<void()> reader_;
	size_t runs_ = 0;
};
