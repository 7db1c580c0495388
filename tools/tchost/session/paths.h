// The few things tchost asks of a path name.
#pragma once

#include <string>

namespace tchost {

// "dir/name" gives "name".
std::string BaseName(const std::string& path);
bool IsDirectory(const std::string& path);

} // namespace tchost
