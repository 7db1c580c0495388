// The streams' fast paths: the writer's buffer edges, the reader's remembered factories and
// kind checks, and streams that are not the framework's own.
#include "framework/errors.h"
#include "framework/persistence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

class PsBase : public Persistent {
public:
    void CopyFromPointer(const Persistent*) override {}
    Persistent* CreateCopy() const override { return nullptr; }
};

class PsText : public PsBase {
public:
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistString(stream, dir, text);
        PersistInt32(stream, dir, number);
    }
    const char* GetRealClassName() const override { return "PsText"; }
    std::string text;
    std::int32_t number = 0;
};

class PsOther : public PsBase {
public:
    void ReadAndWrite(ptstream&, direction, unsigned int) override {}
    const char* GetRealClassName() const override { return "PsOther"; }
};

// Registered under PsText's name while a stream reads, to show which factory the reader uses.
class PsTextShadow : public PsText {};

Persistent* CreateShadow() {
    return new PsTextShadow;
}

const ClassRegistration shadowRegistration{"PsText", &CreateShadow, nullptr};

// Reading it registers the shadow of PsText, or takes the shadow away again.
class PsSwitch : public PsBase {
public:
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistBool(stream, dir, shadow);
        if (dir != input)
            return;
        if (shadow)
            PersistentClassRegistry::RegisterPersistentClass(shadowRegistration);
        else
            PersistentClassRegistry::UnregisterPersistentClass(shadowRegistration);
    }
    const char* GetRealClassName() const override { return "PsSwitch"; }
    bool shadow = false;
};

class PsList : public PsBase {
public:
    ~PsList() override {
        for (PsBase* item : items)
            delete item;
    }
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistOwnedVector(stream, dir, items);
    }
    const char* GetRealClassName() const override { return "PsList"; }
    std::vector<PsBase*> items;
};

ClassRegistrar<PsText> textRegistrar;
ClassRegistrar<PsOther> otherRegistrar;
ClassRegistrar<PsSwitch> switchRegistrar;
ClassRegistrar<PsList> listRegistrar;

std::string Written(const Persistent* root) {
    MemorySink sink;
    optstream out(sink, 1);
    out << root;
    out.Finish();
    EXPECT_EQ(out.BytesWritten(), sink.bytes.size());
    return sink.bytes;
}

// The bytes of a field as the file format lays them out.
void AppendU32(std::string& bytes, std::uint32_t value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void AppendText(std::string& bytes, const std::string& text) {
    AppendU32(bytes, static_cast<std::uint32_t>(text.size()));
    bytes += text;
}

// Texts around the writer's 64 KiB buffer, so that fields end just before, on and after its
// edge and one text does not fit in it at all.
TEST(PersistenceStreamsTest, TextsAcrossTheBufferEdgeRoundTripByteForByte) {
    const std::size_t sizes[] = {0, 1, 65535 - 40, 65536, 65536 + 7, 200000, 3, 65520};
    PsList list;
    std::string expected = "ORVSTATE";
    AppendU32(expected, 1);
    expected += '\x01';
    AppendText(expected, "PsList");
    const std::uint64_t count = std::size(sizes);
    expected.append(reinterpret_cast<const char*>(&count), sizeof count);
    int number = 0;
    for (std::size_t size : sizes) {
        auto* text = new PsText;
        text->text.assign(size, static_cast<char>('a' + number % 26));
        text->number = ++number;
        list.items.push_back(text);
        expected += '\x01';
        AppendText(expected, "PsText");
        AppendText(expected, text->text);
        AppendU32(expected, static_cast<std::uint32_t>(text->number));
    }
    const std::string bytes = Written(&list);
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected);

    iptstream in(bytes.data(), bytes.size());
    std::unique_ptr<PsList> back(in.ReadOwned<PsList>());
    EXPECT_TRUE(in.AtEnd());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->items.size(), list.items.size());
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        const auto* text = dynamic_cast<const PsText*>(back->items[i]);
        ASSERT_NE(text, nullptr) << i;
        EXPECT_TRUE(text->text == static_cast<const PsText*>(list.items[i])->text) << i;
        EXPECT_EQ(text->number, static_cast<int>(i) + 1);
    }
}

