/*
 * Exercises the message translator under a German environment: plain and plural lookup, catalog
 * order, the directory catalogs come from, texts kept between lookups, scopes, generations and
 * concurrent use. The language, the locale and the translator's catalogs are shared by the whole
 * process, so the fixture sets them up before each test and puts them back after it. Tests either
 * read the catalogs in the build directory or write small ones into a scratch directory and point
 * the translator there. Within a test the usual order is to choose the directory, add catalogs and
 * then compare looked up texts.
 */
#include "framework/errors.h"
#include "framework/translate.h"
#include "tests/support/scratch_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Writes a gettext catalog (.mo) with the given translations, so that a test can build
// catalogs of its own next to the ones the build compiles.
void WriteCatalog(const fs::path& file, std::map<std::string, std::string> messages) {
    // In gettext the entry with the empty source text is the catalog header, which names the
    // charset. It must go in before the count is taken, because it is an entry like the others.
    messages[""] = "Content-Type: text/plain; charset=UTF-8\n";
    const std::uint32_t count = static_cast<std::uint32_t>(messages.size());
    const std::uint32_t originalTable = 28;
    const std::uint32_t translationTable = originalTable + 8 * count;
    // The strings start behind the 28 byte header and two tables of 8 bytes per entry. With one
    // message the count is 2, so the tables start at 28 and 44 and the strings at 60.
    std::uint32_t offset = translationTable + 8 * count;
    std::vector<std::uint32_t> originals;
    std::vector<std::uint32_t> translations;
    std::string strings;
    // The map iterates in sorted order, which the format demands because gettext finds a source
    // text by binary search. An unsorted container here would make lookups miss.
    for (const auto& [source, translated] : messages) {
        // Each table entry is a length and a file offset. The length leaves out the terminating
        // NUL, although the NUL is stored: after the header's empty source at 60, "Nodes" has
        // length 5 and offset 61.
        originals.push_back(static_cast<std::uint32_t>(source.size()));
        originals.push_back(offset + static_cast<std::uint32_t>(strings.size()));
        strings += source + '\0';
    }
    // Translations go behind all the sources in the same string block, in the same order, since
    // entry n of one table belongs to entry n of the other.
    for (const auto& [source, translated] : messages) {
        translations.push_back(static_cast<std::uint32_t>(translated.size()));
        translations.push_back(offset + static_cast<std::uint32_t>(strings.size()));
        strings += translated + '\0';
    }
    // The sixth value, the hash table size, is 0, so gettext searches the sorted table instead.
    const std::uint32_t header[7] = {0x950412de,       0, count, originalTable,
                                     translationTable, 0, offset};
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(originals.data()),
              static_cast<std::streamsize>(originals.size() * 4));
    out.write(reinterpret_cast<const char*>(translations.data()),
              static_cast<std::streamsize>(translations.size() * 4));
    out.write(strings.data(), static_cast<std::streamsize>(strings.size()));
}

// German messages in a locale that honours LANGUAGE (glibc ignores it under plain "C").
class TranslateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied before setenv below, which may invalidate the pointer getenv
        // returned. Saving comes ahead of the assertion, because TearDown also runs when SetUp
        // fails and needs both fields.
        const char* language = std::getenv("LANGUAGE");
        hadLanguage = language != nullptr;
        if (hadLanguage)
            savedLanguage = language;
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        setenv("LANGUAGE", "de", 1);
        // Drops catalogs added earlier in the process, so that each test starts with none and adds
        // its own.
        TranslatorReset();
        TranslatorInitialize(TC_BINARY_DIR "/locale", false);
    }
    // A test may have left the translator pointing into its scratch directory, so the build's
    // directory is set again before the environment is restored.
    void TearDown() override {
        TranslatorReset();
        TranslatorInitialize(TC_BINARY_DIR "/locale", false);
        if (hadLanguage)
            setenv("LANGUAGE", savedLanguage.c_str(), 1);
        else
            unsetenv("LANGUAGE");
        std::setlocale(LC_ALL, "C");
    }

    // Tells a variable that was unset from one that was set but empty, so that TearDown restores
    // exactly what it found.
    bool hadLanguage = false;
    std::string savedLanguage;
    scratch::ScratchDirectory directory;
    // Must stay below directory: members are initialised in the order of declaration, and this one
    // reads the other's path.
    const fs::path root{directory.Path()};
};

