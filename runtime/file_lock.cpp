#include "runtime/file_lock.h"

#include <sys/types.h>
#include <unistd.h>

namespace {

// The file's length, measured without moving the offset; -1 when the offset cannot be kept.
off_t MeasureLength(int fd) {
    const off_t current = lseek(fd, 0, SEEK_CUR);
    if (current == -1)
        return -1;
    const off_t length = lseek(fd, 0, SEEK_END);
    if (lseek(fd, current, SEEK_SET) == -1)
        return -1;
    return length;
}

} // namespace

int lockfile(int fd) {
    return lockf(fd, F_LOCK, MeasureLength(fd));
}

int unlockfile(int fd) {
    return lockf(fd, F_ULOCK, MeasureLength(fd));
}
