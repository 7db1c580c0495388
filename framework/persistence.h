// Persistence: the root class of every saved object, the two binary streams, the class registry
// and the field encodings that ReadAndWrite methods use. The streams only turn objects into
// bytes and bytes into objects: where the bytes come from or go to (a file, memory) is their
// caller's business, and so is which format versions a reader accepts.
//
// File format (all integers little-endian, as on the host):
//   header        8 bytes "ORVSTATE", then a 32-bit format version, given by the writer
//   32-bit value  4 bytes;  64-bit value and element count: 8 bytes;  boolean: 1 byte
//   string        32-bit byte length, then the bytes
//   reference     1 tag byte: 0 null; 1 a new object: class name (string), then its fields;
//                 2 an object already read: its 64-bit index in the order of reading
//
// The reader trusts nothing: every count and length is checked against the bytes that remain,
// only registered class names are created, an object must be of the class its field expects,
// owning fields take new objects only and non-owning fields only null or earlier objects, and
// nesting is limited to 32 objects (the writer refuses deeper graphs too, so that it never
// writes a file it could not read back). Any violation raises
// OrvError("Invalid state file", "<what> at offset <n>", ""); what was created is deleted again.
#pragma once

#include "framework/api.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

class ptstream;

// The first bytes of every state file (the header above), for programs that look at a file
// before they let a component read it or write over it.
inline constexpr char stateFileMagic[8] = {'O', 'R', 'V', 'S', 'T', 'A', 'T', 'E'};

enum direction { input = 0, output = 1 };

class ORV_API Persistent {
public:
    virtual ~Persistent();
    virtual unsigned int Version() const;
    virtual void ReadAndWrite(ptstream& stream, direction dir, unsigned int version) = 0;
    virtual void CopyFromPointer(const Persistent* other) = 0;
    virtual const char* GetRealClassName() const = 0;
    virtual Persistent* CreateCopy() const = 0;
};

// The copy-in-place rule of every persistent class, for T::CopyFromPointer: nothing happens
// when other is null, is not a T or is self; otherwise self is destroyed and copy-constructed
// again from other at the same address, so that whatever points at self keeps pointing at it.
// The copy is taken first, so that a copy that fails leaves self as it was; should building
// self from it fail all the same, self is left default-constructed, never destroyed.
template <class T> void CopyInPlace(T* self, const Persistent* other) {
    const auto* source = dynamic_cast<const T*>(other);
    if (source == nullptr || source == self)
        return;
    T copy(*source);
    self->~T();
    try {
        new (self) T(copy);
    } catch (...) {
        new (self) T();
        throw;
    }
}

struct ORV_API ClassRegistration {
    std::string name;
    Persistent* (*factory)();
    void* reserved;
};

class ORV_API PersistentClassRegistry {
public:
    // A later registration of a name shadows an earlier one until it is unregistered.
    static void RegisterPersistentClass(const ClassRegistration& registration);
    static void UnregisterPersistentClass(const ClassRegistration& registration);
    // A new default object of the class registered under name, or null.
    static Persistent* Create(const std::string& name);
    static bool IsRegistered(const std::string& name);
};

// One static instance per concrete persistent class registers it while the library loads.
template <class T> class ClassRegistrar {
public:
    ClassRegistrar() {
        T sample;
        registration =
            ClassRegistration{sample.GetRealClassName(), &ClassRegistrar::CreateObject, nullptr};
        PersistentClassRegistry::RegisterPersistentClass(registration);
    }
    ~ClassRegistrar() { PersistentClassRegistry::UnregisterPersistentClass(registration); }
    ClassRegistrar(const ClassRegistrar&) = delete;
    ClassRegistrar& operator=(const ClassRegistrar&) = delete;

    static Persistent* CreateObject() { return new T; }

private:
    ClassRegistration registration;
};

class optstream;
class iptstream;

// Where an optstream's bytes go.
class ORV_API ByteSink {
public:
    virtual ~ByteSink();
    // Takes all of the bytes, in order after the earlier ones; raises OrvError when it cannot.
    virtual void Write(const void* bytes, std::size_t count) = 0;

protected:
    ByteSink() = default;
    ByteSink(const ByteSink&) = default;
    ByteSink& operator=(const ByteSink&) = default;
};

// A sink that keeps the bytes in memory.
class ORV_API MemorySink : public ByteSink {
public:
    void Write(const void* bytes, std::size_t count) override;
    std::string bytes;
};

