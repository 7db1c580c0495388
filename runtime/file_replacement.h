// Durable replacement of a file: the new content goes to a file of its own beside the target
// and takes the target's place only once it is complete, so that a crash or a full disk leaves
// the previous file as it was.
//
//     FileReplacement replacement(target);
//     ... write the new content to replacement.WritePath() and flush it to disk ...
//     replacement.Commit();
//
// A replacement that is not committed removes what was written for it.
#pragma once

#include <string>

class FileReplacement {
public:
    // Reserves a new file beside target, under a name no other file has. Raises an OrvError
    // "Cannot create file" when there is none to be had.
    explicit FileReplacement(const std::string& target);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Where the new content is to be written.
    const std::string& WritePath() const { return writePath; }

    // Puts the written file in the target's place and syncs the directory, so that the new
    // name survives a crash too. The caller has flushed the content to disk before. Raises an
    // OrvError when the file cannot be renamed (the target then stays as it was) or the
    // directory cannot be synced (the target then holds the new content).
    void Commit();

private:
    std::string target;
    std::string writePath;
    bool committed = false;
};
