// File existence as the component tests it, and the path and write helpers its file handling
// shares.
#pragma once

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

// Writes all of bytes to fd, again after an interruption; false with errno set on a failure.
bool WriteAll(int fd, const void* bytes, std::size_t count);

// Makes text the whole content of the regular file at path, creating it (mode 0644 less the
// umask) where there is none. Anything else at path (a symbolic link, a directory, a FIFO, a
// device) is refused before it is opened for writing, so that a shared directory cannot turn
// the write onto another file or hold the writer. False with errno set on a failure: ELOOP for
// a link, EISDIR for a directory, EINVAL for any other kind of file.
bool WriteRegularFile(const std::string& path, const std::string& text);

// Renames path to path + suffix, or, when that name is taken, to path + suffix + ".1", ".2" and
// so on: an existing file is never replaced. Where the name would pass the directory's limit on
// name length, the part taken from path is cut to fit. Gives the new path in movedTo; false with
// errno set when path cannot be moved.
bool MoveAside(const std::string& path, const std::string& suffix, std::string& movedTo);
