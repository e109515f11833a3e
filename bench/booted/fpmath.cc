/*
 * /bench/fpmath: double-precision arithmetic: a small n-body step with
 * square roots by Newton's method, a dense matrix product, and a row of
 * the Mandelbrot set.
 */
#include "booted.h"

namespace
{

constexpr unsigned BODIES = 5, N = 24;

struct Body {
	double x, y, z, vx, vy, vz, mass;
};

double root(double v)
{
	if (v <= 0)
		return 0;
	double g = v > 1 ? v / 2 : 1;
	for (int k = 0; k < 30; k++) {
		double next = 0.5 * (g + v / g);
		if (next == g)
			break;
		g = next;
	}
	return g;
}

void advance(Body *b, double dt)
{
	for (unsigned i = 0; i < BODIES; i++) {
		for (unsigned j = i + 1; j < BODIES; j++) {
			double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
			double d2 = dx * dx + dy * dy + dz * dz + 0.01;
			double mag = dt / (d2 * root(d2));
			b[i].vx -= dx * b[j].mass * mag;
			b[i].vy -= dy * b[j].mass * mag;
			b[i].vz -= dz * b[j].mass * mag;
			b[j].vx += dx * b[i].mass * mag;
			b[j].vy += dy * b[i].mass * mag;
			b[j].vz += dz * b[i].mass * mag;
		}
	}
	for (unsigned i = 0; i < BODIES; i++) {
		b[i].x += dt * b[i].vx;
		b[i].y += dt * b[i].vy;
		b[i].z += dt * b[i].vz;
	}
}

double ma[N][N], mb[N][N], mc[N][N];

void product()
{
	for (unsigned i = 0; i < N; i++)
		for (unsigned j = 0; j < N; j++) {
			double s = 0;
			for (unsigned k = 0; k < N; k++)
				s += ma[i][k] * mb[k][j];
			mc[i][j] = s;
		}
}

unsigned mandel_row(double y, unsigned width)
{
	unsigned total = 0;
	for (unsigned i = 0; i < width; i++) {
		double cx = -2.0 + 2.5 * i / width, zx = 0, zy = 0;
		unsigned it = 0;
		while (it < 64 && zx * zx + zy * zy < 4.0) {
			double t = zx * zx - zy * zy + cx;
			zy = 2 * zx * zy + y;
			zx = t;
			it++;
		}
		total += it;
	}
	return total;
}

uint32_t bits_of(double d)
{
	uint64_t v;
	__builtin_memcpy(&v, &d, 8);
	return uint32_t(v) ^ uint32_t(v >> 32);
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 100);
	Body b[BODIES];
	for (unsigned i = 0; i < BODIES; i++)
		b[i] = Body{double(i), double(i) * 0.5, -double(i), 0.01 * i, 0, 0.02, 1.0 + i};
	for (unsigned i = 0; i < N; i++)
		for (unsigned j = 0; j < N; j++) {
			ma[i][j] = 1.0 / (i + j + 1);
			mb[i][j] = double(i) - double(j) * 0.25;
		}
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++) {
		for (unsigned s = 0; s < 50; s++)
			advance(b, 0.001);
		product();
		for (unsigned i = 0; i < N; i++)
			ma[i][round % N] = mc[i][(round + 1) % N] * 1e-3;
		sum = sum * 31 + mandel_row(-1.0 + 2.0 * (round % 64) / 64, 96);
		sum ^= bits_of(b[round % BODIES].x) ^ bits_of(mc[round % N][0]);
	}
	return booted::finish("fpmath", n, sum);
}
