#pragma once

// The 10 MiB subscription's download through the program's local proxy and the GUI thread's
// stalls when it is selected and connected (needs the development panel and core; prints its
// figures). False when a step failed.
bool runRoadBench();
