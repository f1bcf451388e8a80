// A program that does nothing: what a run costs before the program's own
// work.
int main(void) { return 0; }
