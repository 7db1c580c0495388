/*
 * Checks that object graphs survive a trip through the binary state stream and that malformed
 * input is refused without leaving objects behind. The Pt classes are small persistent types with
 * differing rules on ownership, references and validation. Tests take their bytes either from
 * WriteToBytes, which runs the real writer, or from Bytes, which spells the format out by hand, so
 * reader and writer can be checked against it separately. ReadFailure turns a failed read into its
 * error detail. Constructors and destructors move liveObjects, and the fixture compares that
 * counter before and after each test.
 */
#include "framework/errors.h"
#include "framework/persistence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace {

// Objects of the classes below that are alive: reading must leave none behind on failure.
std::atomic<int> liveObjects{0};

class Counted : public Persistent {
public:
    Counted() { ++liveObjects; }
    // A copy runs the destructor later, so it has to be counted here too, or the counter would
    // fall below its baseline. Assignment creates no object and leaves the counter alone.
    Counted(const Counted&) : Persistent() { ++liveObjects; }
    Counted& operator=(const Counted&) = default;
    ~Counted() override { --liveObjects; }
};

class PtLeaf : public Counted {
public:
    PtLeaf() = default;
    // Written by hand because std::atomic cannot be copied; its value is loaded instead. A field
    // added to the class must be added to this list as well, or copies silently get its default.
    // The vector of leaves in PtNode needs this constructor when it grows.
    PtLeaf(const PtLeaf& other)
        : Counted(other), number(other.number), unsignedNumber(other.unsignedNumber),
          big(other.big), unsignedBig(other.unsignedBig), flag(other.flag),
          atomicFlag(other.atomicFlag.load()), label(other.label) {}

    // One function serves both directions, so the order of these calls is the byte layout.
    // Bytes::LeafFields repeats the same order by hand and has to change together with it.
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistInt32(stream, dir, number);
        PersistUInt32(stream, dir, unsignedNumber);
        PersistInt64(stream, dir, big);
        PersistUInt64(stream, dir, unsignedBig);
        PersistBool(stream, dir, flag);
        PersistBool(stream, dir, atomicFlag);
        PersistString(stream, dir, label);
    }
    // The atomic member leaves the class without a usable assignment operator, so the copy goes
    // through CopyInPlace.
    void CopyFromPointer(const Persistent* other) override { CopyInPlace(this, other); }
    const char* GetRealClassName() const override { return "PtLeaf"; }
    Persistent* CreateCopy() const override { return new PtLeaf(*this); }

    std::int32_t number = 0;
    std::uint32_t unsignedNumber = 0;
    std::int64_t big = 0;
    std::uint64_t unsignedBig = 0;
    bool flag = false;
    std::atomic<bool> atomicFlag{false};
    std::string label;
};

// A node owns a leaf and child nodes, refers to a leaf and a node it does not own, and holds
// leaves by value.
class PtNode : public Counted {
public:
    PtNode() = default;
    // Two nodes with the same leaf and children would both delete them.
    PtNode(const PtNode&) = delete;
    // Frees just the owned pointers. A sibling's shared or peer may already dangle at this point,
    // as when a is deleted before b in SampleGraph, so neither may be followed here. Null children
    // are harmless to delete.
    ~PtNode() override {
        delete leaf;
        for (PtNode* child : children)
            delete child;
    }

    // The leaf precedes shared so that shared can refer to the node's own leaf: a reference is
    // accepted only for an object that came earlier in the stream. Likewise children come before
    // peer.
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistString(stream, dir, name);
        PersistOwned(stream, dir, leaf);
        PersistReference(stream, dir, shared);
        PersistOwnedVector(stream, dir, children);
        PersistReference(stream, dir, peer);
        PersistValueVector(stream, dir, values);
    }
    void CopyFromPointer(const Persistent*) override {}
    const char* GetRealClassName() const override { return "PtNode"; }
    Persistent* CreateCopy() const override { return nullptr; }

    std::string name;
    PtLeaf* leaf = nullptr;
    PtLeaf* shared = nullptr;
    std::vector<PtNode*> children;
    PtNode* peer = nullptr;
    std::vector<PtLeaf> values;
};

// Has no fields and is unrelated to PtLeaf. It stands in an owned leaf field as a class that
// exists but does not fit.
class PtOther : public Counted {
public:
    void ReadAndWrite(ptstream&, direction, unsigned int) override {}
    void CopyFromPointer(const Persistent*) override {}
    const char* GetRealClassName() const override { return "PtOther"; }
    Persistent* CreateCopy() const override { return new PtOther(*this); }
};

