/* A library that does nothing: preloaded into a program, it is one more mapped file. */
int lockfind_probe(void)
{
    return 42;
}
