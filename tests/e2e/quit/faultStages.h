#pragma once

// Real faults (not signals sent) inside the program, for the probe's fault steps
// (programProbe.cpp). Each writes "[Probe] faulting in 0x<address>" before it faults: the start of
// the function whose code the fault's stack passes through (the caller of a wild call, the
// function that recurses), so a test can find those frames in the record.
namespace FaultStages {

// A write into the null page on this thread; the record names no function.
void writeIntoTheNullPage();

// A call through a function pointer to 0x10, where no code is (as a dangling or corrupted
// pointer calls).
void callNowhere();

// This thread recurses until its stack overflows.
void overflowTheStack();

// A second thread of the probe's own faults the moment this thread's fault is being recorded
// (the fatal ending's line has reached the reader of standard error, which then waits until the
// second thread has entered its handler and sleeps there): with a call to 0x10, or with an
// illegal instruction (SIGILL) when `illegalInstruction`. This thread then calls to 0x10.
void faultOnTwoThreads(bool illegalInstruction);

// The thread that judges crashes on a lost display (src/platform/displayLoss.cpp, "display
// ending") writes into the null page as it next looks at the display's connection; a SIGBUS sent
// to this thread hands it a crash to judge.
void faultOnTheDisplayEndingThread();

}  // namespace FaultStages
