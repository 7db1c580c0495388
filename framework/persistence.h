// Persistence: the root class of every saved object, the two binary streams, the class registry
// and the field encodings that ReadAndWrite methods use.
//
// File format (all integers little-endian, as on the host):
//   header        8 bytes "ORVSTATE", then a 32-bit format version (currently 1)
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
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

class ptstream;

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
template <class T>
class ClassRegistrar {
public:
    ClassRegistrar() {
        T sample;
        registration = ClassRegistration{sample.GetRealClassName(), &ClassRegistrar::CreateObject,
                                         nullptr};
        PersistentClassRegistry::RegisterPersistentClass(registration);
    }
    ~ClassRegistrar() { PersistentClassRegistry::UnregisterPersistentClass(registration); }
    ClassRegistrar(const ClassRegistrar&) = delete;
    ClassRegistrar& operator=(const ClassRegistrar&) = delete;

    static Persistent* CreateObject() { return new T; }

private:
    ClassRegistration registration;
};

class ORV_API ptstream {
public:
    virtual ~ptstream();
    virtual bool IsInput() const = 0;
};

class ORV_API optstream : public ptstream {
public:
    // Opens path for binary output (truncating) and writes the header. Check good().
    explicit optstream(const std::string& path);
    ~optstream() override;
    optstream(const optstream&) = delete;
    optstream& operator=(const optstream&) = delete;

    bool IsInput() const override { return false; }
    bool good() const;

    void WriteRaw(const void* data, std::size_t size);
    void WriteString(const std::string& text);
    // Writes a reference: null, a back-reference, or the object's class name and its fields.
    optstream& operator<<(const Persistent* object);
    // Writes the fields of an object held by value.
    optstream& operator<<(const Persistent& object);

    // Flushes everything to the disk (fsync) and closes; raises OrvError on any failure.
    void Finish();
    std::uint64_t BytesWritten() const { return bytesWritten; }

private:
    int fd = -1;
    bool failed = false;
    int lastError = 0; // errno of the first failure, for Finish's message
    int nesting = 0;   // objects being written inside one another
    std::uint64_t bytesWritten = 0;
    std::vector<char> buffer;
    std::map<const Persistent*, std::uint64_t> written;
    void Flush();
};

class ORV_API iptstream : public ptstream {
public:
    // Reads the whole file; a missing file, a wrong header or version raises OrvError.
    explicit iptstream(const std::string& path);
    // Reads from bytes in memory (for tests and fuzzing).
    iptstream(const void* data, std::size_t size);
    ~iptstream() override;
    iptstream(const iptstream&) = delete;
    iptstream& operator=(const iptstream&) = delete;

    bool IsInput() const override { return true; }

    void ReadRaw(void* data, std::size_t size);
    std::string ReadString();
    // Reads an owned reference: null or a new object, which the caller then owns.
    iptstream& operator>>(Persistent*& object);
    // Reads the fields of an object held by value into object.
    iptstream& operator>>(Persistent& object);

    // A count of elements each taking at least minBytes: checked against what remains.
    std::uint64_t ReadCount(std::size_t minBytes);
    std::size_t Remaining() const { return size - position; }
    bool AtEnd() const { return position == size; }

    // Typed forms: the object must be a T. ReadOwned accepts null or a new object; ReadReference
    // accepts null or an object read earlier (it never creates one).
    template <class T> T* ReadOwned();
    template <class T> T* ReadReference();

private:
    std::vector<unsigned char> data;
    std::size_t position = 0;
    std::size_t size = 0;
    int depth = 0;
    std::vector<Persistent*> objects; // in the order of reading, for back-references
    void CheckHeader();
    Persistent* ReadNew(const char* expectedKind, bool (*isExpected)(const Persistent*));
    Persistent* ReadEarlier(bool (*isExpected)(const Persistent*));
    std::uint8_t ReadTag();
};

template <class T>
T* iptstream::ReadOwned() {
    auto check = [](const Persistent* p) { return dynamic_cast<const T*>(p) != nullptr; };
    return static_cast<T*>(ReadNew(typeid(T).name(), check));
}

template <class T>
T* iptstream::ReadReference() {
    auto check = [](const Persistent* p) { return dynamic_cast<const T*>(p) != nullptr; };
    return static_cast<T*>(ReadEarlier(check));
}

// Field encodings. Each call handles one field in both directions: it writes the field when
// dir is output and reads it when dir is input.
ORV_API void PersistInt32(ptstream& stream, direction dir, std::int32_t& value);
ORV_API void PersistUInt32(ptstream& stream, direction dir, std::uint32_t& value);
ORV_API void PersistInt64(ptstream& stream, direction dir, std::int64_t& value);
ORV_API void PersistUInt64(ptstream& stream, direction dir, std::uint64_t& value);
ORV_API void PersistBool(ptstream& stream, direction dir, bool& value);
ORV_API void PersistBool(ptstream& stream, direction dir, std::atomic<bool>& value);
ORV_API void PersistString(ptstream& stream, direction dir, std::string& value);

ORV_API void WriteCount(ptstream& stream, std::uint64_t count);
ORV_API std::uint64_t ReadCount(ptstream& stream, std::size_t minBytesPerElement);
ORV_API optstream& AsOutput(ptstream& stream);
ORV_API iptstream& AsInput(ptstream& stream);

// A reference that the field owns: reading gives null or a new object.
template <class T>
void PersistOwned(ptstream& stream, direction dir, T*& object) {
    if (dir != input) {
        AsOutput(stream) << static_cast<const Persistent*>(object);
    } else {
        object = AsInput(stream).template ReadOwned<T>();
    }
}

// A reference that the field does not own: reading gives null or an object read earlier.
template <class T>
void PersistReference(ptstream& stream, direction dir, T*& object) {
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
        for (T* item : items)
            AsOutput(stream) << static_cast<const Persistent*>(item);
        return;
    }
    std::uint64_t count = ReadCount(stream, 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::unique_ptr<T> item(AsInput(stream).template ReadOwned<T>());
        items.push_back(item.get());
        item.release();
    }
}

// A sequence of persistent objects held by value: count, then each object's fields.
template <class T>
void PersistValueVector(ptstream& stream, direction dir, std::vector<T>& items) {
    if (dir != input) {
        WriteCount(stream, items.size());
        for (const T& item : items)
            AsOutput(stream) << static_cast<const Persistent&>(item);
        return;
    }
    std::uint64_t count = ReadCount(stream, 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        T item;
        AsInput(stream) >> static_cast<Persistent&>(item);
        items.push_back(item);
    }
}
