// File existence as the component tests it, and the path and write helpers its file handling
// shares.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

// True when path can be opened for reading; the file is closed again at once. It is opened
// without blocking, so that a FIFO with no writer answers at once instead of holding the caller.
bool FileExists(const std::string& path);

// The directory part of path: "." for a bare name, "/" for a name in the root.
std::string DirectoryOf(const std::string& path);

// The file that path leads to once the symbolic links of its last component are followed, as
// opening it would; path itself when it names no link. A link that cannot be read, or links
// that loop, end the walk where they stand (the result is then still a link).
std::string FollowSymbolicLinks(const std::string& path);

// The same walk, which also says what is at its end: true with status set from lstat (a link
// where the walk ended on one), false with errno set when lstat fails there (ENOENT: nothing
// is). Each name on the way is looked at once.
bool FollowSymbolicLinks(const std::string& path, std::string& file, struct stat& status);

// Writes all of bytes to fd, again after an interruption; false with errno set on a failure.
bool WriteAll(int fd, const void* bytes, std::size_t count);

// Makes text the content of a new file at path, put in place whole: it is written under a name
// of its own beside path (made afresh, so nothing already there is opened or followed) and
// renamed over path, so that a reader never sees half of it and two writers never mix. What
// was at path is replaced, a symbolic link included (its target stays as it was); a directory
// is not. The file gets mode 0666 less the process's umask. False with errno set on a failure,
// and then nothing is left behind.
bool ReplaceFileContent(const std::string& path, const std::string& text);

// Makes bytes the content of the user's file at path (a picture, a report), so that a failure
// keeps what was there: the bytes go to a new file beside it, are synced, and the new file is
// renamed over it. A symbolic link is followed to its file and stays a link; a file that is
// there keeps its mode. A stream at the end of the links (a FIFO, a character device such as
// /dev/stdout) is written as it is; anything else that is no regular file (a directory, a block
// device) is refused and left as it is. False with why set on a failure, and then nothing is
// left behind.
bool ReplaceUserFile(const std::string& path, const std::string& bytes, std::string& why);

// Renames path to path + suffix, or, when that name is taken, to path + suffix + ".1", ".2" and
// so on: an existing file is never replaced. Where the name would pass the directory's limit on
// name length, the part taken from path is cut to fit. Gives the new path in movedTo; false with
// errno set when path cannot be moved.
bool MoveAside(const std::string& path, const std::string& suffix, std::string& movedTo);