// Refuses a negative value after reading it, as a class that validates its fields would.
class PtPicky : public Counted {
public:
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistInt32(stream, dir, value);
        // The check applies to reading alone, so a negative value can still be written. By now the
        // four bytes are consumed, which leaves the stream at the next field for a caller that
        // catches the error.
        if (dir == input && value < 0)
            throw OrvError("Invalid state file", "negative value", "");
    }
    void CopyFromPointer(const Persistent*) override {}
    const char* GetRealClassName() const override { return "PtPicky"; }
    Persistent* CreateCopy() const override { return new PtPicky(*this); }
    std::int32_t value = 0;
};

// Carries on after an owned field failed to read, then follows a reference: the reference
// must not reach the object that was deleted.
class PtTolerant : public Counted {
public:
    ~PtTolerant() override { delete owned; }
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        try {
            PersistOwned(stream, dir, owned);
        } catch (const OrvError&) {
            // Keeps the destructor from deleting an object that the failed read has already
            // disposed of.
            owned = nullptr;
        }
        PersistReference(stream, dir, link);
    }
    void CopyFromPointer(const Persistent*) override {}
    const char* GetRealClassName() const override { return "PtTolerant"; }
    Persistent* CreateCopy() const override { return nullptr; }
    PtPicky* owned = nullptr;
    PtPicky* link = nullptr;
};

class PtChain : public Counted {
public:
    // Deletes the rest of the chain recursively, one call level per link, which stays shallow for
    // the lengths of about 32 used here.
    ~PtChain() override { delete next; }
    void ReadAndWrite(ptstream& stream, direction dir, unsigned int) override {
        PersistOwned(stream, dir, next);
    }
    void CopyFromPointer(const Persistent*) override {}
    const char* GetRealClassName() const override { return "PtChain"; }
    Persistent* CreateCopy() const override { return nullptr; }
    PtChain* next = nullptr;
};

// These objects register the classes during static initialization. A class name passed to
// Bytes::New has to be among them for its object to be created; otherwise reading stops with an
// unknown class error before reaching the rule under test.
ClassRegistrar<PtLeaf> leafRegistrar;
ClassRegistrar<PtNode> nodeRegistrar;
ClassRegistrar<PtOther> otherRegistrar;
ClassRegistrar<PtPicky> pickyRegistrar;
ClassRegistrar<PtTolerant> tolerantRegistrar;
ClassRegistrar<PtChain> chainRegistrar;

// Builds stream bytes by hand, field by field, in the file format.
class Bytes {
public:
    // Each instance starts with the 12-byte header, eight characters and a four-byte version, so
    // the first object's tag lies at offset 12.
    Bytes() {
        data = "ORVSTATE";
        U32(1);
    }
    // Copies the value's bytes as they lie in memory, so integers take the byte order of the
    // machine. The round trip test expects version 1 as 01 00 00 00, which matches on a
    // little-endian one.
    Bytes& Raw(const void* bytes, std::size_t count) {
        data.append(static_cast<const char*>(bytes), count);
        return *this;
    }
    Bytes& U8(std::uint8_t v) { return Raw(&v, 1); }
    Bytes& U32(std::uint32_t v) { return Raw(&v, 4); }
    Bytes& U64(std::uint64_t v) { return Raw(&v, 8); }
    // A four-byte length precedes the characters and no terminator follows, so text may contain
    // zero bytes.
    Bytes& Str(const std::string& s) {
        U32(static_cast<std::uint32_t>(s.size()));
        return Raw(s.data(), s.size());
    }
    // A pointer field begins with a one-byte tag: 0 for null, 1 for a new object followed by its
    // class name and fields, 2 for an object already in the stream followed by its eight-byte
    // index. Indexes count from 0 in the order objects begin, so the root is 0.
    Bytes& Null() { return U8(0); }
    Bytes& New(const std::string& className) { return U8(1).Str(className); }
    Bytes& Earlier(std::uint64_t index) { return U8(2).U64(index); }
    // A leaf's fields: number, the three other integers, two booleans and the label.
    Bytes& LeafFields(std::int32_t number, std::uint8_t flag = 1, const std::string& label = "") {
        // With an empty label this comes to 4 + 4 + 8 + 8 + 1 + 1 + 4 = 30 bytes.
        U32(static_cast<std::uint32_t>(number)).U32(0).U64(0).U64(0).U8(flag).U8(0);
        return Str(label);
    }
    std::string data;
};

