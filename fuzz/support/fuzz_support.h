// What the fuzz targets share: the component driven through its entry points, scratch files,
// and the checks that every answer is well-formed XML.
#pragma once

#include <cstddef>
#include <string>

namespace fuzzsupport {

// The captured sample machine of the repository.
std::string SampleMachine();

// A directory of the process's own (on a memory file system when there is one), removed when
// the process ends.
const std::string& ScratchDirectory();

// Writes bytes to path, replacing the file.
void WriteFile(const std::string& path, const void* data, std::size_t size);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Initialize on machine (and from stateFile when not empty), then registers a callback that
// checks every event and answers nothing.
void Load(const std::string& machine, const std::string& stateFile = "");
// Uninitialize, saving to stateFile when not empty.
void Unload(const std::string& stateFile = "");

// Executes a command and returns a copy of its answer, released again.
std::string Execute(const std::string& command);

// Parses text and returns the root element's name; a text that does not parse stops the
// process with the text and what it answered, for the fuzzer to record.
std::string CheckXml(const std::string& text, const char* what);

// Debug output switched on, its lines checked and dropped.
void EnableCheckedDebugOutput();

[[noreturn]] void Fail(const std::string& message);

} // namespace fuzzsupport
