// The plug-in shows the front end its interface and nothing else: the dynamic symbol table
// defines exactly the entry points, the exported data, the factory and
// UninitializedTCException.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// The names that nm lists as defined in the dynamic symbol table of path.
std::set<std::string> DefinedDynamicSymbols(const std::string& path, bool& ran) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ran = pipe != nullptr;
    if (pipe == nullptr)
        return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    ran = pclose(pipe) == 0;
    return names;
}

TEST(ExportsTest, DynamicSymbolsAreExactlyTheInterface) {
    bool ran = false;
    std::set<std::string> names = DefinedDynamicSymbols(TC_PLUGIN_PATH, ran);
    ASSERT_TRUE(ran) << "nm could not read " << TC_PLUGIN_PATH;
    const std::set<std::string> expected = {
        "Initialize",
        "Uninitialize",
        "IsInitialized",
        "ExecuteXMLCommand",
        "FreeLastExecuteXMLCommandResult",
        "SetCallback",
        "FreeLastSetCallbackResult",
        "SetDataRepositoryProvider",
        "InitializeTCTranslator",
        "CreateTestComponentFailureLogFile",
        "pTestComponent",
        "executeXMLCommandResultStack",
        "setCallbackResultStack",
        // orv_version: a std::string global carries the library's ABI tag.
        "_Z11orv_versionB5cxx11",
        // CreateTestComponent(const std::string&)
        "_Z19CreateTestComponentRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
        // UninitializedTCException()
        "_Z24UninitializedTCExceptionB5cxx11v",
    };
    EXPECT_EQ(names, expected);
}

} // namespace
