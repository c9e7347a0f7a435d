/* The proxy-core stand-in's own dependency, found through the core's run path. */
int tavlo_test_core_dependency(void) { return 1; }
