/*
 * make bench: an uncontended lock/unlock pair of the priority-inheritance
 * mutex and of the plain mutex against the host's pthread mutex pair, in
 * one run. The sides run in turn, round after round, each keeping its best
 * round; the goal is at most 1.5 times the pthread time. The kernel's locks
 * are always atomic, so the host's mutex is timed as threaded programs meet
 * it: after a second thread has existed (until then the C library may take
 * it with plain loads and stores).
 */
#include <pthread.h>

#include <cstdio>

#include "../timing.h"

/* The kernel's interfaces (its headers clash with the host C library's). */
struct task_struct;
extern "C" {
extern task_struct *host_current_task;
void rt_mutex_setup(void *lock, const char *name, void *key);
void rt_mutex_lock(void *lock);
void rt_mutex_unlock(void *lock);
void mutex_init_generic(void *lock);
void mutex_lock(void *lock);
void mutex_unlock(void *lock);
}

namespace
{

constexpr int PAIRS = 1000000;
constexpr int ROUNDS = 21;
constexpr double GOAL_RATIO = 1.5;

alignas(64) unsigned char task_record[2048];
alignas(16) unsigned char rt_lock[32];
alignas(16) unsigned char plain_lock[32];
pthread_mutex_t host_lock = PTHREAD_MUTEX_INITIALIZER;

template <typename F>
double best(F f)
{
	return best_seconds(ROUNDS, f) * 1e9 / PAIRS;
}

void *no_work(void *)
{
	return nullptr;
}

} // namespace

int main()
{
	pthread_t other;
	if (pthread_create(&other, nullptr, no_work, nullptr) == 0)
		pthread_join(other, nullptr);
	host_current_task = reinterpret_cast<task_struct *>(task_record);
	rt_mutex_setup(rt_lock, "bench", nullptr);
	mutex_init_generic(plain_lock);
	double rt = 1e30, plain = 1e30, ref = 1e30;
	for (int r = 0; r < 3; r++) {
		rt = std::min(rt, best([] {
				      for (int i = 0; i < PAIRS; i++) {
					      rt_mutex_lock(rt_lock);
					      rt_mutex_unlock(rt_lock);
				      }
			      }));
		plain = std::min(plain, best([] {
					 for (int i = 0; i < PAIRS; i++) {
						 mutex_lock(plain_lock);
						 mutex_unlock(plain_lock);
					 }
				 }));
		ref = std::min(ref, best([] {
				       for (int i = 0; i < PAIRS; i++) {
					       pthread_mutex_lock(&host_lock);
					       pthread_mutex_unlock(&host_lock);
				       }
			       }));
	}
	double ratio = rt / ref;
	printf("rt_mutex pair (host, uncontended): %.2f ns   mutex pair %.2f ns   pthread mutex "
	       "pair %.2f ns   time ratio %.2f\n",
	       rt, plain, ref, ratio);
	printf("  best of %d rounds of %d pairs each; goal: within %.1f times the pthread pair "
	       "(%s)\n",
	       ROUNDS, PAIRS, GOAL_RATIO,
	       ratio <= GOAL_RATIO && plain / ref <= GOAL_RATIO ? "met" : "NOT MET");
	return 0;
}
