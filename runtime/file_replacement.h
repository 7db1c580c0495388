// Durable replacement of a file: the new content goes to a file of its own beside the target
// and takes the target's place only once it is complete, so that a crash or a full disk leaves
// the previous file as it was.
//
//     FileReplacement replacement(target);
//     ... write the new content into replacement.Sink() ...
//     replacement.Commit();
//
// A replacement that is not committed removes what was written for it.
//
// Only a regular file is replaced, and it stays the user's file: a symbolic link is followed to
// the file it leads to (the link stays a link), and the new file gets the old one's mode, and
// its owner and group where the process may set them. A directory, a device, a FIFO or a socket
// at the path is refused.
//
// The file beside the target is named ".tcstate.PPPPPPP.XXXXXX": PPPPPPP is the writer's process
// id, zero-padded to the seven digits the largest id has, XXXXXX is chosen afresh for each file.
// The name is short and of one length whatever the target is called, so that every name that can
// be saved can be replaced. Its writer holds a lock on the file while it lives, and the first
// replacement in the directory in a process (or RemoveStaleReplacements) removes such files
// whose writer died: their process no longer runs and nobody holds their lock. A directory is
// swept once per process: what a writer that dies later leaves, the next process sweeps.
//
// When the directory takes no new file (EACCES, EPERM, EROFS) but the target may be written,
// the content is written over the target in place instead: it is gathered in memory first and
// copied over the target at Commit (truncated, written, synced), so that a write that fails
// before Commit leaves the target whole. Only a crash or a failure during the copy itself can
// then leave it damaged.
//
// The content goes through the sink, to the file this replacement opened: no name is handed
// out to be opened again.
#pragma once

#include "framework/persistence.h"

#include <cstddef>
#include <string>

class FileReplacement {
public:
    // Reserves a new file beside target, under a name no other file has, or prepares to write
    // target in place. Raises an OrvError "Not a regular file" when something else is at the
    // path, and "Cannot create file" when the content can be written neither beside nor in
    // place.
    explicit FileReplacement(const std::string& target);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Where the new content is written: the file beside the target, or memory in place. It
    // raises an OrvError "Cannot write file" when the bytes cannot be written.
    ByteSink& Sink() { return sink; }

    // The name of the file beside the target, for messages; empty in place.
    const std::string& BesidePath() const { return writePath; }

    // The file whose content is replaced: the target once its symbolic links are followed.
    const std::string& TargetPath() const { return target; }

    // Why the content is written over the target in place; empty when it goes beside it.
    const std::string& InPlaceReason() const { return inPlaceReason; }

    // Puts the written content in the target's place. Beside the target: renames the written
    // file over it and syncs the directory, so that the new name survives a crash too; raises
    // an OrvError when the file cannot be renamed (the target then stays as it was) or the
    // directory cannot be synced (the target then holds the new content). In place: copies the
    // content over the target and syncs it; raises an OrvError "Cannot write file" when that
    // fails. Beside the target, the written file is synced first, so that the name never
    // leads to content that is not on the disk.
    void Commit();

private:
    // Writes to the file beside the target, or gathers in memory in place.
    class ContentSink : public ByteSink {
    public:
        explicit ContentSink(FileReplacement& owner) : replacement(owner) {}
        void Write(const void* bytes, std::size_t count) override;

    private:
        FileReplacement& replacement;
    };

    std::string target;
    std::string writePath;
    std::string inPlaceReason;
    int writeFd = -1;     // the file beside the target (locked)
    int targetFd = -1;    // in place: the target, open for writing
    std::string gathered; // in place: the content, until Commit copies it over the target
    ContentSink sink{*this};
    bool committed = false;

    void PrepareInPlace(const std::string& reason);
    void CopyInPlace();
    [[noreturn]] void FailWrite(const std::string& path, int error) const;
};

// Removes the files that replacements in the directory of target (once its links are followed)
// left behind when their writer died, unless that directory was swept before in this process.
// Failures are ignored: a file that stays does no harm.
void RemoveStaleReplacements(const std::string& target);
// The same for a file whose links the caller has followed already.
void RemoveStaleReplacementsBeside(const std::string& file);
