// The failure marker: a file beside the front end that records the version of a component that
// failed, written only in factory mode on the diagnostics boot medium.
#pragma once

#include <string>

// Writes "./" componentFileName ".failure.version" holding the version text, unless one is
// there already. Takes no lock of its own: the entry point calls it under the library lock,
// the dispatcher while a command already holds that lock.
void WriteFailureMarker(const std::string& componentFileName);