std::string WriteToBytes(const Persistent* root) {
    MemorySink sink;
    optstream out(sink, 1);
    out << root;
    // Finish has to run before the checks below, since they compare the stream's own count with
    // what has arrived in the sink.
    out.Finish();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(out.BytesWritten(), sink.bytes.size());
    return sink.bytes;
}

// Reads one object; returns the detail of the Invalid state file error, or "" on success.
std::string ReadFailure(const std::string& bytes) {
    try {
        iptstream in(bytes.data(), bytes.size());
        // Stays out of reach of the handler, so when reading throws, the stream must have
        // destroyed the partly built graph itself. The callers' liveObjects checks depend on that.
        Persistent* object = nullptr;
        in >> object;
        delete object;
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "Invalid state file");
        return error.GetDetail();
    }
    // Callers search the result for a piece of the expected message, so an unexpected success
    // fails their check.
    return "";
}

class PersistenceTest : public ::testing::Test {
protected:
    // Taking the baseline per test keeps a leak in one test from failing those that follow.
    // TearDown runs after the locals of the test body are gone, so objects held by them do not
    // count as leaked.
    void SetUp() override { baseline = liveObjects.load(); }
    void TearDown() override { EXPECT_EQ(liveObjects.load(), baseline) << "objects leaked"; }
    int baseline = 0;
};

// root owns leaf and children a and b; b refers to a's leaf and to a; a refers back to root.
std::unique_ptr<PtNode> SampleGraph() {
    auto root = std::make_unique<PtNode>();
    root->name = "root";
    root->leaf = new PtLeaf;
    root->leaf->number = -5;
    root->leaf->unsignedNumber = 0xFFFFFFFFu;
    root->leaf->big = INT64_MIN;
    root->leaf->unsignedBig = UINT64_MAX;
    root->leaf->flag = true;
    root->leaf->atomicFlag = true;
    // The explicit length of 8 keeps the zero byte and the three letters after it; without it the
    // text would end at "with".
    root->leaf->label = std::string("with\0nul", 8);
    auto* a = new PtNode;
    a->name = "a";
    a->leaf = new PtLeaf;
    a->leaf->number = 11;
    a->peer = root.get();
    auto* b = new PtNode;
    b->name = "b";
    b->shared = a->leaf;
    b->peer = a;
    // Writing numbers the objects root 0, its leaf 1, a 2, a's leaf 3 and b 4. Child a must come
    // before b, because b refers to objects 2 and 3. The trailing null checks that empty slots
    // keep their place.
    root->children = {a, b, nullptr};
    root->values.resize(2);
    root->values[1].label = "second";
    return root;
}

TEST_F(PersistenceTest, RoundTripRestoresFieldsStructureAndSharedObjects) {
    // The source graph is destroyed at the end of this statement, so nothing read below can point
    // into it.
    const std::string bytes = WriteToBytes(SampleGraph().get());
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 12), std::string("ORVSTATE\x01\x00\x00\x00", 12));

    iptstream in(bytes.data(), bytes.size());
    std::unique_ptr<PtNode> root(in.ReadOwned<PtNode>());
    EXPECT_TRUE(in.AtEnd());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, "root");
    ASSERT_NE(root->leaf, nullptr);
    EXPECT_EQ(root->leaf->number, -5);
    EXPECT_EQ(root->leaf->unsignedNumber, 0xFFFFFFFFu);
    EXPECT_EQ(root->leaf->big, INT64_MIN);
    EXPECT_EQ(root->leaf->unsignedBig, UINT64_MAX);
    EXPECT_TRUE(root->leaf->flag);
    EXPECT_TRUE(root->leaf->atomicFlag);
    EXPECT_EQ(root->leaf->label, std::string("with\0nul", 8));
    ASSERT_EQ(root->children.size(), 3u);
    PtNode* a = root->children[0];
    PtNode* b = root->children[1];
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(root->children[2], nullptr);
    EXPECT_EQ(a->name, "a");
    // Root is still being read when a's peer is resolved, so an object has to be known to the
    // reader before its own fields are read.
    EXPECT_EQ(a->peer, root.get());
    // The shared leaf is one object again, reached from its owner and from b.
    EXPECT_EQ(b->shared, a->leaf);
    EXPECT_EQ(b->peer, a);
    ASSERT_EQ(root->values.size(), 2u);
    EXPECT_EQ(root->values[1].label, "second");
}

