/*
 * What travels with local-socket buffers: the sender's credentials and
 * passed files, attached on send, taken (or duplicated by a peek) on
 * receive and released when a buffer is freed unread; and the collector
 * of sockets that are only reachable through their own queued messages.
 * Every local socket in flight is a vertex of a graph whose edges lead to
 * the socket whose queue holds the copy; a strongly-connected component
 * whose sockets have no reference besides their in-flight copies and no
 * edge out of the component is garbage, and its queued buffers are freed.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include <asm/current.h>

#include "unix_internal.h"

/* The in-flight count of one user, shared by that user's passed-file lists. */
struct unix_inflight_user {
	list_head link;
	kuid_t uid;
	// Grows by a list's whole file count, sockets or not, when that list is queued, and shrinks
	// when the list leaves its queue. Lists attached but not yet queued are not in it.
	u32 count;
	// Reference count of the record: one for each file list whose user field points here. user_put
	// unlinks and frees the record at zero.
	u32 lists;
};

namespace
{

// Decides what the next collection does: nothing, a full walk, or a fast walk over the components
// already found. Any change that could close or reshape a cycle sets maybe_cyclic; only a finished
// walk sets the other two.
enum class graph_state : u8 { not_cyclic, maybe_cyclic, cyclic };

/* A collection is asked for at this many files in flight of one user (8 full messages). */
constexpr u32 COLLECT_AT_INFLIGHT = 8 * SCM_MAX_FD;

// Held for changes to the graph, gc_state and the user records. Freeing a buffer with queued files
// takes it too, so buffers must not be purged while it is held.
constinit DEFINE_SPINLOCK(gc_lock);
constinit unix_gc_graph gc_graph = {LIST_HEAD_INIT(gc_graph.unvisited),
				    LIST_HEAD_INIT(gc_graph.visited), 0, 1, 2};
constinit graph_state gc_state = graph_state::not_cyclic;
constinit u64 live_cyclic = 0;
constinit bool gc_in_progress = false;
constinit u32 peek_sequence = 0;
constinit list_head inflight_users = LIST_HEAD_INIT(inflight_users);

void collector_work(work_item *);
constinit work_item gc_work = WORK_ITEM_INIT(gc_work, collector_work);

// An embryo still waiting on a listener can be reached only through that listener, so files queued
// on it count as edges to the listener's vertex. Null means the receiver is not in flight itself,
// which keeps the sender's component alive.
unix_gc_vertex *edge_successor(const unix_gc_edge *e)
{
	unix_sock *r = e->successor;
	if (r->listener)
		return unix_sk(r->listener)->gc_vertex;
	return r->gc_vertex;
}

unix_gc_vertex *edge_predecessor(const unix_gc_edge *e)
{
	return e->predecessor->gc_vertex;
}

// Relies on a vertex having at least one edge; delete_edges retires the vertex as soon as its last
// edge goes.
unix_sock *vertex_socket(const unix_gc_vertex *v)
{
	return list_first_entry(&v->edges, unix_gc_edge, vertex_entry)->predecessor;
}

// Each queued copy holds one file reference, so equality means nobody else has the file. With 3
// references and an out_degree of 2, one holder is outside and the socket lives. A socket without
// a file reads 0, which never equals the degree of a vertex with edges.
bool socket_only_in_flight(const unix_gc_vertex *v)
{
	socket *s = vertex_socket(v)->sk.sk_socket;
	file *f = s ? s->f : nullptr;
	return u64(f ? file_ref_read(f) : 0) == v->out_degree;
}

void socket_collect(unix_gc_vertex *v, void *hit)
{
	sock *sk = &vertex_socket(v)->sk;
	auto *q = static_cast<skbuff_queue *>(hit);
	spin_lock(&sk->receive_queue.lock);
	// A listener's queue holds connection buffers whose skb->sk is the embryo; the passed files
	// sit in the embryos' own queues, so those are emptied and the listener's queue stays as it
	// is.
	if (sk->state == UNIX_STATE_LISTEN) {
		skb_queue_walk(&sk->receive_queue, skb)
		{
			sock *embryo = skb->sk;
			spin_lock(&embryo->receive_queue.lock);
			skb_queue_splice_init(&embryo->receive_queue, q);
			spin_unlock(&embryo->receive_queue.lock);
		}
	} else {
		skb_queue_splice_init(&sk->receive_queue, q);
		// Cleared together with the queue so that it cannot go on pointing at a buffer that now
		// belongs to the hit list.
		unix_sk(sk)->oob_buffer = nullptr;
	}
	spin_unlock(&sk->receive_queue.lock);
}

const unix_gc_graph_ops socket_graph_ops = {edge_successor, edge_predecessor, socket_only_in_flight,
					    socket_collect};

/* The user record of the current sender, made when missing: a new reference, or none. */
unix_inflight_user *user_of_current()
{
	kuid_t uid = current_cred()->uid;
	// Allocated before the lock because GFP_KERNEL may sleep. If a record already exists the spare
	// one is freed below, and a failed allocation matters only when no record is found.
	auto *fresh =
	    static_cast<unix_inflight_user *>(kmalloc(sizeof(unix_inflight_user), GFP_KERNEL));
	spin_lock(&gc_lock);
	unix_inflight_user *found = nullptr, *u;
	list_for_each_entry(u, &inflight_users, link)
	{
		if (uid_eq(u->uid, uid)) {
			found = u;
			break;
		}
	}
	if (!found && fresh) {
		found = fresh;
		fresh = nullptr;
		found->uid = uid;
		found->count = 0;
		found->lists = 0;
		list_add(&found->link, &inflight_users);
	}
	if (found)
		found->lists++;
	spin_unlock(&gc_lock);
	kfree(fresh);
	return found;
}

u32 user_inflight(kuid_t uid)
{
	u32 n = 0;
	unix_inflight_user *u;
	spin_lock(&gc_lock);
	list_for_each_entry(u, &inflight_users, link)
	{
		if (uid_eq(u->uid, uid))
			n = u->count;
	}
	spin_unlock(&gc_lock);
	return n;
}

void user_put(unix_inflight_user *u)
{
	if (!u)
		return;
	spin_lock(&gc_lock);
	bool last = --u->lists == 0;
	if (last)
		list_del(&u->link);
	spin_unlock(&gc_lock);
	if (last)
		kfree(u);
}

void free_spares(scm_file_list *fpl)
{
	while (!list_empty(&fpl->spare_vertices)) {
		unix_gc_vertex *v = list_first_entry(&fpl->spare_vertices, unix_gc_vertex, entry);
		list_del(&v->entry);
		kfree(v);
	}
}

/* Removes the list's edges from the graph (collector lock held). */
void delete_edges(scm_file_list *fpl)
{
	unix_sock *receiver = nullptr;
	for (int i = 0; i < fpl->count_local; i++) {
		unix_gc_edge *e = &fpl->edges[i];
		if (!i)
			receiver = e->successor;
		// For a dead list the test stops before the successor is dereferenced, and the receiver's
		// counter below is skipped as well. For a live one, losing an edge to an in-flight socket
		// may split a component, so the stored components can't be reused.
		if (!fpl->dead && edge_successor(e))
			gc_state = graph_state::maybe_cyclic;
		list_del(&e->vertex_entry);
		unix_gc_vertex *v = e->predecessor->gc_vertex;
		// The last copy has left flight. The vertex goes to this list's spares, to be freed by
		// free_spares after the lock is dropped, and leaves its component ring so that a later
		// fast walk won't meet it.
		if (!--v->out_degree) {
			e->predecessor->gc_vertex = nullptr;
			list_move_tail(&v->entry, &fpl->spare_vertices);
			list_del_init(&v->scc_entry);
		}
	}
	if (receiver && !fpl->dead)
		receiver->queued_unix_fd_count -= u32(fpl->count_local);
	if (fpl->user)
		fpl->user->count -= u32(fpl->count);
}

/* A vertex and its edges are in one component when the search reaches none outside it. */
bool component_dead(unix_gc_graph *g, const unix_gc_graph_ops *ops, list_head *scc)
{
	bool dead = true;
	unix_gc_vertex *v;
	list_for_each_entry_reverse(v, scc, scc_entry)
	{
		// Done even once the component is known to be alive: both walks loop until unvisited is
		// empty, so each member has to leave it here.
		list_move_tail(&v->entry, &g->visited);
		if (!dead)
			continue;
		unix_gc_edge *e;
		list_for_each_entry(e, &v->edges, vertex_entry)
		{
			unix_gc_vertex *s = ops->successor(e);
			if (!s || s->scc_index != v->scc_index)
				dead = false;
		}
		if (dead && !ops->only_in_flight(v))
			dead = false;
	}
	return dead;
}

// Two or more members always form a cycle; a single vertex does only if one of its edges leads
// back to itself.
bool component_cyclic(const list_head *scc, const unix_gc_graph_ops *ops)
{
	const unix_gc_vertex *v = list_first_entry(scc, unix_gc_vertex, scc_entry);
	if (scc->next->next != scc)
		return true;
	const unix_gc_edge *e;
	list_for_each_entry(e, &v->edges, vertex_entry)
	{
		if (ops->successor(e) == v)
			return true;
	}
	return false;
}

/* Tarjan's search from root, with explicit vertex and edge stacks. */
u64 component_search(unix_gc_graph *g, const unix_gc_graph_ops *ops, unix_gc_vertex *root,
		     u64 *next_index, void *hit)
{
	list_head vertex_stack, edge_stack;
	INIT_LIST_HEAD(&vertex_stack);
	INIT_LIST_HEAD(&edge_stack);
	u64 cyclic = 0;
	unix_gc_vertex *v = root, *s;
	unix_gc_edge *edge;
next_vertex:
	// Pushed at the front, so everything discovered after a vertex lies ahead of it on the stack.
	// For 0→1→2→0 from a fresh walk the indices are 2, 3, 4; the last edge lowers vertex 2's
	// scc_index to 2, and this passes back through vertex 1 to vertex 0.
	list_add(&v->scc_entry, &vertex_stack);
	v->index = *next_index;
	v->scc_index = *next_index;
	++*next_index;
	list_for_each_entry(edge, &v->edges, vertex_entry)
	{
		s = ops->successor(edge);
		if (!s)
			continue;
		if (s->index == g->unvisited_mark) {
			list_add(&edge->stack_entry, &edge_stack);
			v = s;
			goto next_vertex;
		// Returning from a successor: the saved edge restores the loop's position inside the
		// predecessor's edge list, so the iteration goes on with the edge after it.
		prev_vertex:
			edge = list_first_entry(&edge_stack, unix_gc_edge, stack_entry);
			list_del_init(&edge->stack_entry);
			s = v;
			v = ops->predecessor(edge);
			v->scc_index = min(v->scc_index, s->scc_index);
		} else if (s->index != g->grouped_mark) {
			v->scc_index = min(v->scc_index, s->scc_index);
		}
	}
	// Nothing reachable from v leads to an earlier vertex, so v and all that lies ahead of it on
	// the stack form one component. In the example only vertex 0 qualifies, with 2 == 2, and all
	// three are cut off together.
	if (v->index == v->scc_index) {
		list_head scc;
		list_cut_position(&scc, &vertex_stack, &v->scc_entry);
		unix_gc_vertex *w;
		list_for_each_entry(w, &scc, scc_entry)
		{
			w->index = g->grouped_mark;
			// Members may hold different low values; component_dead compares scc_index for
			// equality, so they all get the root's.
			w->scc_index = v->scc_index;
		}
		if (component_dead(g, ops, &scc)) {
			list_for_each_entry_reverse(w, &scc, scc_entry)
			{
				ops->collect(w, hit);
			}
		} else {
			if (v->scc_index > g->max_live_scc_index)
				g->max_live_scc_index = v->scc_index;
			if (component_cyclic(&scc, ops))
				cyclic++;
		}
		// Takes only the on-stack head out. The members stay linked to each other in a ring, which
		// is what the fast walk starts from.
		list_del(&scc);
	}
	if (!list_empty(&edge_stack))
		goto prev_vertex;
	return cyclic;
}

void collector_work(work_item *)
{
	skbuff_queue hit;
	skb_queue_init(&hit);
	__atomic_store_n(&gc_in_progress, true, __ATOMIC_RELAXED);
	spin_lock(&gc_lock);
	if (gc_state == graph_state::not_cyclic) {
		spin_unlock(&gc_lock);
		__atomic_store_n(&gc_in_progress, false, __ATOMIC_RELAXED);
		return;
	}
	/* Cyclic: nothing changed since the last full walk, whose components still hold. */
	u64 cyclic = gc_state == graph_state::cyclic
			 ? unix_gc_fast_walk(&gc_graph, &socket_graph_ops, &hit, live_cyclic)
			 : unix_gc_walk(&gc_graph, &socket_graph_ops, &hit);
	live_cyclic = cyclic;
	gc_state = cyclic ? graph_state::cyclic : graph_state::not_cyclic;
	spin_unlock(&gc_lock);
	// Must come before the purge, since freeing the buffers runs delete_edges, which reads the
	// flag. The purge itself waits until gc_lock is released because that path takes the lock
	// again.
	skb_queue_walk(&hit, skb)
	{
		if (scm_file_list *fpl = unix_cb(skb)->fp)
			fpl->dead = true;
	}
	skb_queue_purge_reason(&hit, 0);
	__atomic_store_n(&gc_in_progress, false, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

u64 unix_gc_walk(unix_gc_graph *g, const unix_gc_graph_ops *ops, void *hit)
{
	// Numbering starts at 2 so that no index handed out equals either mark, 0 or 1.
	g->max_live_scc_index = 2;
	u64 next_index = 2, cyclic = 0;
	while (!list_empty(&g->unvisited)) {
		unix_gc_vertex *v = list_first_entry(&g->unvisited, unix_gc_vertex, entry);
		cyclic += component_search(g, ops, v, &next_index, hit);
	}
	list_splice_init(&g->visited, &g->unvisited);
	// Every vertex that was walked now carries grouped_mark. Swapping the two marks makes them all
	// unvisited again without touching each one.
	u64 t = g->unvisited_mark;
	g->unvisited_mark = g->grouped_mark;
	g->grouped_mark = t;
	return cyclic;
}

u64 unix_gc_fast_walk(unix_gc_graph *g, const unix_gc_graph_ops *ops, void *hit, u64 cyclic)
{
	while (!list_empty(&g->unvisited)) {
		unix_gc_vertex *v = list_first_entry(&g->unvisited, unix_gc_vertex, entry);
		/* The component is the ring the last walk left (a newer vertex is one alone). */
		list_head scc;
		// Inserts a temporary head right after v, so the reverse iteration begins at v and goes
		// round the whole ring.
		list_add(&scc, &v->scc_entry);
		if (component_dead(g, ops, &scc)) {
			unix_gc_vertex *w;
			list_for_each_entry_reverse(w, &scc, scc_entry)
			{
				ops->collect(w, hit);
			}
			// The test keeps the unsigned count from wrapping below zero.
			if (cyclic)
				cyclic--;
		}
		list_del(&scc);
	}
	list_splice_init(&g->visited, &g->unvisited);
	return cyclic;
}

sock *unix_get_socket(file *f)
{
	if (f->mode & FM_PATH_ONLY)
		return nullptr;
	socket *s = sock_file_to_socket(f);
	if (!s || !s->sk || !s->ops || s->ops->family != SOCK_FAMILY_LOCAL)
		return nullptr;
	return s->sk;
}

int unix_attach_sender_data(scm_state *scm, skbuff *skb, bool send_files)
{
	unix_skb_state *cb = unix_cb(skb);
	cb->sender_pid = scm->pid_ref ? get_pid(scm->pid_ref) : nullptr;
	cb->uid = scm->creds.uid;
	cb->gid = scm->creds.gid;
	cb->fp = nullptr;
	cb->consumed = 0;
	cb->receiver = nullptr;
	skb->destructor = unix_buffer_destructor;
	scm_file_list *fpl = scm->fp;
	if (!fpl || !send_files)
		return 0;
	// Compares what is already queued, without this message: with a limit of 1024, a user at
	// exactly 1024 may still send. Either capability lifts the limit.
	if (user_inflight(current_cred()->uid) > rlimit_current(RLIMIT_NOFILE) &&
	    !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
		return -ETOOMANYREFS;
	// Ownership moves to the buffer before anything below can fail, so on an error the buffer's
	// destructor releases the files, not the caller's scm.
	cb->fp = fpl;
	scm->fp = nullptr;
	fpl->user = user_of_current();
	if (!fpl->user)
		return -ENOMEM;
	if (fpl->count_local) {
		// One vertex per local socket is the worst case, where none is in flight yet. They are
		// allocated here because unix_count_queued_files works under a spinlock and has no way to
		// report failure.
		for (int i = 0; i < fpl->count_local; i++) {
			auto *v = static_cast<unix_gc_vertex *>(
			    kmalloc(sizeof(unix_gc_vertex), GFP_KERNEL));
			if (!v) {
				free_spares(fpl);
				return -ENOMEM;
			}
			list_add(&v->entry, &fpl->spare_vertices);
		}
		fpl->edges = static_cast<unix_gc_edge *>(
		    kmalloc(sizeof(unix_gc_edge) * size_t(fpl->count_local), GFP_KERNEL));
		if (!fpl->edges) {
			free_spares(fpl);
			return -ENOMEM;
		}
	}
	unix_schedule_collector(true);
	return 0;
}

int unix_attach_credentials(skbuff *skb, const sock *sk, const sock *other)
{
	unix_skb_state *cb = unix_cb(skb);
	if (cb->sender_pid)
		return 0;
	// Without a request from either side the credentials are left out, but a peer that has no
	// sk_socket yet gets them anyway.
	if (!unix_may_passcred(sk) && !unix_may_passcred(other) && other->sk_socket)
		return 0;
	pid *p = task_pid_of_kind(get_current(), PIDTYPE_TGID);
	TRY(pidfs_attach_attr(p));
	cb->sender_pid = get_pid(p);
	const cred *c = current_cred();
	cb->uid = c->uid;
	cb->gid = c->gid;
	return 0;
}

void unix_take_sender_data(skbuff *skb, scm_state *scm)
{
	const unix_skb_state *cb = unix_cb(skb);
	if (!cb->sender_pid)
		return;
	// The buffer keeps its own reference, so dropping the old one first is harmless even if both
	// are the same pid, and the same buffer can be read again after a peek.
	put_pid(scm->pid_ref);
	scm->pid_ref = get_pid(cb->sender_pid);
	scm->creds = {u32(pid_vnr(cb->sender_pid)), cb->uid, cb->gid};
}

// Undoes the bookkeeping only; the files stay open and remain the caller's to hand on or release.
// A list that was never queued has no edges to remove, hence the inflight test.
void unix_release_file_list(scm_file_list *fpl)
{
	if (fpl->inflight) {
		spin_lock(&gc_lock);
		delete_edges(fpl);
		spin_unlock(&gc_lock);
		fpl->inflight = false;
	}
	kfree(fpl->edges);
	fpl->edges = nullptr;
	free_spares(fpl);
	user_put(fpl->user);
	fpl->user = nullptr;
}

/* The files leave a queued buffer: uncounted from its receiver, the bookkeeping released. */
static scm_file_list *detach_files(skbuff *skb)
{
	unix_skb_state *cb = unix_cb(skb);
	scm_file_list *fpl = cb->fp;
	if (!fpl)
		return nullptr;
	cb->fp = nullptr;
	// The counter was raised only for lists that were queued.
	if (cb->receiver && fpl->inflight)
		atomic_sub(fpl->count, &unix_sk(cb->receiver)->queued_fd_count);
	unix_release_file_list(fpl);
	return fpl;
}

void unix_take_files(scm_state *scm, skbuff *skb)
{
	scm_file_list *fpl = detach_files(skb);
	if (!fpl)
		return;
	if (scm->fp) {
		// A temporary state holding just the files, so releasing the earlier list leaves the pid
		// reference in scm alone.
		scm_state old = {};
		old.fp = scm->fp;
		scm_release_state(&old);
	}
	scm->fp = fpl;
}

void unix_peek_files(scm_state *scm, skbuff *skb)
{
	scm_file_list *fpl = unix_cb(skb)->fp;
	if (!fpl)
		return;
	scm->fp = scm_files_duplicate(fpl);
	if (fpl->count_local) {
		spin_lock(&gc_lock);
		peek_sequence += 2;
		spin_unlock(&gc_lock);
	}
}

void unix_count_queued_files(sock *receiver, skbuff *skb)
{
	unix_skb_state *cb = unix_cb(skb);
	scm_file_list *fpl = cb->fp;
	if (!fpl)
		return;
	cb->receiver = receiver;
	// Two counters are kept: with 5 files of which 2 are local sockets, queued_fd_count and the
	// user's count grow by 5, queued_unix_fd_count by 2.
	atomic_add(fpl->count, &unix_sk(receiver)->queued_fd_count);
	spin_lock(&gc_lock);
	int j = 0;
	for (int i = 0; i < fpl->count && j < fpl->count_local; i++) {
		sock *in_flight = unix_get_socket(fpl->fp[i]);
		if (!in_flight)
			continue;
		unix_gc_edge *e = &fpl->edges[j++];
		e->predecessor = unix_sk(in_flight);
		e->successor = unix_sk(receiver);
		unix_gc_vertex *v = e->predecessor->gc_vertex;
		if (!v) {
			v = list_first_entry(&fpl->spare_vertices, unix_gc_vertex, entry);
			v->index = gc_graph.unvisited_mark;
			// A number above those of the live components, so a fast walk treats the new vertex as
			// a component of its own.
			v->scc_index = ++gc_graph.max_live_scc_index;
			INIT_LIST_HEAD(&v->edges);
			INIT_LIST_HEAD(&v->scc_entry);
			v->out_degree = 0;
			list_move_tail(&v->entry, &gc_graph.unvisited);
			e->predecessor->gc_vertex = v;
		}
		v->out_degree++;
		list_add_tail(&e->vertex_entry, &v->edges);
		// Only an edge to a socket that is in flight can close a cycle; a receiver without a
		// vertex leaves the state as it was.
		if (edge_successor(e))
			gc_state = graph_state::maybe_cyclic;
	}
	// Now the number of edges actually filled in, which is how many delete_edges will walk.
	fpl->count_local = short(j);
	unix_sk(receiver)->queued_unix_fd_count += u32(j);
	fpl->user->count += u32(fpl->count);
	spin_unlock(&gc_lock);
	fpl->inflight = true;
	free_spares(fpl);
}

void unix_uncount_queued_files(sock *, skbuff *skb)
{
	scm_file_list *fpl = detach_files(skb);
	if (fpl) {
		scm_state scm = {};
		scm.fp = fpl;
		scm_release_state(&scm);
	}
}

void unix_buffer_destructor(skbuff *skb)
{
	unix_skb_state *cb = unix_cb(skb);
	scm_state scm = {};
	scm.pid_ref = cb->sender_pid;
	cb->sender_pid = nullptr;
	if (cb->fp) {
		if (!cb->fp->inflight) {
			scm.fp = cb->fp;
			cb->fp = nullptr;
			unix_release_file_list(scm.fp);
		} else {
			scm.fp = detach_files(skb);
		}
	}
	scm_release_state(&scm);
	sock_return_send_memory(skb);
}

void unix_release_skb_extras(skbuff *skb)
{
	unix_uncount_queued_files(nullptr, skb);
	put_pid(unix_cb(skb)->sender_pid);
	unix_cb(skb)->sender_pid = nullptr;
	// The pid and files are gone, so the full destructor is replaced by the part that is still
	// due, returning the send memory.
	skb->destructor = sock_return_send_memory;
}

void unix_settle_embryo(sock *embryo)
{
	unix_sock *u = unix_sk(embryo);
	// With no local sockets queued, no edge leads to the embryo and the lock isn't needed.
	// Otherwise clearing listener redirects its edges from the listener's vertex to its own, so
	// stored components may no longer hold, and a walk must not see the change halfway.
	if (u->queued_unix_fd_count) {
		spin_lock(&gc_lock);
		if (u->listener && unix_sk(u->listener)->gc_vertex)
			gc_state = graph_state::maybe_cyclic;
		u->listener = nullptr;
		spin_unlock(&gc_lock);
		return;
	}
	u->listener = nullptr;
}

void unix_schedule_collector(bool with_user)
{
	// An early way out; collector_work tests the state again under the lock.
	if (gc_state == graph_state::not_cyclic)
		return;
	if (with_user && user_inflight(current_cred()->uid) < COLLECT_AT_INFLIGHT)
		return;
	if (!__atomic_load_n(&gc_in_progress, __ATOMIC_RELAXED))
		(void)schedule_work(&gc_work);
	// A sender at or over the threshold waits for the collection while live cycles are known, so
	// this call may sleep. Calls without with_user skip the threshold and never wait.
	if (with_user && live_cyclic)
		(void)flush_work(&gc_work);
}

} // extern "C"
