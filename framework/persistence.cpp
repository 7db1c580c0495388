#include "framework/persistence.h"

#include "framework/errors.h"
#include "framework/framework_errors.h"
#include "framework/strings.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

const auto& stateMagic = stateFileMagic;
const std::size_t headerSize = sizeof stateMagic + sizeof(std::uint32_t);
const int maximumNesting = 32;
const std::size_t bufferSize = 64u << 10;
const std::size_t initialWrittenSlots = 1024; // a power of two
// Objects in the state read or written last: a save usually writes about as many as the load
// before it read, so the writer's table starts that large instead of growing to it.
std::atomic<std::size_t> recentObjectCount{0};
// Up to 2 million objects (a table of 64 MiB, a small part of what so many objects take): a
// state that large otherwise doubles its table three times in every save, each time
// rehashing every object written so far.
const std::size_t maximumHintedSlots = std::size_t{1} << 22;
const std::size_t maximumKnownChecks = 64;

enum : std::uint8_t { tagNull = 0, tagNew = 1, tagEarlier = 2 };

[[noreturn]] void ThrowInvalid(const std::string& what, std::size_t offset) {
    throw OrvError(invalidStateFileKey, what + " at offset " + std::to_string(offset), "");
}

[[noreturn]] void ThrowWriteFailure(const std::string& what) {
    throw OrvError(stateFileNotWrittenKey, what, "");
}

std::string ReadableTypeName(const char* mangled) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !demangled)
        return mangled;
    std::string name = demangled;
    std::free(demangled);
    return name;
}

// Keeps a nesting counter right on every way out of a nested read or write.
class NestingGuard {
public:
    explicit NestingGuard(int& counter) : depth(counter) { ++depth; }
    ~NestingGuard() { --depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth;
};

// Keeps the objects being written around the current one, on every way out of a nested write.
template <class Slot> class EnclosingGuard {
public:
    EnclosingGuard(std::vector<Slot>& around, const Slot& slot) : enclosing(around) {
        enclosing.push_back(slot);
    }
    ~EnclosingGuard() { enclosing.pop_back(); }
    EnclosingGuard(const EnclosingGuard&) = delete;
    EnclosingGuard& operator=(const EnclosingGuard&) = delete;

private:
    std::vector<Slot>& enclosing;
};

} // namespace

// ---- Persistent and the registry --------------------------------------------------------------

Persistent::~Persistent() = default;

unsigned int Persistent::Version() const {
    return 0;
}

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<ClassRegistration> registrations; // later ones shadow earlier ones
    // Counts the changes, so that a reader may keep the factories it found until the next one.
    std::atomic<std::uint64_t> generation{1};
};

// A function-local static: registrars of other libraries may run before this library's own
// static initialisation.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

} // namespace

void PersistentClassRegistry::RegisterPersistentClass(const ClassRegistration& registration) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.registrations.push_back(registration);
    registry.generation.fetch_add(1, std::memory_order_release);
}

void PersistentClassRegistry::UnregisterPersistentClass(const ClassRegistration& registration) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& all = registry.registrations;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->name == registration.name && it->factory == registration.factory) {
            all.erase(std::next(it).base());
            registry.generation.fetch_add(1, std::memory_order_release);
            return;
        }
    }
}

namespace {

using Factory = Persistent* (*)();

// The factory registered last under the name, or null; the caller holds the registry's lock.
Factory FindFactoryLocked(Registry& registry, const char* name, std::size_t length) {
    auto& all = registry.registrations;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->name.size() == length && std::memcmp(it->name.data(), name, length) == 0)
            return it->factory;
    }
    return nullptr;
}

} // namespace

Persistent* PersistentClassRegistry::Create(const std::string& name) {
    Factory factory = nullptr;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        factory = FindFactoryLocked(registry, name.data(), name.size());
    }
    // The factory runs outside the lock: a constructor may itself use the registry.
    return factory ? factory() : nullptr;
}

bool PersistentClassRegistry::IsRegistered(const std::string& name) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const ClassRegistration& registration : registry.registrations) {
        if (registration.name == name)
            return true;
    }
    return false;
}

// ---- Streams ----------------------------------------------------------------------------------

ptstream::~ptstream() = default;

ByteSink::~ByteSink() = default;

