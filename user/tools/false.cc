/* false: does nothing, unsuccessfully (status 1). */
int main(int, char **, char **)
{
	return 1;
}