TEST_F(PersistenceTest, WriterUsesTheDocumentedLayout) {
    PtNode node;
    node.name = "n";
    node.leaf = new PtLeaf;
    node.leaf->number = 7;
    node.shared = node.leaf;
    node.values.resize(1);
    // The node is object 0 and its leaf object 1, hence Earlier(1) for shared. The leaf held by
    // value has neither tag nor class name, just its fields after the element count.
    const std::string expected = Bytes()
                                     .New("PtNode")
                                     .Str("n")
                                     .New("PtLeaf")
                                     .LeafFields(7, 0)
                                     .Earlier(1)
                                     .U64(0) // no children
                                     .Null()
                                     .U64(1)
                                     .LeafFields(0, 0)
                                     .data;
    EXPECT_EQ(WriteToBytes(&node), expected);
    EXPECT_EQ(WriteToBytes(nullptr), Bytes().Null().data);
}

TEST_F(PersistenceTest, EveryTruncationIsRefused) {
    const std::string bytes = WriteToBytes(SampleGraph().get());
    // Each proper prefix has to fail, including those that end inside the header, and the detail
    // must give an offset.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const std::string detail = ReadFailure(bytes.substr(0, length));
        EXPECT_NE(detail.find("at offset"), std::string::npos) << "length " << length;
        ASSERT_EQ(liveObjects.load(), baseline) << "length " << length;
    }
}

TEST_F(PersistenceTest, CorruptedBytesNeverCrashOrLeak) {
    const std::string bytes = WriteToBytes(SampleGraph().get());
    for (std::size_t i = 12; i < bytes.size(); ++i) {
        // The masks flip the lowest bit, the highest bit and all bits. A tag of 1, for example,
        // becomes 0, 0x81 and 0xFE, while lengths and counts turn slightly wrong or huge. An
        // exception other than OrvError would escape ReadFailure and fail the test.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = bytes;
            damaged[i] = static_cast<char>(damaged[i] ^ flip);
            ReadFailure(damaged); // may succeed (a changed number); must not crash or leak
            ASSERT_EQ(liveObjects.load(), baseline) << "byte " << i;
        }
    }
}

TEST_F(PersistenceTest, ForeignAndDamagedHeadersAreRefused) {
    const struct {
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"", "too short for its header at offset 0"},
        {"ORVSTAT", "too short for its header at offset 0"},
        {"<?xml version=\"1.0\"?><component/>", "wrong magic) at offset 0"},
    };
    for (const auto& c : cases) {
        try {
            // The constructor itself checks the header, so the next line is reached only if a bad
            // one was accepted.
            iptstream in(c.bytes.data(), c.bytes.size());
            ADD_FAILURE() << "accepted " << c.bytes;
        } catch (const OrvError& error) {
            EXPECT_NE(error.GetDetail().find(c.expected), std::string::npos) << error.GetDetail();
        }
    }
}

// Which versions a reader takes is its caller's choice: the stream reads the header's version
// and tells it.
TEST_F(PersistenceTest, HeaderVersionIsToldNotJudged) {
    for (const std::uint32_t version : {0u, 1u, 7u}) {
        std::string bytes = "ORVSTATE";
        bytes.append(reinterpret_cast<const char*>(&version), sizeof version);
        iptstream in(bytes.data(), bytes.size());
        EXPECT_EQ(in.FormatVersion(), version);
        EXPECT_TRUE(in.AtEnd());
    }
}

TEST_F(PersistenceTest, OnlyRegisteredClassesAreCreated) {
    // The reported offset 12 is where the object's tag starts, not where its name does.
    const std::string detail = ReadFailure(Bytes().New("NoSuchClass").data);
    EXPECT_EQ(detail, "unknown class \"NoSuchClass\" at offset 12");
    // A class name is only ever looked up, never loaded or guessed from.
    EXPECT_NE(ReadFailure(Bytes().New("").data).find("unknown class"), std::string::npos);
}

// A node with the given bytes for its leaf and shared fields and nothing else.
std::string NodeWith(const Bytes& leafAndShared) {
    Bytes bytes;
    bytes.New("PtNode").Str("n");
    // The argument is a Bytes and carries a header of its own, which is cut off here. The leaf's
    // tag lands at offset 28: 12 for the header, 1 + 4 + 6 for the new PtNode and 4 + 1 for its
    // name.
    bytes.data += leafAndShared.data.substr(12);
    bytes.U64(0).Null().U64(0);
    return bytes.data;
}

