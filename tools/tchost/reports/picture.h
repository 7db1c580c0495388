// Drawing a graph: Graphviz's library, opened when a picture is drawn, lays out a DOT text and
// renders it in this process; no program is started.
#pragma once

#include <string>

namespace tchost {

// "svg" or "png" for a file whose name ends so (in any case); empty for any other.
std::string PictureFormat(const std::string& file);

// Lays out dot with Graphviz's "dot" layout and writes it into file in format ("svg", "png").
// Raises HostError (status 1) when Graphviz is not installed (naming the package to install),
// or the graph cannot be read, laid out or rendered, or the file cannot be written; a file that
// was not written completely is removed.
void DrawPicture(const std::string& dot, const std::string& format, const std::string& file);

} // namespace tchost