void MemorySink::Write(const void* data, std::size_t count) {
    bytes.append(static_cast<const char*>(data), count);
}

optstream::optstream(ByteSink& target, std::uint32_t formatVersion)
    : ptstream(Kind::output), sink(target) {
    buffer.reset(new char[bufferSize]);
    cursor = buffer.get();
    limit = cursor + bufferSize;
    std::size_t slots = initialWrittenSlots;
    const std::size_t expected = recentObjectCount.load(std::memory_order_relaxed);
    while (slots / 2 <= expected && slots < maximumHintedSlots)
        slots *= 2;
    written.assign(slots, WrittenSlot{nullptr, 0});
    enclosing.reserve(maximumNesting + 1);
    WriteRaw(stateMagic, sizeof stateMagic);
    WriteRaw(&formatVersion, sizeof formatVersion);
}

optstream::~optstream() {
    recentObjectCount.store(static_cast<std::size_t>(writtenCount), std::memory_order_relaxed);
}

bool optstream::good() const {
    return !failed;
}

void optstream::Give(const char* bytes, std::size_t count) {
    if (failed || count == 0)
        return;
    try {
        sink.Write(bytes, count);
    } catch (const OrvError& error) {
        failed = true;
        failure = error.GetDetail(); // what went wrong where; the message only says "write"
    } catch (const std::exception& error) {
        failed = true;
        failure = error.what();
    }
}

void optstream::Flush() {
    const std::size_t count = static_cast<std::size_t>(cursor - buffer.get());
    // After a failure the bytes are dropped: Finish reports it.
    Give(buffer.get(), count);
    bytesFlushed += count;
    cursor = buffer.get();
}

void optstream::WriteRawSlow(const void* data, std::size_t count) {
    Flush();
    if (count < bufferSize) {
        std::memcpy(cursor, data, count);
        cursor += count;
        return;
    }
    // Larger than the buffer: straight to the sink.
    Give(static_cast<const char*>(data), count);
    bytesFlushed += count;
}

void optstream::FailLongText() {
    failed = true;
    ThrowWriteFailure("a text longer than 4 GiB cannot be saved");
}

namespace {

std::size_t AddressHash(const Persistent* object) {
    auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
    bits ^= bits >> 29;
    bits *= 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(bits ^ (bits >> 32));
}

} // namespace

optstream::WrittenSlot& optstream::FindWritten(const Persistent* object) {
    const std::size_t mask = written.size() - 1;
    std::size_t slot = AddressHash(object) & mask;
    while (written[slot].object != nullptr && written[slot].object != object)
        slot = (slot + 1) & mask;
    return written[slot];
}

void optstream::GrowWritten() {
    std::vector<WrittenSlot> old(written.size() * 2, WrittenSlot{nullptr, 0});
    old.swap(written);
    for (const WrittenSlot& slot : old) {
        if (slot.object != nullptr)
            FindWritten(slot.object) = slot;
    }
}

optstream& optstream::operator<<(const Persistent* object) {
    if (!object) {
        const std::uint8_t tag = tagNull;
        WriteRaw(&tag, 1);
        return *this;
    }
    // Most references lead to an object being written around this one (a test's device): the
    // few of those are looked at before the table.
    const WrittenSlot* earlier = nullptr;
    for (auto it = enclosing.rbegin(); it != enclosing.rend() && !earlier; ++it) {
        if (it->object == object)
            earlier = &*it;
    }
    WrittenSlot* slot = nullptr;
    if (!earlier) {
        slot = &FindWritten(object);
        if (slot->object != nullptr)
            earlier = slot;
    }
    if (earlier) {
        unsigned char reference[1 + sizeof earlier->index];
        reference[0] = tagEarlier;
        std::memcpy(reference + 1, &earlier->index, sizeof earlier->index);
        WriteRaw(reference, sizeof reference);
        return *this;
    }
    // Indexes follow the order of first writing, which is the order the reader meets them.
    if (2 * (writtenCount + 1) > written.size()) {
        GrowWritten();
        slot = &FindWritten(object);
    }
    *slot = WrittenSlot{object, writtenCount++};
    const std::uint8_t tag = tagNew;
    WriteRaw(&tag, 1);
    const char* className = object->GetRealClassName();
    WriteText(className, std::strlen(className));
    EnclosingGuard guard(enclosing, *slot);
    *this << *object;
    return *this;
}

