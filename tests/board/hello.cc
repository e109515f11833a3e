// Prints "hello" through the USB Gecko (when there is one) and powers off.
#include "board_lib.h"

void test_main()
{
	board::puts("hello\n");
	board::power_off();
}
