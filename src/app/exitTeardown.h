#pragma once

// The end of a run, between the event loop's return and the return from main: no background job
// may run past it, since the exit handlers destroy tables such jobs read. Asks every job to stop
// and waits for them (at most kBackgroundStopBudgetMs; not for a job inside an undivided step,
// which goes no further), with one record naming the jobs it waited for and those it left. Should
// one still run after that, the process ends here with `exitCode`, its last records written,
// without running the exit handlers.
inline constexpr int kBackgroundStopBudgetMs = 2000;
void finishBackgroundWork(int exitCode);
