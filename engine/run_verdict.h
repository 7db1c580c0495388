// What a run of a test came to, as a value: the engine and the dispatcher decide on the verdict,
// and the result element, written once as XML, is only carried to the front end.
#pragma once

#include "framework/xmldef.h"

#include <string>

enum class RunVerdict { passed, failed, canceled, blocked };

// The state value that a result of this verdict carries.
inline const char* RunVerdictState(RunVerdict verdict) {
    switch (verdict) {
    case RunVerdict::passed:
        return xmldef::passed;
    case RunVerdict::failed:
        return xmldef::failed;
    case RunVerdict::canceled:
        return xmldef::canceled;
    case RunVerdict::blocked:
        return xmldef::blocked;
    }
    return xmldef::failed;
}

// A run's verdict with the result element as the answer's XML.
struct RunAnswer {
    RunVerdict verdict;
    std::string xml;
};