class ORV_API ptstream {
public:
    virtual ~ptstream();
    virtual bool IsInput() const = 0;

    // Which of the framework's two streams this is, known without a cast: the field encodings
    // ask on every field. Only optstream and iptstream can claim to be one of them.
    enum class Kind : std::uint8_t { other, output, input };
    Kind StreamKind() const { return kind; }

protected:
    ptstream() = default;

private:
    friend class optstream;
    friend class iptstream;
    explicit ptstream(Kind streamKind) : kind(streamKind) {}
    Kind kind = Kind::other;
};

class ORV_API optstream : public ptstream {
public:
    // Writes the header with formatVersion into sink, which must outlive the stream. The bytes
    // reach the sink in pieces as they are written and whole at Finish; a stream not finished
    // gives the sink nothing more.
    optstream(ByteSink& sink, std::uint32_t formatVersion);
    ~optstream() override;
    optstream(const optstream&) = delete;
    optstream& operator=(const optstream&) = delete;

    bool IsInput() const override { return false; }
    bool good() const;

    void WriteRaw(const void* data, std::size_t size) {
        if (size <= static_cast<std::size_t>(limit - cursor)) {
            if (size != 0)
                std::memcpy(cursor, data, size);
            cursor += size;
            return;
        }
        WriteRawSlow(data, size);
    }
    void WriteString(const std::string& text) { WriteText(text.data(), text.size()); }
    // A string given as its bytes: the 32-bit length, then the bytes.
    void WriteText(const char* text, std::size_t length) {
        if (length > std::numeric_limits<std::uint32_t>::max())
            FailLongText();
        const auto length32 = static_cast<std::uint32_t>(length);
        if (sizeof length32 + length <= static_cast<std::size_t>(limit - cursor)) {
            std::memcpy(cursor, &length32, sizeof length32);
            if (length != 0)
                std::memcpy(cursor + sizeof length32, text, length);
            cursor += sizeof length32 + length;
            return;
        }
        WriteRaw(&length32, sizeof length32);
        WriteRaw(text, length);
    }
    // Writes a reference: null, a back-reference, or the object's class name and its fields.
    optstream& operator<<(const Persistent* object);
    // Writes the fields of an object held by value.
    optstream& operator<<(const Persistent& object);

    // Hands the rest of the bytes to the sink; raises OrvError("State file not written") when
    // any of them could not be written or taken.
    void Finish();
    std::uint64_t BytesWritten() const {
        return bytesFlushed + static_cast<std::uint64_t>(cursor - buffer.get());
    }

private:
    // One slot of the table of objects written so far (open addressing, keyed by address).
    struct WrittenSlot {
        const Persistent* object;
        std::uint64_t index;
    };

    ByteSink& sink;
    bool failed = false;
    bool finished = false;
    std::string failure;            // why the sink refused bytes, for Finish's message
    int nesting = 0;                // objects being written inside one another
    std::uint64_t bytesFlushed = 0; // bytes that left the buffer (written or discarded)
    std::unique_ptr<char[]> buffer;
    char* cursor = nullptr;           // end of the buffered bytes
    char* limit = nullptr;            // end of the buffer
    std::vector<WrittenSlot> written; // a power of two of slots, at most half of them used
    std::uint64_t writtenCount = 0;
    std::vector<WrittenSlot> enclosing; // the objects being written, outermost first
    void Give(const char* bytes, std::size_t count);
    void Flush();
    void WriteRawSlow(const void* data, std::size_t size);
    [[noreturn]] void FailLongText();
    WrittenSlot& FindWritten(const Persistent* object);
    void GrowWritten();
};

class ORV_API iptstream : public ptstream {
public:
    // Reads from bytes in memory, which must outlive the stream; a missing header raises
    // OrvError. Any format version is read as the field encodings above: FormatVersion tells
    // the caller which one the writer gave.
    iptstream(const void* bytes, std::size_t count);
    ~iptstream() override;
    iptstream(const iptstream&) = delete;
    iptstream& operator=(const iptstream&) = delete;

    bool IsInput() const override { return true; }