TEST_F(PersistenceTest, ReferenceFieldsFollowOwnershipRules) {
    // The node itself is object 0 in each case. An owned field accepts just null or a new object,
    // since an earlier one would end up with two owners; a reference field accepts just null or an
    // earlier object of a fitting class. A null leaf takes one byte, which moves the shared field
    // to offset 29.
    const struct {
        const char* label;
        Bytes fields;
        const char* expected;
    } cases[] = {
        {"owned field given an earlier object", Bytes().Earlier(0).Null(),
         "PtLeaf is owned at offset 28"},
        {"owned field given another class", Bytes().New("PtOther").Null(),
         "class \"PtOther\" where a (anonymous namespace)::PtLeaf is expected"},
        {"reference given a new object", Bytes().Null().New("PtLeaf").LeafFields(1),
         "new object where a reference to an earlier one is expected at offset 29"},
        {"reference ahead of reading", Bytes().Null().Earlier(7),
         "reference to object 7 not read yet"},
        {"reference to an object of another class", Bytes().Null().Earlier(0), "of the wrong kind"},
        {"unknown tag", Bytes().U8(3), "unknown reference tag 3 at offset 28"},
    };
    for (const auto& c : cases) {
        const std::string detail = ReadFailure(NodeWith(c.fields));
        EXPECT_NE(detail.find(c.expected), std::string::npos) << c.label << ": " << detail;
        EXPECT_EQ(liveObjects.load(), baseline) << c.label;
    }

    const std::string valid = NodeWith(Bytes().New("PtLeaf").LeafFields(4).Earlier(1));
    iptstream in(valid.data(), valid.size());
    std::unique_ptr<PtNode> node(in.ReadOwned<PtNode>());
    ASSERT_NE(node->leaf, nullptr);
    EXPECT_EQ(node->shared, node->leaf);
    EXPECT_EQ(node->leaf->number, 4);
}

TEST_F(PersistenceTest, CountsAndLengthsAreCheckedAgainstWhatRemains) {
    Bytes hugeCount;
    // The count stands where the number of children belongs. It has to be refused by comparison
    // with the bytes left, before memory is reserved for 2^60 elements.
    hugeCount.New("PtNode").Str("n").Null().Null().U64(std::uint64_t{1} << 60);
    EXPECT_NE(ReadFailure(hugeCount.data).find("element count 1152921504606846976"),
              std::string::npos);

    Bytes hugeText;
    hugeText.New("PtNode").U32(0xFFFFFFF0u);
    EXPECT_NE(ReadFailure(hugeText.data).find("text length 4294967280 exceeds"), std::string::npos);

    Bytes fits;
    // Three bytes follow the count. At one byte per element, three elements fit; at two bytes they
    // would need six, so the same count is refused.
    fits.U64(3).U8(0).U8(0).U8(0);
    iptstream in(fits.data.data(), fits.data.size());
    EXPECT_EQ(in.ReadCount(1), 3u);
    iptstream tooMany(fits.data.data(), fits.data.size());
    EXPECT_THROW(tooMany.ReadCount(2), OrvError);
}

TEST_F(PersistenceTest, BooleansReadAnyNonzeroByteAsTrue) {
    const std::string bytes = Bytes().New("PtLeaf").LeafFields(0, 0x7F).data;
    iptstream in(bytes.data(), bytes.size());
    std::unique_ptr<PtLeaf> leaf(in.ReadOwned<PtLeaf>());
    EXPECT_TRUE(leaf->flag);
    EXPECT_FALSE(leaf->atomicFlag);
}

// Builds a chain of length nodes owned by its head. A length below 1 still gives one node.
std::unique_ptr<PtChain> Chain(int length) {
    auto head = std::make_unique<PtChain>();
    PtChain* last = head.get();
    for (int i = 1; i < length; ++i) {
        last->next = new PtChain;
        last = last->next;
    }
    return head;
}

TEST_F(PersistenceTest, NestingIsLimitedOnBothSides) {
    const std::string bytes = WriteToBytes(Chain(32).get());
    iptstream in(bytes.data(), bytes.size());
    std::unique_ptr<PtChain> restored(in.ReadOwned<PtChain>());
    int length = 0;
    for (PtChain* link = restored.get(); link; link = link->next)
        ++length;
    EXPECT_EQ(length, 32);

    // The writer refuses what the reader would refuse.
    {
        MemorySink sink;
        optstream out(sink, 1);
        // The 33rd node is one level too deep. Finish must throw as well, so a caller cannot
        // complete a stream whose writing broke off.
        EXPECT_THROW(out << Chain(33).get(), OrvError);
        EXPECT_THROW(out.Finish(), OrvError);
    }

    Bytes deep;
    // Built by hand because the writer would not produce a chain of this depth.
    for (int i = 0; i < 33; ++i)
        deep.New("PtChain");
    deep.Null();
    EXPECT_NE(ReadFailure(deep.data).find("nested deeper than 32"), std::string::npos);
}

