/*
 * /bench/chase: a walk through a linked ring of 256 K nodes of 16 bytes
 * (4 MB, far bigger than the processor's caches) laid out in shuffled
 * order, counting each visit in the node it passes.
 */
#include "booted.h"

namespace
{

struct Node {
	Node *next;
	uint32_t value, visits, pad;
};

constexpr uint32_t NODES = 1u << 18;

[[gnu::noinline]] uint32_t walk(Node *p, uint32_t steps)
{
	uint32_t sum = 0;
	while (steps--) {
		sum = (sum ^ p->value) + p->visits;
		p->visits++;
		p = p->next;
	}
	return sum;
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 10);
	Node *nodes = static_cast<Node *>(malloc(NODES * sizeof(Node)));
	uint32_t *order = static_cast<uint32_t *>(malloc(NODES * sizeof(uint32_t)));
	if (!nodes || !order)
		return 1;
	booted::Random r(0x5eed5u);
	for (uint32_t i = 0; i < NODES; i++)
		order[i] = i;
	for (uint32_t i = NODES - 1; i > 0; i--) {
		uint32_t j = r.below(i + 1), t = order[i];
		order[i] = order[j];
		order[j] = t;
	}
	for (uint32_t i = 0; i < NODES; i++) {
		Node &node = nodes[order[i]];
		node.next = &nodes[order[(i + 1) % NODES]];
		node.value = r.next();
		node.visits = 0;
	}
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++)
		sum = sum * 3 + walk(&nodes[order[round % NODES]], NODES);
	return booted::finish("chase", n, sum);
}
