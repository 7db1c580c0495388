// The entries of a directory through opendir/readdir, closed again when the reader goes.
#pragma once

#include <dirent.h>

#include <string>

class DirectoryReader {
public:
    explicit DirectoryReader(const std::string& path) : handle(opendir(path.c_str())) {}
    ~DirectoryReader() {
        if (handle != nullptr)
            closedir(handle);
    }
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    // Null when the directory could not be opened.
    DIR* Handle() const { return handle; }

private:
    DIR* handle;
};
