// A small real program with the product's version block, standing in for the bundle's programs
// and libraries in the portable bundle tests.
int main() { return 0; }
