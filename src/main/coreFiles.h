#pragma once

// A core file of this process holds the account's password and session token, readable by
// whoever may read the file; the program's sealed records are its crash report. Sets the soft
// limit of core files to 0 at start. The hard limit stays: lowering it could not be undone, and
// the programs this one starts for the user (the browser, through the link opener) inherit it.
void turnCoreFilesOff();
