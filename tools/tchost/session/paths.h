// The few things tchost asks of a path name.
#pragma once

#include <string>

namespace tchost {

// "dir/name" gives "name".
std::string BaseName(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// The folder of the running program (its own file, through /proc/self/exe); empty when the
// kernel does not say.
std::string ProgramDirectory();

} // namespace tchost
