#include "framework/hardware.h"

#include "framework/errors.h"

std::shared_ptr<HardwareBackend> CreateReplayBackend(const std::string& directory) {
    throw OrvError("Driver not loaded",
                   "captured machines are not available yet (" + directory + ")", "");
}