    void ReadRaw(void* destination, std::size_t count) {
        if (count > size - position)
            FailEndsEarly(count);
        if (count == 0)
            return;
        std::memcpy(destination, data + position, count);
        position += count;
    }
    std::string ReadString() {
        std::string text;
        ReadString(text);
        return text;
    }
    // Reads a string into text, reusing its storage.
    void ReadString(std::string& text) {
        const std::size_t start = position;
        std::uint32_t length = 0;
        ReadRaw(&length, sizeof length);
        if (length > size - position)
            FailLongText(length, start);
        text.assign(reinterpret_cast<const char*>(data + position), length);
        position += length;
    }
    // Reads a string into storage the stream keeps from one such text to the next, for a text
    // on its way elsewhere: valid until the next call.
    const std::string& ReadPassingString() {
        ReadString(passing);
        return passing;
    }
    // Reads an owned reference: null or a new object, which the caller then owns.
    iptstream& operator>>(Persistent*& object);
    // Reads the fields of an object held by value into object.
    iptstream& operator>>(Persistent& object);

    // A count of elements each taking at least minBytes: checked against what remains.
    std::uint64_t ReadCount(std::size_t minBytes) {
        const std::size_t start = position;
        std::uint64_t count = 0;
        ReadRaw(&count, sizeof count);
        const std::size_t perElement = minBytes == 0 ? 1 : minBytes;
        if (count > (size - position) / perElement)
            FailCount(count, start);
        return count;
    }
    std::size_t Remaining() const { return size - position; }
    std::uint32_t FormatVersion() const { return formatVersion; }
    bool AtEnd() const { return position == size; }

    // Typed forms: the object must be a T. ReadOwned accepts null or a new object; ReadReference
    // accepts null or an object read earlier (it never creates one).
    template <class T> T* ReadOwned();
    template <class T> T* ReadReference();

private:
    using KindCheck = bool (*)(const Persistent*);
    // A class name met before and the factory the registry gave for it.
    struct KnownClass {
        std::string name;
        Persistent* (*factory)();
    };
    // Whether objects of one class pass one kind check: the answer depends on nothing else.
    struct KnownCheck {
        const std::type_info* type;
        KindCheck check;
        bool passes;
    };

    const unsigned char* data;
    std::size_t position = 0;
    std::size_t size = 0;
    std::uint32_t formatVersion = 0;
    int depth = 0;
    std::vector<Persistent*> objects; // in the order of reading, for back-references
    std::vector<KnownClass> knownClasses;
    std::uint64_t knownClassesGeneration = 0; // the registry's generation they were found in
    std::vector<KnownCheck> knownChecks;
    std::string passing; // the text ReadPassingString read last
    // The answers met last, one slot per hash of class and check, looked at before the list.
    static constexpr std::size_t recentCheckSlots = 64;
    KnownCheck recentChecks[recentCheckSlots] = {};
    void CheckHeader();
    Persistent* ReadNew(const char* expectedKind, KindCheck isExpected);
    Persistent* ReadEarlier(KindCheck isExpected);
    std::uint8_t ReadTag();
    Persistent* Create(const char* name, std::size_t length);
    bool Passes(const Persistent* object, KindCheck isExpected);
    [[noreturn]] void FailEndsEarly(std::size_t count) const;
    [[noreturn]] void FailLongText(std::uint32_t length, std::size_t start) const;
    [[noreturn]] void FailCount(std::uint64_t count, std::size_t start) const;
};

template <class T> T* iptstream::ReadOwned() {
    auto check = [](const Persistent* p) { return dynamic_cast<const T*>(p) != nullptr; };
    return static_cast<T*>(ReadNew(typeid(T).name(), check));
}

template <class T> T* iptstream::ReadReference() {
    auto check = [](const Persistent* p) { return dynamic_cast<const T*>(p) != nullptr; };
    return static_cast<T*>(ReadEarlier(check));
}

// The stream as the direction of a field says it is; raises OrvError when it is the other one.
// The framework's own streams are told apart by their kind, other classes by a cast.
ORV_API optstream& CheckedOutput(ptstream& stream);
ORV_API iptstream& CheckedInput(ptstream& stream);

inline optstream& AsOutput(ptstream& stream) {
    if (stream.StreamKind() == ptstream::Kind::output)
        return static_cast<optstream&>(stream);
    return CheckedOutput(stream);
}

inline iptstream& AsInput(ptstream& stream) {
    if (stream.StreamKind() == ptstream::Kind::input)
        return static_cast<iptstream&>(stream);
    return CheckedInput(stream);
}

