#include "firewire/firewire_errors.h"

const ErrorKey notEnoughPortsKey{"Not Enough Ports", 10};
const ErrorKey noFirewireAdapterKey{"No FireWire adapter found", 13};
const ErrorKey noLocalNodeKey{"No local FireWire node", 22};
const ErrorKey topologyMapShortKey{"Topology map read short", 24};
const ErrorKey topologyMapLengthKey{"Topology map length is invalid", 25};
const ErrorKey topologyMapCrcKey{"Topology map CRC mismatch", 26};
const ErrorKey selfIdSequenceMalformedKey{"Self-ID sequence is malformed", 31};
const ErrorKey selfIdPacketCheckFailedKey{"Self-ID packet check failed", 32};
const ErrorKey selfIdDataErrorsKey{"Self-ID data has errors", 33};
const ErrorKey selfIdBusResetKey{"Bus reset during self-ID read", 34};
const ErrorKey configRomNotAvailableKey{"Configuration ROM not available", 38};
const ErrorKey configRomCrcMismatchKey{"Configuration ROM CRC mismatch", 39};
const ErrorKey configRomBusNameKey{"Configuration ROM bus name is not 1394", 40};
const ErrorKey configRomGuidMismatchKey{"Configuration ROM GUID mismatch", 41};
const ErrorKey configRomOutOfBoundsKey{"Configuration ROM entry out of bounds", 42};
const ErrorKey phyIdsOutOfOrderKey{"Phy IDs are out of order", 43};
const ErrorKey rootCountKey{"Bus does not have one root", 44};
const ErrorKey rootNotHighestKey{"Root is not the highest phy ID", 45};
const ErrorKey portsUnpairedKey{"Ports do not pair up", 46};
const ErrorKey manyParentPortsKey{"Node has more than one parent port", 47};
const ErrorKey gapCountsDifferKey{"Gap counts differ", 48};
const ErrorKey linkOffKey{"Link is off", 49};
const ErrorKey busFilesNotWrittenKey{"Bus files not written", 50};
const ErrorKey busEventsNotAvailableKey{"Bus events not available", 51};
const ErrorKey tooManyBusResetsKey{"Too many bus resets", 52};
const ErrorKey nodeNotReachableKey{"Node not reachable through the kernel", 53};
const ErrorKey nodeDidNotAnswerKey{"Node did not answer", 54};
const ErrorKey busInfoBlockDiffersKey{"Bus information block differs", 55};

namespace {

const ErrorKey firewireKeys[] = {
    notEnoughPortsKey,
    noFirewireAdapterKey,
    noLocalNodeKey,
    topologyMapShortKey,
    topologyMapLengthKey,
    topologyMapCrcKey,
    selfIdSequenceMalformedKey,
    selfIdPacketCheckFailedKey,
    selfIdDataErrorsKey,
    selfIdBusResetKey,
    configRomNotAvailableKey,
    configRomCrcMismatchKey,
    configRomBusNameKey,
    configRomGuidMismatchKey,
    configRomOutOfBoundsKey,
    phyIdsOutOfOrderKey,
    rootCountKey,
    rootNotHighestKey,
    portsUnpairedKey,
    manyParentPortsKey,
    gapCountsDifferKey,
    linkOffKey,
    busFilesNotWrittenKey,
    busEventsNotAvailableKey,
    tooManyBusResetsKey,
    nodeNotReachableKey,
    nodeDidNotAnswerKey,
    busInfoBlockDiffersKey,
};

} // namespace

ErrorCodeRegistrar FirewireErrorCodeRegistrar(firewireKeys);
