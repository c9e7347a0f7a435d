#pragma once

#include <sys/types.h>

#include <QString>

// Folders of the program are the user's alone (0700), whatever the umask: the rule-set folder
// holds what the proxy core loads and the updates folder what is started as the installer, so
// no other user may add, swap or rename anything in them or above them.

// Sets the mode of `path` to `mode` when it is not that already, but only on what this user owns
// and never through a symbolic link; nothing happens to a path that does not exist.
void restrictToOwner(const QString& path, mode_t mode);

// Makes the absolute folder `path` with every missing folder above it, each created 0700, and
// tightens the program's folders that exist already to 0700: `path` itself and, below the
// user's XDG data, cache or configuration folder, every folder from the first one under it
// (for example "~/.local/share/tavlo") down to `path`. True when `path` is a folder afterwards.
bool makePrivateFolder(const QString& path);
