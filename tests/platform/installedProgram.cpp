// Stands for the program file of an installation in the privilege tests; only its run path
// (set by the build) matters.
int main() { return 0; }
