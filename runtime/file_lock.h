// Advisory locks on a file's present contents between processes (not between threads).
#pragma once

// Waits for and takes an exclusive lock from the current offset over the file's length;
// 0 on success, -1 on failure (errno tells why). The offset is left unchanged.
int lockfile(int fd);
// Releases the lock that lockfile took; 0 on success, -1 on failure.
int unlockfile(int fd);
