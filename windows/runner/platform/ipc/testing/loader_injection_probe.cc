// The smallest library a program can be started with through the dynamic loader's LD_PRELOAD or
// LD_AUDIT: the tests of the refusal of such a start load it into real programs.
extern "C" {

// Asked by the loader when the library is given as an auditor; any version takes it as one.
unsigned int la_version(unsigned int version) { return version; }
}
