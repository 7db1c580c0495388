// SharedText: equal texts share one copy, holders keep value semantics, the persisted form is a
// plain string's, and holders on many threads may take and let go of one text at once.

#include "engine/shared_text.h"

#include "framework/persistence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

TEST(SharedText, EqualTextsShareOneCopyAndOthersDoNot) {
    const SharedText caption("Port Count Test");
    const SharedText again(std::string("Port Count Test"));
    const SharedText other("Bus Stability Test");
    EXPECT_EQ(caption, again);
    EXPECT_EQ(caption.c_str(), again.c_str());
    EXPECT_NE(caption.c_str(), other.c_str());
    EXPECT_EQ(caption.size(), 15u);

    const SharedText none;
    const SharedText emptyText("");
    const SharedText nullText(static_cast<const char*>(nullptr));
    for (const SharedText* empty : {&none, &emptyText, &nullText}) {
        EXPECT_TRUE(empty->empty());
        EXPECT_EQ(empty->str(), "");
    }
}

TEST(SharedText, AHolderChangedLeavesTheOthersTheirText) {
    SharedText first("Caption");
    SharedText copy(first);
    copy = "Changed";
    EXPECT_EQ(first, "Caption");
    EXPECT_EQ(copy, "Changed");

    SharedText moved(std::move(copy));
    EXPECT_EQ(moved, "Changed");
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): a moved-from holder is empty

    SharedText& alias = first;
    first = alias;
    EXPECT_EQ(first, "Caption");
    first = std::move(alias);
    EXPECT_EQ(first, "Caption");

    first.swap(moved);
    EXPECT_EQ(first, "Changed");
    EXPECT_EQ(moved, "Caption");
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(first + "!", "Changed!");
}

TEST(SharedText, ACopyOutlivesTheHolderItCameFromAndTheTextComesBackAfterTheLast) {
    auto original = std::make_unique<SharedText>(std::string(40, 'x'));
    const SharedText copy(*original);
    original.reset();
    EXPECT_EQ(copy.str(), std::string(40, 'x'));

    { const SharedText last(std::string(41, 'y')); }
    const SharedText madeAgain(std::string(41, 'y'));
    EXPECT_EQ(madeAgain.str(), std::string(41, 'y'));
}

// Copies nobody holds are kept a while and then freed in a sweep: the held ones survive it.
TEST(SharedText, TextsLetGoInTheirThousandsLeaveTheHeldOnesIntact) {
    const auto textOf = [](int i) {
        return "A text long enough for the heap, number " + std::to_string(i);
    };
    std::vector<SharedText> held;
    for (int i = 0; i < 3000; ++i)
        held.emplace_back(textOf(i));
    for (int i = 0; i < 3000; ++i)
        if (i % 10 != 0)
            held[static_cast<std::size_t>(i)].clear();
    for (int i = 0; i < 3000; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        if (i % 10 == 0)
            EXPECT_EQ(held[at], textOf(i));
        else
            held[at] = textOf(i); // made again
    }
    for (int i = 0; i < 3000; ++i)
        EXPECT_EQ(held[static_cast<std::size_t>(i)].str(), textOf(i));
}

// One field of each kind, persisted side by side.
class StTexts : public Persistent {
public:
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int /*version*/) override {
        PersistSharedText(stream, dir, shared);
        PersistString(stream, dir, plain);
    }
    void CopyFromPointer(const Persistent* other) override { CopyInPlace(this, other); }
    const char* GetRealClassName() const override { return "StTexts"; }
    Persistent* CreateCopy() const override { return new StTexts(*this); }

    SharedText shared;
    std::string plain;
};

ClassRegistrar<StTexts> textsRegistrar;

TEST(SharedText, IsPersistedAsAPlainStringAndReadBackIntoTheSharedCopy) {
    for (const std::string& text :
         {std::string(), std::string("Counts the ports"), std::string(70000, 'z')}) {
        StTexts texts;
        texts.shared = text;
        texts.plain = text;
        MemorySink sink;
        optstream out(sink, 1);
        out << static_cast<const Persistent*>(&texts);
        out.Finish();

        // Both fields are a length and the characters, so the object's bytes end in two halves
        // alike.
        const std::string field = std::string(sink.bytes.end() - 2 * (text.size() + 4),
                                              sink.bytes.end() - (text.size() + 4));
        EXPECT_EQ(field, sink.bytes.substr(sink.bytes.size() - (text.size() + 4))) << text.size();

        const SharedText held(text);
        iptstream in(sink.bytes.data(), sink.bytes.size());
        std::unique_ptr<StTexts> back(in.ReadOwned<StTexts>());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->shared, text);
        EXPECT_EQ(back->plain, text);
        if (!text.empty()) {
            EXPECT_EQ(back->shared.c_str(), held.c_str());
        }
    }
}

// Threads take, copy, change and let go of holders of a few texts at once, so that a last
// holder letting go meets another finding the same text (ThreadSanitizer and AddressSanitizer
// builds watch the table and the copies).
TEST(SharedText, HoldersOnManyThreadsTakeAndLetGoOfOneTextAtOnce) {
    const std::vector<std::string> texts = {"Port Count Test", "Firewire Adapter Test",
                                            "Checks the node's configuration ROM"};
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t)
        threads.emplace_back([&texts, &mismatches, t] {
            for (int i = 0; i < 5000; ++i) {
                const std::string& text = texts[(t + static_cast<std::size_t>(i)) % texts.size()];
                SharedText held(text);
                SharedText copy(held);
                held = texts[static_cast<std::size_t>(i) % texts.size()];
                if (copy.str() != text)
                    ++mismatches[t];
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int count : mismatches)
        EXPECT_EQ(count, 0);
}

} // namespace
