// Linked into the tests only in the sanitizers' build. Libraries stay loaded until the process
// ends: Mesa's software driver and plugins that are unloaded at exit take the globals that still
// hold their blocks with them, and the leak checker then reports those blocks (from an unknown
// module, so no suppression can name them). Blocks the program's own code loses are still reported.
extern "C" int dlclose(void*) { return 0; }
