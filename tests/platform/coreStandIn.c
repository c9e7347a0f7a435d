/* Stands for the proxy-core library of an installation in the privilege tests: a shared object
   with a run path of its own and one dependency found through it. */
int tavlo_test_core_dependency(void);

int tavlo_test_core(void) { return tavlo_test_core_dependency(); }