optstream& optstream::operator<<(const Persistent& object) {
    // The reader refuses deeper nesting, so a file that it could not read is never written.
    if (nesting >= maximumNesting) {
        failed = true;
        ThrowWriteFailure("objects nested deeper than " + std::to_string(maximumNesting));
    }
    NestingGuard guard(nesting);
    try {
        const_cast<Persistent&>(object).ReadAndWrite(*this, output, 0);
    } catch (...) {
        failed = true;
        throw;
    }
    return *this;
}

void optstream::Finish() {
    if (finished && !failed)
        return; // finished before
    Flush();
    finished = true;
    if (failed)
        ThrowWriteFailure(failure.empty() ? std::string("writing failed")
                                          : std::string("writing failed: ") + failure);
}

iptstream::iptstream(const void* bytes, std::size_t count)
    : ptstream(Kind::input), data(static_cast<const unsigned char*>(bytes)), size(count) {
    CheckHeader();
}

iptstream::~iptstream() {
    recentObjectCount.store(objects.size(), std::memory_order_relaxed);
}

void iptstream::CheckHeader() {
    if (size < headerSize)
        ThrowInvalid("file too short for its header", 0);
    if (std::memcmp(data, stateMagic, sizeof stateMagic) != 0)
        ThrowInvalid("not a state file (wrong magic)", 0);
    std::memcpy(&formatVersion, data + sizeof stateMagic, sizeof formatVersion);
    position = headerSize;
}

void iptstream::FailEndsEarly(std::size_t count) const {
    ThrowInvalid("file ends early: " + std::to_string(count) + " bytes needed, " +
                     std::to_string(Remaining()) + " left",
                 position);
}

void iptstream::FailLongText(std::uint32_t length, std::size_t start) const {
    ThrowInvalid("text length " + std::to_string(length) + " exceeds the " +
                     std::to_string(Remaining()) + " bytes left",
                 start);
}

void iptstream::FailCount(std::uint64_t count, std::size_t start) const {
    ThrowInvalid("element count " + std::to_string(count) + " exceeds what the " +
                     std::to_string(Remaining()) + " bytes left can hold",
                 start);
}

std::uint8_t iptstream::ReadTag() {
    std::size_t start = position;
    std::uint8_t tag = 0;
    ReadRaw(&tag, 1);
    if (tag > tagEarlier)
        ThrowInvalid("unknown reference tag " + std::to_string(tag), start);
    return tag;
}

// A new object of the class named by the bytes, through the factories met before while the
// registry stays unchanged; null for a class nobody registered.
Persistent* iptstream::Create(const char* name, std::size_t length) {
    Registry& registry = TheRegistry();
    const std::uint64_t generation = registry.generation.load(std::memory_order_acquire);
    if (generation != knownClassesGeneration) {
        knownClasses.clear();
        knownClassesGeneration = generation;
    }
    Factory factory = nullptr;
    for (const KnownClass& known : knownClasses) {
        if (known.name.size() == length && std::memcmp(known.name.data(), name, length) == 0) {
            factory = known.factory;
            break;
        }
    }
    if (factory == nullptr) {
        std::lock_guard<std::mutex> lock(registry.mutex);
        factory = FindFactoryLocked(registry, name, length);
        if (factory == nullptr)
            return nullptr;
        // Remembered only for the generation it was found in.
        if (registry.generation.load(std::memory_order_relaxed) == knownClassesGeneration)
            knownClasses.push_back(KnownClass{std::string(name, length), factory});
    }
    // The factory runs outside the lock: a constructor may itself use the registry.
    return factory();
}

