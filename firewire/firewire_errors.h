// The keys of the errors that the FireWire layer raises: the tests, the self-ID reading, the
// configuration ROM check and the bus diagnosis. Registered with their codes while the
// component library loads.
#pragma once

#include "framework/errors.h"

#include <utility>

extern const ErrorKey notEnoughPortsKey;
extern const ErrorKey noFirewireAdapterKey;
extern const ErrorKey noLocalNodeKey;
extern const ErrorKey topologyMapShortKey;
extern const ErrorKey topologyMapLengthKey;
extern const ErrorKey topologyMapCrcKey;
extern const ErrorKey selfIdSequenceMalformedKey;
// SelfIDBuffer data that fails its own checks: a check quadlet that is not its packet's
// inverse, or a generation that moved under the copy.
extern const ErrorKey selfIdPacketCheckFailedKey;
extern const ErrorKey selfIdBusResetKey;
extern const ErrorKey selfIdDataErrorsKey;
extern const ErrorKey configRomNotAvailableKey;
extern const ErrorKey configRomCrcMismatchKey;
extern const ErrorKey configRomBusNameKey;
extern const ErrorKey configRomGuidMismatchKey;
extern const ErrorKey configRomOutOfBoundsKey;
// The bus diagnosis's findings.
extern const ErrorKey phyIdsOutOfOrderKey;
extern const ErrorKey rootCountKey;
extern const ErrorKey rootNotHighestKey;
extern const ErrorKey portsUnpairedKey;
extern const ErrorKey manyParentPortsKey;
extern const ErrorKey gapCountsDifferKey;
extern const ErrorKey linkOffKey;
extern const ErrorKey busFilesNotWrittenKey;
// The tests of the bus in motion.
extern const ErrorKey busEventsNotAvailableKey;
extern const ErrorKey tooManyBusResetsKey;
extern const ErrorKey nodeNotReachableKey;
extern const ErrorKey nodeDidNotAnswerKey;
extern const ErrorKey busInfoBlockDiffersKey;

// Runs step and answers what it answers; an OrvError it raises leaves as an OrvError of key
// with the same detail, so that a test names a failure of the machinery under it by the test's
// own reason.
template <typename Step> decltype(auto) RaisingAs(const ErrorKey& key, Step&& step) {
    try {
        return std::forward<Step>(step)();
    } catch (const OrvError& error) {
        throw OrvError(key, error.GetDetail(), "");
    }
}
