// Expecting a framework error from a call, for the suites that check what an error says.
#pragma once

#include "framework/errors.h"

#include <gtest/gtest.h>

namespace errorsupport {

// Runs call and answers the OrvError it raises; a call that raises none is a test failure
// (and answers an empty error).
template <typename Call> OrvError ExpectOrvError(Call call) {
    try {
        call();
    } catch (const OrvError& error) {
        return error;
    }
    ADD_FAILURE() << "no OrvError raised";
    return OrvError("", "", "");
}

} // namespace errorsupport
