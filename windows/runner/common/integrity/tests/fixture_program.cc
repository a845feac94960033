// A program that does nothing: the tests read, change and sign copies of it.
int main() { return 0; }