// A class registered or unregistered while a stream reads counts from the next object on,
// although the stream has met the name before.
TEST(PersistenceStreamsTest, RegistryChangesDuringAReadTakeEffectAtOnce) {
    PsList list;
    auto* shadowOn = new PsSwitch;
    shadowOn->shadow = true;
    list.items = {new PsText, shadowOn, new PsText, new PsSwitch, new PsText};
    const std::string bytes = Written(&list);

    iptstream in(bytes.data(), bytes.size());
    std::unique_ptr<PsList> back(in.ReadOwned<PsList>());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->items.size(), 5u);
    EXPECT_EQ(dynamic_cast<PsTextShadow*>(back->items[0]), nullptr);
    EXPECT_NE(dynamic_cast<PsTextShadow*>(back->items[2]), nullptr);
    EXPECT_EQ(dynamic_cast<PsTextShadow*>(back->items[4]), nullptr);
    EXPECT_NE(dynamic_cast<PsText*>(back->items[4]), nullptr);
}

// The answer of a kind check is remembered per class and per check: passing one check does not
// let an object of the same class pass another.
TEST(PersistenceStreamsTest, KindChecksStayApartPerExpectedKind) {
    std::string bytes = "ORVSTATE";
    AppendU32(bytes, 1);
    for (int i = 0; i < 3; ++i) {
        bytes += '\x01';
        AppendText(bytes, "PsText");
        AppendText(bytes, "");
        AppendU32(bytes, 0);
    }
    const std::uint64_t first = 0;
    for (int i = 0; i < 2; ++i) {
        bytes += '\x02';
        bytes.append(reinterpret_cast<const char*>(&first), sizeof first);
    }

    iptstream in(bytes.data(), bytes.size());
    std::unique_ptr<PsBase> asBase(in.ReadOwned<PsBase>());
    std::unique_ptr<PsText> asText(in.ReadOwned<PsText>());
    EXPECT_NE(asBase, nullptr);
    EXPECT_NE(asText, nullptr);
    EXPECT_THROW(in.ReadOwned<PsOther>(), OrvError);

    iptstream references(bytes.data(), bytes.size());
    std::unique_ptr<PsText> a(references.ReadOwned<PsText>());
    std::unique_ptr<PsText> b(references.ReadOwned<PsText>());
    std::unique_ptr<PsText> c(references.ReadOwned<PsText>());
    EXPECT_EQ(references.ReadReference<PsBase>(), a.get());
    try {
        references.ReadReference<PsOther>();
        ADD_FAILURE() << "a text object passed as another kind";
    } catch (const OrvError& error) {
        EXPECT_NE(error.GetDetail().find("of the wrong kind"), std::string::npos)
            << error.GetDetail();
    }
}

// A stream class of someone else's is neither of the framework's two: the field encodings
// refuse it in either direction, as they refuse a stream of the wrong direction.
class ForeignStream : public ptstream {
public:
    bool IsInput() const override { return answer; }
    bool answer = false;
};

TEST(PersistenceStreamsTest, FieldsRefuseStreamsOfAnotherKindOrDirection) {
    std::string header = "ORVSTATE";
    AppendU32(header, 1);
    iptstream in(header.data(), header.size());
    std::int32_t number = 0;
    std::string text;
    EXPECT_THROW(PersistInt32(in, output, number), OrvError);
    EXPECT_THROW(PersistString(in, output, text), OrvError);

    for (bool answer : {false, true}) {
        ForeignStream foreign;
        foreign.answer = answer;
        EXPECT_THROW(PersistInt32(foreign, output, number), OrvError) << answer;
        EXPECT_THROW(PersistInt32(foreign, input, number), OrvError) << answer;
        EXPECT_THROW(PersistString(foreign, input, text), OrvError) << answer;
    }

    MemorySink sink;
    optstream out(sink, 1);
    EXPECT_THROW(PersistInt32(out, input, number), OrvError);
    EXPECT_THROW(ReadCount(out, 1), OrvError);
}

} // namespace