// Field encodings. Each call handles one field in both directions: it writes the field when
// dir is output and reads it when dir is input.
namespace persistence_detail {
// Room for the elements a count announces, at once rather than by doubling; a count far above
// what real states hold (the bytes left vouch only for one byte an element) reserves no more
// than that, and the rest grows as it is read.
template <typename T> inline void ReserveFor(std::vector<T>& items, std::uint64_t count) {
    constexpr std::uint64_t mostReserved = 256;
    items.reserve(items.size() +
                  static_cast<std::size_t>(count < mostReserved ? count : mostReserved));
}

template <typename T> inline void PersistPlain(ptstream& stream, direction dir, T& value) {
    if (dir != input)
        AsOutput(stream).WriteRaw(&value, sizeof value);
    else
        AsInput(stream).ReadRaw(&value, sizeof value);
}
} // namespace persistence_detail

inline void PersistInt32(ptstream& stream, direction dir, std::int32_t& value) {
    persistence_detail::PersistPlain(stream, dir, value);
}

inline void PersistUInt32(ptstream& stream, direction dir, std::uint32_t& value) {
    persistence_detail::PersistPlain(stream, dir, value);
}

inline void PersistInt64(ptstream& stream, direction dir, std::int64_t& value) {
    persistence_detail::PersistPlain(stream, dir, value);
}

inline void PersistUInt64(ptstream& stream, direction dir, std::uint64_t& value) {
    persistence_detail::PersistPlain(stream, dir, value);
}

// One byte, 0 or 1; any other byte reads as true.
inline void PersistBool(ptstream& stream, direction dir, bool& value) {
    std::uint8_t byte = value ? 1 : 0;
    persistence_detail::PersistPlain(stream, dir, byte);
    if (dir == input)
        value = byte != 0;
}

inline void PersistBool(ptstream& stream, direction dir, std::atomic<bool>& value) {
    bool plain = value.load();
    PersistBool(stream, dir, plain);
    if (dir == input)
        value.store(plain);
}

inline void PersistString(ptstream& stream, direction dir, std::string& value) {
    if (dir != input)
        AsOutput(stream).WriteString(value);
    else
        AsInput(stream).ReadString(value);
}

inline void WriteCount(ptstream& stream, std::uint64_t count) {
    AsOutput(stream).WriteRaw(&count, sizeof count);
}

inline std::uint64_t ReadCount(ptstream& stream, std::size_t minBytesPerElement) {
    return AsInput(stream).ReadCount(minBytesPerElement);
}

// A reference that the field owns: reading gives null or a new object.
template <class T> void PersistOwned(ptstream& stream, direction dir, T*& object) {
    if (dir != input) {
        AsOutput(stream) << static_cast<const Persistent*>(object);
    } else {
        object = AsInput(stream).template ReadOwned<T>();
    }
}

// A reference that the field does not own: reading gives null or an object read earlier.
template <class T> void PersistReference(ptstream& stream, direction dir, T*& object) {
    if (dir != input) {
        AsOutput(stream) << static_cast<const Persistent*>(object);
    } else {
        object = AsInput(stream).template ReadReference<T>();
    }
}

// A sequence of owned object pointers: count, then each reference; reading appends.
// Null elements are kept as null.
template <class T>
void PersistOwnedVector(ptstream& stream, direction dir, std::vector<T*>& items) {
    if (dir != input) {
        WriteCount(stream, items.size());
        optstream& out = AsOutput(stream);
        for (T* item : items)
            out << static_cast<const Persistent*>(item);
        return;
    }
    std::uint64_t count = ReadCount(stream, 1);
    iptstream& in = AsInput(stream);
    persistence_detail::ReserveFor(items, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::unique_ptr<T> item(in.template ReadOwned<T>());
        items.push_back(item.get());
        item.release();
    }
}

// A sequence of persistent objects held by value: count, then each object's fields.
template <class T> void PersistValueVector(ptstream& stream, direction dir, std::vector<T>& items) {
    if (dir != input) {
        WriteCount(stream, items.size());
        optstream& out = AsOutput(stream);
        for (const T& item : items)
            out << static_cast<const Persistent&>(item);
        return;
    }
    std::uint64_t count = ReadCount(stream, 1);
    iptstream& in = AsInput(stream);
    persistence_detail::ReserveFor(items, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Read in place; an element that fails to read is not kept.
        items.emplace_back();
        try {
            in >> static_cast<Persistent&>(items.back());
        } catch (...) {
            items.pop_back();
            throw;
        }
    }
}
