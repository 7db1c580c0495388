// Command text through ExecuteXMLCommand of a component initialised on the replayed sample
// machine, with its devices identified. Every answer that is not empty must be well-formed XML,
// and the answer stack must be empty again after each release.
#include "fuzz/support/fuzz_support.h"
#include "plugin/plugin_interface.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Load(fuzzsupport::SampleMachine());
    fuzzsupport::Execute("<id/>");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string command(reinterpret_cast<const char*>(data), size);
    const std::string answer = fuzzsupport::Execute(command);
    // Device actions and the diagnostic-run brackets answer with nothing.
    if (!answer.empty())
        fuzzsupport::CheckXml(answer, "the answer");
    return 0;
}