TEST_F(PersistenceTest, ObjectThatFailedToReadCannotBeReferencedLater) {
    // Object 0 is the tolerant holder, object 1 the picky one that refuses its value.
    const std::string bytes = Bytes()
                                  .New("PtTolerant")
                                  .New("PtPicky")
                                  .U32(static_cast<std::uint32_t>(-1))
                                  .Earlier(1)
                                  .data;
    EXPECT_NE(ReadFailure(bytes).find("reference to object 1 that failed to read"),
              std::string::npos);
}

// Differs from PtLeaf in its dynamic type alone, which lets dynamic_cast show which registration
// created an object.
class PtLeafV2 : public PtLeaf {};
Persistent* CreateLeafV2() {
    return new PtLeafV2;
}

TEST_F(PersistenceTest, LaterRegistrationShadowsUntilRemoved) {
    const ClassRegistration second{"PtLeaf", &CreateLeafV2, nullptr};
    PersistentClassRegistry::RegisterPersistentClass(second);
    std::unique_ptr<Persistent> shadowed(PersistentClassRegistry::Create("PtLeaf"));
    EXPECT_NE(dynamic_cast<PtLeafV2*>(shadowed.get()), nullptr);

    PersistentClassRegistry::UnregisterPersistentClass(second);
    std::unique_ptr<Persistent> original(PersistentClassRegistry::Create("PtLeaf"));
    EXPECT_EQ(dynamic_cast<PtLeafV2*>(original.get()), nullptr);
    EXPECT_NE(dynamic_cast<PtLeaf*>(original.get()), nullptr);

    // Removing what was never registered changes nothing.
    PersistentClassRegistry::UnregisterPersistentClass({"PtLeaf", &CreateLeafV2, nullptr});
    // PtLeaf keeps its first registration, so removal goes by more than the name.
    EXPECT_TRUE(PersistentClassRegistry::IsRegistered("PtLeaf"));
    EXPECT_FALSE(PersistentClassRegistry::IsRegistered("PtNowhere"));
    EXPECT_EQ(PersistentClassRegistry::Create("PtNowhere"), nullptr);
}

TEST_F(PersistenceTest, RegistryIsSafeAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread adds and removes a name of its own while all of them create PtLeaf, so
        // lookups overlap with changes to the registry. The thread number is captured by value
        // because the loop goes on changing it.
        threads.emplace_back([t] {
            const ClassRegistration registration{"PtThread" + std::to_string(t), &CreateLeafV2,
                                                 nullptr};
            for (int i = 0; i < 200; ++i) {
                PersistentClassRegistry::RegisterPersistentClass(registration);
                delete PersistentClassRegistry::Create("PtLeaf");
                delete PersistentClassRegistry::Create(registration.name);
                PersistentClassRegistry::UnregisterPersistentClass(registration);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(PersistentClassRegistry::IsRegistered("PtThread0"));
}

// A sink that takes a few bytes and then refuses, as a full disk does.
class FillingSink : public ByteSink {
public:
    // A write that does not fit is refused whole and leaves taken unchanged: after 90 bytes, a
    // write of 20 throws while one of 10 still succeeds.
    void Write(const void*, std::size_t count) override {
        if (taken + count > capacity)
            throw OrvError("Cannot write file", "state: No space left on device", "");
        taken += count;
    }
    std::size_t capacity = 100;
    std::size_t taken = 0;
};

TEST_F(PersistenceTest, WriteFailuresSurfaceInFinish) {
    FillingSink full;
    optstream out(full, 1);
    PtLeaf leaf;
    leaf.label.assign(200000, 'x'); // more than the stream buffers
    out << &leaf;
    // The sink's exception does not leave the output operator; it shows as a bad stream state, and
    // Finish raises it with the sink's text in the detail.
    EXPECT_FALSE(out.good());
    try {
        out.Finish();
        ADD_FAILURE() << "writing into a full sink succeeded";
    } catch (const OrvError& error) {
        EXPECT_EQ(error.GetMessage(), "State file not written");
        EXPECT_NE(error.GetDetail().find("No space left"), std::string::npos) << error.GetDetail();
    }
}

} // namespace