// Expected texts are spelled as UTF-8 bytes. Some literals are split after an escape because a hex
// escape takes in every hex digit that follows: without the split, the "f" of "fung" would become
// part of \xBC.
TEST_F(TranslateTest, ComponentCatalogGivesGermanTexts) {
    TranslatorAddCatalog("kpw"); // a catalog that is not installed is simply skipped
    TranslatorAddCatalog("tcfirewire");
    EXPECT_EQ(Translate("Device not found"), "Ger\xC3\xA4t nicht gefunden");
    EXPECT_EQ(Translate("running"), "l\xC3\xA4uft");
    EXPECT_EQ(Translate("Device Diagnosis for %s"), "Ger\xC3\xA4tediagnose f\xC3\xBCr %s");
    EXPECT_EQ(Translate("Ran on CPU "), "Lief auf CPU ");
    EXPECT_EQ(Translate("Not in any catalog"), "Not in any catalog");
    EXPECT_EQ(Translate(""), ""); // never the catalog header

    // Every way the port count test fails reads in German.
    const std::pair<const char*, const char*> portCountErrors[] = {
        {"Self-ID packet check failed", "Pr\xC3\xBC"
                                        "fung eines Self-ID-Pakets fehlgeschlagen"},
        {"Self-ID data has errors", "Self-ID-Daten sind fehlerhaft"},
        {"Bus reset during self-ID read", "Busreset w\xC3\xA4hrend des Lesens der Self-ID-Daten"},
        {"Self-ID sequence is malformed", "Self-ID-Sequenz ist fehlerhaft aufgebaut"},
    };
    for (const auto& [key, german] : portCountErrors)
        EXPECT_EQ(Translate(key), german);

    // Errors show the translated message; their key stays the source text.
    OrvError error("Test not found", "PortCountTest", "");
    // The message is the translated key, a colon and the detail text. Only the key is translated,
    // "PortCountTest" passes through as given.
    EXPECT_STREQ(error.what(), "Test nicht gefunden: PortCountTest");
    EXPECT_NE(error.GetXml().find("key=\"Test not found\""), std::string::npos);
}

TEST_F(TranslateTest, ConfigurationRomTestTextsAreGerman) {
    TranslatorAddCatalog("tcfirewire");
    const std::pair<const char*, const char*> texts[] = {
        {"Configuration ROM Test", "Konfigurations-ROM-Test"},
        {"Checks the node's configuration ROM", "Pr\xC3\xBC"
                                                "ft das Konfigurations-ROM des Knotens"},
        {"Configuration ROM not available", "Konfigurations-ROM nicht verf\xC3\xBCgbar"},
        {"Configuration ROM CRC mismatch", "CRC des Konfigurations-ROMs stimmt nicht"},
        {"Configuration ROM bus name is not 1394",
         "Busname des Konfigurations-ROMs ist nicht 1394"},
        {"Configuration ROM GUID mismatch", "GUID des Konfigurations-ROMs stimmt nicht \xC3\xBC"
                                            "berein"},
        {"Configuration ROM entry out of bounds", "Eintrag des Konfigurations-ROMs liegt au\xC3\x9F"
                                                  "erhalb des ROMs"},
    };
    for (const auto& [source, german] : texts)
        EXPECT_EQ(Translate(source), german) << source;
}

TEST_F(TranslateTest, TheBusDiagnosisAndThePropertiesReadInGerman) {
    TranslatorAddCatalog("tcfirewire");
    const std::pair<const char*, const char*> texts[] = {
        {"Bus does not have one root", "Bus hat nicht genau einen Root-Knoten"},
        // Bus terms as FireWire engineers say them in German.
        {"contender", "Contender"},
        {"Node has more than one parent port", "Knoten hat mehr als einen Parent-Port"},
        {"Ports do not pair up", "Ports bilden keine Paare"},
        {"Gap counts differ", "Gap-Counts weichen ab"},
        {"Bus files not written", "Busdateien nicht geschrieben"},
        {"Bus Diagnosis", "Busdiagnose"},
        {"Speed", "Geschwindigkeit"},
        {"Connected to port %u of %s", "Verbunden mit Port %u von %s"},
    };
    // The placeholders %u and %s have to come back unchanged and in the same order, as the lookup
    // itself fills in nothing.
    for (const auto& [text, german] : texts)
        EXPECT_EQ(Translate(text), german);
}

