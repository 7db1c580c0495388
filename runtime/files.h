// File existence as the component tests it.
#pragma once

#include <string>

// True when path can be opened for reading; the file is closed again at once.
bool FileExists(const std::string& path);
