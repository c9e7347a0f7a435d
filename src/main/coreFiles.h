#pragma once

// A core file of this process holds the account's password and session token, readable by
// whoever may read the file; the program's sealed records are its crash report. Sets the soft
// limit of core files to 1 byte at start: no core fits (one takes a page at least), and the
// kernel takes 1 as the mark not to pipe a core to a crash handler either (it ignores the limit
// for a handler, and some handlers keep a core whatever the limit). The hard limit stays: lowering
// it could not be undone, and the programs this one starts for the user (the browser, through the
// link opener) inherit it.
void turnCoreFilesOff();