TEST_F(TranslateTest, PluralsFollowTheLanguagesCount) {
    TranslatorAddCatalog("tcfirewire");
    EXPECT_EQ(
        TranslatePlural("%zu node has no parent port: %s", "%zu nodes have no parent port: %s", 1),
        "%zu Knoten hat keinen Parent-Port: %s");
    // The same pair of source forms is passed for each count, and the count alone picks the German
    // form: 1 gives "hat", 3 gives "haben".
    EXPECT_EQ(
        TranslatePlural("%zu node has no parent port: %s", "%zu nodes have no parent port: %s", 3),
        "%zu Knoten haben keinen Parent-Port: %s");
    // A text no catalog holds keeps the source form that fits the count.
    EXPECT_EQ(TranslatePlural("%u apple", "%u apples", 1), "%u apple");
    // Zero takes the plural source form; of the counts tried here only 1 takes the singular.
    EXPECT_EQ(TranslatePlural("%u apple", "%u apples", 0), "%u apples");
}

// The locale stays C.UTF-8 and the catalog is added, so the missing language alone is what keeps
// the source text.
TEST_F(TranslateTest, WithoutLanguageTheSourceTextIsKept) {
    unsetenv("LANGUAGE");
    TranslatorAddCatalog("tcfirewire");
    EXPECT_EQ(Translate("Device not found"), "Device not found");
}

// A catalog that answers with the source text counts as having no translation, and the search goes
// on to the next. "Test" therefore stops at the first catalog, while "Error" falls through to the
// second.
TEST_F(TranslateTest, FirstCatalogWithADifferentTextWins) {
    WriteCatalog(root / "de/LC_MESSAGES/first.mo", {{"Error", "Error"}, {"Test", "Erster Test"}});
    WriteCatalog(root / "de/LC_MESSAGES/second.mo",
                 {{"Error", "Zweiter Fehler"}, {"Test", "Zweiter Test"}});
    // Catalogs are looked for as <directory>/<language>/LC_MESSAGES/<name>.mo, hence the paths
    // written above.
    TranslatorInitialize(root.c_str(), false);
    EXPECT_EQ(TranslatorGetPath(), root.string());

    TranslatorAddCatalog("first");
    TranslatorAddCatalog("second");
    TranslatorAddCatalog("first"); // already there: keeps its place
    EXPECT_EQ(Translate("Test"), "Erster Test");
    EXPECT_EQ(Translate("Error"), "Zweiter Fehler"); // "first" answers with the source text

    // A reset drops the catalogs but keeps the directory: both are found again without another
    // initialisation, now in the opposite order.
    TranslatorReset();
    TranslatorAddCatalog("second");
    TranslatorAddCatalog("first");
    EXPECT_EQ(Translate("Test"), "Zweiter Test");
}

TEST_F(TranslateTest, InitialisingAgainRebindsAddedCatalogs) {
    WriteCatalog(root / "one/de/LC_MESSAGES/moved.mo", {{"Nodes", "Knoten eins"}});
    WriteCatalog(root / "two/de/LC_MESSAGES/moved.mo", {{"Nodes", "Knoten zwei"}});
    TranslatorInitialize((root / "one").c_str(), false);
    TranslatorAddCatalog("moved");
    EXPECT_EQ(Translate("Nodes"), "Knoten eins");
    // The catalog is not added again. Its name stays registered and is bound to the new directory,
    // and the text kept from the old one must not be returned.
    TranslatorInitialize((root / "two").c_str(), false);
    EXPECT_EQ(Translate("Nodes"), "Knoten zwei");
}

