// A state file through Initialize on the replayed sample machine. Whatever the file holds, the
// component must come up and answer the catalog and identification commands with well-formed
// XML; a file that does not load is moved aside, and one that loads saves and loads again.
#include "fuzz/support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void ExpectAnswer(const std::string& command, const char* root) {
    const std::string answer = fuzzsupport::Execute(command);
    if (fuzzsupport::CheckXml(answer, command.c_str()) != root)
        fuzzsupport::Fail(command + " answered " + answer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& scratch = fuzzsupport::ScratchDirectory();
    const std::string stateFile = scratch + "/component.state";
    const std::string savedAgain = scratch + "/saved-again.state";
    std::remove((stateFile + ".damaged").c_str());
    std::remove((savedAgain + ".damaged").c_str());
    fuzzsupport::WriteFile(stateFile, data, size);

    fuzzsupport::Load(fuzzsupport::SampleMachine(), stateFile);
    const bool refused = fuzzsupport::Exists(stateFile + ".damaged");
    if (refused == fuzzsupport::Exists(stateFile))
        fuzzsupport::Fail("a refused state file is moved aside, a loaded one stays");
    ExpectAnswer("<catalog/>", "catResult");

    if (!refused) {
        fuzzsupport::Unload(savedAgain);
        fuzzsupport::Load(fuzzsupport::SampleMachine(), savedAgain);
        if (fuzzsupport::Exists(savedAgain + ".damaged"))
            fuzzsupport::Fail("a state the component saved itself does not load");
        ExpectAnswer("<catalog/>", "catResult");
    }
    ExpectAnswer("<id/>", "idResult");
    fuzzsupport::Unload();
    return 0;
}
