// A library that writes to standard output on its own, like the proxy core does.
#include <cstdio>

extern "C" void printFromLibrary(const char* text) { std::printf("%s\n", text); }