TEST_F(TranslateTest, DefaultDirectoryIsBesideTheLibrary) {
    TranslatorInitialize(nullptr, false);
    // A null directory selects the default. Only the expected side is made canonical here, so the
    // translator has to report a path that is already resolved.
    EXPECT_EQ(fs::path(TranslatorGetPath()), fs::canonical(TC_BINARY_DIR "/locale"));
    TranslatorAddCatalog("tcfirewire");
    EXPECT_EQ(Translate("Invalid XML"), "Ung\xC3\xBCltiges XML");
}

// Texts are looked up once and kept; what is kept must follow the language, both ways.
TEST_F(TranslateTest, KeptTextsFollowTheLanguage) {
    TranslatorAddCatalog("tcfirewire");
    const std::string german = "Ger\xC3\xA4t nicht gefunden";
    EXPECT_EQ(Translate("Device not found"), german);
    unsetenv("LANGUAGE");
    EXPECT_EQ(Translate("Device not found"), "Device not found");
    setenv("LANGUAGE", "de", 1);
    EXPECT_EQ(Translate("Device not found"), german);
    // The plain C locale ignores LANGUAGE.
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    // LANGUAGE is still "de" at this point, so kept texts have to depend on the locale as well as
    // on the variable.
    EXPECT_EQ(Translate("Device not found"), "Device not found");
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(Translate("Device not found"), german);
}

// A command's kept texts are of the language its scope found when it began; the next command
// follows a change. Outside any scope every text follows it at once.
TEST_F(TranslateTest, AScopeKeepsItsLanguageAndTheNextOneFollowsAChange) {
    TranslatorAddCatalog("tcfirewire");
    const std::string german = "Ger\xC3\xA4t nicht gefunden";
    {
        const TranslationScope command;
        EXPECT_EQ(Translate("Device not found"), german);
        unsetenv("LANGUAGE");
        EXPECT_EQ(Translate("Device not found"), german); // kept, and not checked again
        {
            // A nested scope looks at the language afresh when it begins rather than taking over
            // the German of the scope around it.
            const TranslationScope nested; // a command sent from inside the first
            EXPECT_EQ(Translate("Device not found"), "Device not found");
        }
    }
    {
        // This scope starts after LANGUAGE was removed, so neither the text kept as German before
        // nor one not yet looked up in this test comes back translated.
        const TranslationScope command;
        EXPECT_EQ(Translate("Device not found"), "Device not found");
        EXPECT_EQ(Translate("running"), "running");
    }
    setenv("LANGUAGE", "de", 1);
    EXPECT_EQ(Translate("Device not found"), german);
    EXPECT_EQ(TranslatePlural("%u apple", "%u apples", 2), "%u apples");
}

// What changes the translations while a scope lives is seen at once: the scope trusts only
// translations that stayed as it found them.
TEST_F(TranslateTest, AScopeSeesACatalogAddedWhileItLives) {
    WriteCatalog(root / "de/LC_MESSAGES/late.mo", {{"Nodes", "Knoten"}});
    TranslatorInitialize(root.c_str(), false);
    // No catalog has been added yet when the scope begins. Unlike a changed LANGUAGE, changes made
    // through the translator's own functions take effect inside a living scope.
    const TranslationScope command;
    EXPECT_EQ(Translate("Nodes"), "Nodes");
    TranslatorAddCatalog("late");
    EXPECT_EQ(Translate("Nodes"), "Knoten");
    TranslatorReset();
    EXPECT_EQ(Translate("Nodes"), "Nodes");
}

