/*
 * The console's least bodies of services that the host tests take from the
 * hosted layer instead (arch/host): the tick counter, which goes when the
 * time subsystem supplies the real one.
 */
#include <norva/jiffies.h>

extern "C" {

/* It stands still until the tick exists. */
volatile unsigned long jiffies;
}