// The answer of a kind check for the object's class, worked out once per class and check.
bool iptstream::Passes(const Persistent* object, KindCheck isExpected) {
    const std::type_info& type = typeid(*object);
    // The same class's type_info is one object: its address settles nearly every look-up
    // before the names are compared.
    const std::uint64_t key =
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&type)) ^
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(isExpected)) *
             0xff51afd7ed558ccdull) *
        0x9e3779b97f4a7c15ull;
    const auto slot = static_cast<std::size_t>(key >> 58) % recentCheckSlots;
    KnownCheck& recent = recentChecks[slot];
    if (recent.type == &type && recent.check == isExpected)
        return recent.passes;
    for (const KnownCheck& known : knownChecks) {
        if (known.check == isExpected && known.type == &type) {
            recent = known;
            return known.passes;
        }
    }
    for (const KnownCheck& known : knownChecks) {
        if (known.check == isExpected && *known.type == type) {
            recent = KnownCheck{&type, isExpected, known.passes};
            return known.passes;
        }
    }
    const bool passes = isExpected(object);
    if (knownChecks.size() < maximumKnownChecks)
        knownChecks.push_back(KnownCheck{&type, isExpected, passes});
    recent = KnownCheck{&type, isExpected, passes};
    return passes;
}

Persistent* iptstream::ReadNew(const char* expectedKind, KindCheck isExpected) {
    std::size_t start = position;
    std::uint8_t tag = ReadTag();
    if (tag == tagNull)
        return nullptr;
    if (tag == tagEarlier)
        ThrowInvalid("reference to an earlier object where a new " +
                         ReadableTypeName(expectedKind) + " is owned",
                     start);
    // The class name stays in the buffer: it is only looked up.
    const std::size_t nameStart = position;
    std::uint32_t length = 0;
    ReadRaw(&length, sizeof length);
    if (length > Remaining())
        FailLongText(length, nameStart);
    const char* name = reinterpret_cast<const char*>(data + position);
    position += length;
    if (depth >= maximumNesting)
        ThrowInvalid("objects nested deeper than " + std::to_string(maximumNesting), start);
    std::unique_ptr<Persistent> object(Create(name, length));
    if (!object)
        ThrowInvalid("unknown class \"" + std::string(name, length) + "\"", start);
    if (!Passes(object.get(), isExpected))
        ThrowInvalid("class \"" + std::string(name, length) + "\" where a " +
                         ReadableTypeName(expectedKind) + " is expected",
                     start);
    std::size_t index = objects.size();
    objects.push_back(object.get());
    try {
        NestingGuard guard(depth);
        object->ReadAndWrite(*this, input, 0);
    } catch (...) {
        // The object and everything read inside it are gone: no back-reference may reach them.
        for (std::size_t i = index; i < objects.size(); ++i)
            objects[i] = nullptr;
        throw; // the unique_ptr deletes the object
    }
    return object.release();
}

Persistent* iptstream::ReadEarlier(KindCheck isExpected) {
    std::size_t start = position;
    std::uint8_t tag = ReadTag();
    if (tag == tagNull)
        return nullptr;
    if (tag == tagNew)
        ThrowInvalid("new object where a reference to an earlier one is expected", start);
    std::uint64_t index = 0;
    ReadRaw(&index, sizeof index);
    if (index >= objects.size())
        ThrowInvalid("reference to object " + std::to_string(index) + " not read yet", start);
    Persistent* object = objects[static_cast<std::size_t>(index)];
    if (!object)
        ThrowInvalid("reference to object " + std::to_string(index) + " that failed to read",
                     start);
    if (!Passes(object, isExpected))
        ThrowInvalid(std::string("reference to an object of class \"") +
                         object->GetRealClassName() + "\" of the wrong kind",
                     start);
    return object;
}

iptstream& iptstream::operator>>(Persistent*& object) {
    object = ReadNew(typeid(Persistent).name(), [](const Persistent*) { return true; });
    return *this;
}

iptstream& iptstream::operator>>(Persistent& object) {
    if (depth >= maximumNesting)
        ThrowInvalid("objects nested deeper than " + std::to_string(maximumNesting), position);
    NestingGuard guard(depth);
    object.ReadAndWrite(*this, input, 0);
    return *this;
}

// ---- Field encodings --------------------------------------------------------------------------

optstream& CheckedOutput(ptstream& stream) {
    auto* out = dynamic_cast<optstream*>(&stream);
    if (!out)
        throw OrvError(invalidStateFileKey, "an input stream was asked to write", "");
    return *out;
}

iptstream& CheckedInput(ptstream& stream) {
    auto* in = dynamic_cast<iptstream*>(&stream);
    if (!in)
        throw OrvError(invalidStateFileKey, "an output stream was asked to read", "");
    return *in;
}
