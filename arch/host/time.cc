/* The tick counter of the hosted layer: the tests set and advance it. */
#include <norva/jiffies.h>

extern "C" {
volatile unsigned long jiffies;
}