// The generation names the translations: the same while nothing changes, a new one after each
// change of language, catalogs or directory, in a scope and outside.
TEST_F(TranslateTest, TheGenerationChangesWithEveryChangeOfTheTranslations) {
    TranslatorAddCatalog("tcfirewire");
    std::vector<std::uint64_t> seen{TranslationGeneration()};
    EXPECT_EQ(TranslationGeneration(), seen.back());
    TranslatorAddCatalog("tcfirewire"); // already there: nothing changes
    EXPECT_EQ(TranslationGeneration(), seen.back());
    {
        const TranslationScope command;
        EXPECT_EQ(TranslationGeneration(), seen.back());
    }
    // The second step returns to the language the test began with, and the fourth sets the
    // directory already in use. Both still need a new number, as does adding a catalog that is not
    // installed.
    const std::function<void()> changes[] = {
        [] { unsetenv("LANGUAGE"); },
        [] { setenv("LANGUAGE", "de", 1); },
        [] { TranslatorAddCatalog("kpw"); },
        [] { TranslatorInitialize(TC_BINARY_DIR "/locale", false); },
        [] { TranslatorReset(); },
    };
    for (const auto& change : changes) {
        change();
        const std::uint64_t now = TranslationGeneration();
        // Compares with all earlier generations, not just the last, so a number may not come back
        // even when the translations are the same as before.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << seen.size();
        seen.push_back(now);
        // Opening a scope must not itself count as a change. It ends with the loop body, so each
        // change happens outside any scope.
        const TranslationScope command;
        EXPECT_EQ(TranslationGeneration(), now);
    }
}

TEST_F(TranslateTest, ACatalogAddedLaterTranslatesTextsAlreadyLookedUp) {
    WriteCatalog(root / "de/LC_MESSAGES/silent.mo", {{"Error", "Fehler"}});
    WriteCatalog(root / "de/LC_MESSAGES/late.mo", {{"Nodes", "Knoten"}});
    TranslatorInitialize(root.c_str(), false);
    TranslatorAddCatalog("silent");
    // This lookup finds nothing, and that result must not be kept once another catalog arrives.
    EXPECT_EQ(Translate("Nodes"), "Nodes");
    TranslatorAddCatalog("late");
    EXPECT_EQ(Translate("Nodes"), "Knoten");
    EXPECT_EQ(Translate("Error"), "Fehler");
}

// Texts made at run time must not make the kept texts grow without end, nor lose a translation
// when the store starts afresh.
TEST_F(TranslateTest, ManyDifferentTextsLeaveTranslationsRight) {
    TranslatorAddCatalog("tcfirewire");
    for (int i = 0; i < 10000; ++i) {
        const std::string text = "detail " + std::to_string(i);
        ASSERT_EQ(Translate(text), text);
        // Checked at 0, 1000 and so on up to 9000, between the new texts, so that a real
        // translation is asked for again at many fill levels of the store.
        if (i % 1000 == 0) {
            ASSERT_EQ(Translate("running"), "l\xC3\xA4uft") << i;
        }
    }
    EXPECT_EQ(Translate("running"), "l\xC3\xA4uft");
}

TEST_F(TranslateTest, TranslatingWhileCatalogsChangeIsSafe) {
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                const std::string text = Translate("Invalid Command");
                // Either text is right, because a reader may look just before or just after a
                // catalog is added or dropped. A failed assertion leaves only this thread's
                // lambda; the other threads run on.
                ASSERT_TRUE(text == "Invalid Command" || text == "Ung\xC3\xBCltiger Befehl")
                    << text;
            }
        });
    }
    // Commands on threads of their own, each in its scope, while the catalogs change.
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                const TranslationScope command;
                const std::uint64_t generation = TranslationGeneration();
                for (int j = 0; j < 5; ++j) {
                    const std::string text = Translate("Invalid Command");
                    ASSERT_TRUE(text == "Invalid Command" || text == "Ung\xC3\xBCltiger Befehl")
                        << text;
                }
                // The generation may rise while the scope lives, since catalogs change on the main
                // thread, but it must not go back.
                ASSERT_GE(TranslationGeneration(), generation);
            }
        });
    }
    // Each round uses a new absent name, so the list of catalogs really changes. The reset in
    // every tenth round drops them all, and the next round adds "tcfirewire" again. LANGUAGE is
    // left alone, as setenv must not run beside getenv in other threads.
    for (int i = 0; i < 50; ++i) {
        TranslatorAddCatalog("tcfirewire");
        TranslatorAddCatalog(("absent" + std::to_string(i)).c_str());
        TranslatorInitialize(TC_BINARY_DIR "/locale", false);
        if (i % 10 == 9)
            TranslatorReset();
    }
    // Every thread has to be joined before the vector goes, because destroying a joinable
    // std::thread ends the program.
    for (std::thread& reader : readers)
        reader.join();
}

} // namespace
