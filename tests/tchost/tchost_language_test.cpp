// tchost in the user's language: its own messages and the component's, from their catalogs.
#include "tests/tchost/tchost_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace tchosttest;

namespace {

struct LanguageCase {
    const char* label;
    std::vector<std::string> environment;
    bool german;
};

void PrintTo(const LanguageCase& c, std::ostream* os) {
    *os << c.label;
}

class TchostLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(TchostLanguage, MessagesFollowTheLocale) {
    const LanguageCase& c = GetParam();
    Finished run =
        RunTchost({firewirePlugin, "run", "fwDevice0", "PortCountTest", "--machine", sampleMachine},
                  c.environment);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    // tchost's own line, and the component's event-log line from its catalog.
    const std::string own = c.german ? "Ergebnis von PortCountTest auf fwDevice0:"
                                     : "Result of PortCountTest on fwDevice0:";
    const std::string component = c.german ? "  * Gerät gefunden: Firewire Device 1"
                                           : "  * Device Discovered: Firewire Device 1";
    EXPECT_NE(run.out.find(own), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(component), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(c.german ? "  Zustand:  bestanden" : "  State:    passed"),
              std::string::npos)
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Locales, TchostLanguage,
    testing::Values(
        // LANGUAGE alone, no locale chosen: the language the user asked for.
        LanguageCase{"LanguageOnly", {"LC_ALL", "LANGUAGE=de"}, true},
        LanguageCase{"LanguageWithUtf8Locale", {"LC_ALL=C.UTF-8", "LANGUAGE=de"}, true},
        // A user who chose the C locale asked for no translation.
        LanguageCase{"ChosenCLocale", {"LC_ALL=C", "LANGUAGE=de"}, false},
        LanguageCase{"NoLanguage", {}, false}),
    [](const testing::TestParamInfo<LanguageCase>& paramInfo) { return paramInfo.param.label; });

TEST(TchostLanguageErrors, UsageErrorsAreTranslatedToo) {
    Finished run = RunTchost({promptingPlugin, "launch"}, {"LANGUAGE=de"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, "tchost: unbekannter Befehl 'launch' (siehe 'tchost --help')\n");

    Finished value = RunTchost(
        {firewirePlugin, "check", "--retries", "9", "--machine", sampleMachine}, {"LANGUAGE=de"});
    EXPECT_EQ(value.exitStatus, 2);
    EXPECT_EQ(Said(value.err), "tchost: --retries muss eine ganze Zahl von 0 bis 5 sein (siehe "
                               "'tchost check --help')\n");
}

} // namespace

namespace {

// German to the end: the component's tree of the bus, with its counted nouns, and a capture's
// counts, each plural as German forms it.
TEST(TchostLanguageToTheEnd, TheBusTreeAndTheCaptureSpeakGerman) {
    const std::string consistent = std::string(TC_SOURCE_DIR) + "/samples/machines/consistent-bus";
    Finished tree = RunTchost({firewirePlugin, "topology", "fwDevice0", "--machine", consistent},
                              {"LANGUAGE=de"});
    EXPECT_EQ(tree.exitStatus, 0) << tree.out << tree.err;
    EXPECT_NE(tree.out.find("FireWire-Bus mit 2 Knoten, Root PHY 1\n"), std::string::npos)
        << tree.out;
    EXPECT_NE(tree.out.find("  (Root)"), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find(", an dessen Port 0\n"), std::string::npos) << tree.out;

    TemporaryDirectory scratch;
    Finished capture =
        RunTchost({"capture", scratch.File("capture"), "--machine", consistent}, {"LANGUAGE=de"});
    EXPECT_EQ(capture.exitStatus, 0) << capture.out << capture.err;
    EXPECT_EQ(capture.out.rfind("1 OHCI-Controller, 0 sysfs-Knoteneinträge und 2 Knoten der "
                                "Geräteliste nach ",
                                0),
              0u)
        << capture.out;
}

} // namespace
