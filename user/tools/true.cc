/* true: does nothing, successfully. */
int main(int, char **, char **)
{
	return 0;
}
