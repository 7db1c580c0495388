#include "framework/persistence.h"

#include "framework/errors.h"
#include "framework/strings.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

const char stateMagic[8] = {'O', 'R', 'V', 'S', 'T', 'A', 'T', 'E'};
const std::uint32_t stateVersion = 1;
const std::size_t headerSize = sizeof stateMagic + sizeof stateVersion;
const std::size_t maximumFileSize = 256u << 20;
const int maximumNesting = 32;
const std::size_t flushThreshold = 64u << 10;

enum : std::uint8_t { tagNull = 0, tagNew = 1, tagEarlier = 2 };

[[noreturn]] void ThrowInvalid(const std::string& what, std::size_t offset) {
    throw OrvError("Invalid state file", what + " at offset " + std::to_string(offset), "");
}

[[noreturn]] void ThrowWriteFailure(const std::string& what) {
    throw OrvError("State file not written", what, "");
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
    explicit NestingGuard(int& depth) : depth(depth) { ++depth; }
    ~NestingGuard() { --depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    int& depth;
};

// Closes a file on every way out of the scope that opened it.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd(fd) {}
    ~FileCloser() {
        if (fd >= 0)
            ::close(fd);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd;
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
}

void PersistentClassRegistry::UnregisterPersistentClass(const ClassRegistration& registration) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& all = registry.registrations;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->name == registration.name && it->factory == registration.factory) {
            all.erase(std::next(it).base());
            return;
        }
    }
}

Persistent* PersistentClassRegistry::Create(const std::string& name) {
    Persistent* (*factory)() = nullptr;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto& all = registry.registrations;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->name == name) {
                factory = it->factory;
                break;
            }
        }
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

optstream::optstream(const std::string& path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        failed = true;
        lastError = errno;
        return;
    }
    try {
        WriteRaw(stateMagic, sizeof stateMagic);
        WriteRaw(&stateVersion, sizeof stateVersion);
    } catch (...) {
        // The destructor does not run for an object whose constructor raised.
        ::close(fd);
        throw;
    }
}

optstream::~optstream() {
    if (fd < 0)
        return;
    Flush();
    ::close(fd);
}

bool optstream::good() const {
    return fd >= 0 && !failed;
}

void optstream::Flush() {
    std::size_t done = 0;
    while (fd >= 0 && !failed && done < buffer.size()) {
        ssize_t written = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            lastError = errno;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    buffer.clear();
}

void optstream::WriteRaw(const void* data, std::size_t count) {
    if (count == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    buffer.insert(buffer.end(), bytes, bytes + count);
    bytesWritten += count;
    if (buffer.size() >= flushThreshold)
        Flush();
}

void optstream::WriteString(const std::string& text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        failed = true;
        ThrowWriteFailure("a text longer than 4 GiB cannot be saved");
    }
    auto length = static_cast<std::uint32_t>(text.size());
    WriteRaw(&length, sizeof length);
    WriteRaw(text.data(), text.size());
}

optstream& optstream::operator<<(const Persistent* object) {
    if (!object) {
        std::uint8_t tag = tagNull;
        WriteRaw(&tag, 1);
        return *this;
    }
    auto known = written.find(object);
    if (known != written.end()) {
        std::uint8_t tag = tagEarlier;
        WriteRaw(&tag, 1);
        WriteRaw(&known->second, sizeof known->second);
        return *this;
    }
    // Indexes follow the order of first writing, which is the order the reader meets them.
    std::uint64_t index = written.size();
    written.emplace(object, index);
    std::uint8_t tag = tagNew;
    WriteRaw(&tag, 1);
    WriteString(object->GetRealClassName());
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
    if (fd < 0 && !failed)
        return; // finished before
    Flush();
    if (failed) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        ThrowWriteFailure(lastError != 0
                              ? std::string("writing failed: ") + std::strerror(lastError)
                              : std::string("writing failed"));
    }
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        fd = -1;
        failed = true;
        ThrowWriteFailure(std::string("fsync failed: ") + std::strerror(saved));
    }
    int result = ::close(fd);
    fd = -1;
    if (result != 0) {
        failed = true;
        ThrowWriteFailure(std::string("close failed: ") + std::strerror(errno));
    }
}

iptstream::iptstream(const std::string& path) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        throw OrvError("Invalid state file", "cannot open " + path + ": " + std::strerror(errno),
                       "");
    // Also when the buffer for the whole file cannot be had.
    FileCloser closer(file);
    struct stat info {};
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
        throw OrvError("Invalid state file", path + " is not a regular file", "");
    if (static_cast<std::uint64_t>(info.st_size) > maximumFileSize)
        throw OrvError("Invalid state file", path + " is larger than 256 MiB", "");
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t got = ::read(file, data.data() + done, data.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the file shrank meanwhile: what was read is all there is
        done += static_cast<std::size_t>(got);
    }
    data.resize(done);
    size = data.size();
    CheckHeader();
}

iptstream::iptstream(const void* bytes, std::size_t count) {
    if (count > maximumFileSize)
        throw OrvError("Invalid state file", "state larger than 256 MiB", "");
    const auto* begin = static_cast<const unsigned char*>(bytes);
    if (count > 0)
        data.assign(begin, begin + count);
    size = data.size();
    CheckHeader();
}

iptstream::~iptstream() = default;

void iptstream::CheckHeader() {
    if (size < headerSize)
        ThrowInvalid("file too short for its header", 0);
    if (std::memcmp(data.data(), stateMagic, sizeof stateMagic) != 0)
        ThrowInvalid("not a state file (wrong magic)", 0);
    std::uint32_t version = 0;
    std::memcpy(&version, data.data() + sizeof stateMagic, sizeof version);
    if (version != stateVersion)
        ThrowInvalid("unsupported format version " + std::to_string(version), sizeof stateMagic);
    position = headerSize;
}

void iptstream::ReadRaw(void* destination, std::size_t count) {
    if (count > Remaining())
        ThrowInvalid("file ends early: " + std::to_string(count) + " bytes needed, " +
                         std::to_string(Remaining()) + " left",
                     position);
    if (count == 0)
        return;
    std::memcpy(destination, data.data() + position, count);
    position += count;
}

std::string iptstream::ReadString() {
    std::size_t start = position;
    std::uint32_t length = 0;
    ReadRaw(&length, sizeof length);
    if (length > Remaining())
        ThrowInvalid("text length " + std::to_string(length) + " exceeds the " +
                         std::to_string(Remaining()) + " bytes left",
                     start);
    std::string text(reinterpret_cast<const char*>(data.data() + position), length);
    position += length;
    return text;
}

std::uint64_t iptstream::ReadCount(std::size_t minBytes) {
    std::size_t start = position;
    std::uint64_t count = 0;
    ReadRaw(&count, sizeof count);
    std::size_t perElement = minBytes == 0 ? 1 : minBytes;
    if (count > Remaining() / perElement)
        ThrowInvalid("element count " + std::to_string(count) + " exceeds what the " +
                         std::to_string(Remaining()) + " bytes left can hold",
                     start);
    return count;
}

std::uint8_t iptstream::ReadTag() {
    std::size_t start = position;
    std::uint8_t tag = 0;
    ReadRaw(&tag, 1);
    if (tag > tagEarlier)
        ThrowInvalid("unknown reference tag " + std::to_string(tag), start);
    return tag;
}

Persistent* iptstream::ReadNew(const char* expectedKind, bool (*isExpected)(const Persistent*)) {
    std::size_t start = position;
    std::uint8_t tag = ReadTag();
    if (tag == tagNull)
        return nullptr;
    if (tag == tagEarlier)
        ThrowInvalid("reference to an earlier object where a new " +
                         ReadableTypeName(expectedKind) + " is owned",
                     start);
    std::string className = ReadString();
    if (depth >= maximumNesting)
        ThrowInvalid("objects nested deeper than " + std::to_string(maximumNesting), start);
    std::unique_ptr<Persistent> object(PersistentClassRegistry::Create(className));
    if (!object)
        ThrowInvalid("unknown class \"" + className + "\"", start);
    if (!isExpected(object.get()))
        ThrowInvalid("class \"" + className + "\" where a " + ReadableTypeName(expectedKind) +
                         " is expected",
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

Persistent* iptstream::ReadEarlier(bool (*isExpected)(const Persistent*)) {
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
    if (!isExpected(object))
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

optstream& AsOutput(ptstream& stream) {
    auto* out = dynamic_cast<optstream*>(&stream);
    if (!out)
        throw OrvError("Invalid state file", "an input stream was asked to write", "");
    return *out;
}

iptstream& AsInput(ptstream& stream) {
    auto* in = dynamic_cast<iptstream*>(&stream);
    if (!in)
        throw OrvError("Invalid state file", "an output stream was asked to read", "");
    return *in;
}

namespace {

template <typename T> void PersistRaw(ptstream& stream, direction dir, T& value) {
    if (dir != input)
        AsOutput(stream).WriteRaw(&value, sizeof value);
    else
        AsInput(stream).ReadRaw(&value, sizeof value);
}

} // namespace

void PersistInt32(ptstream& stream, direction dir, std::int32_t& value) {
    PersistRaw(stream, dir, value);
}

void PersistUInt32(ptstream& stream, direction dir, std::uint32_t& value) {
    PersistRaw(stream, dir, value);
}

void PersistInt64(ptstream& stream, direction dir, std::int64_t& value) {
    PersistRaw(stream, dir, value);
}

void PersistUInt64(ptstream& stream, direction dir, std::uint64_t& value) {
    PersistRaw(stream, dir, value);
}

void PersistBool(ptstream& stream, direction dir, bool& value) {
    std::uint8_t byte = value ? 1 : 0;
    PersistRaw(stream, dir, byte);
    if (dir == input)
        value = byte != 0;
}

void PersistBool(ptstream& stream, direction dir, std::atomic<bool>& value) {
    bool plain = value.load();
    PersistBool(stream, dir, plain);
    if (dir == input)
        value.store(plain);
}

void PersistString(ptstream& stream, direction dir, std::string& value) {
    if (dir != input)
        AsOutput(stream).WriteString(value);
    else
        value = AsInput(stream).ReadString();
}

void WriteCount(ptstream& stream, std::uint64_t count) {
    AsOutput(stream).WriteRaw(&count, sizeof count);
}

std::uint64_t ReadCount(ptstream& stream, std::size_t minBytesPerElement) {
    return AsInput(stream).ReadCount(minBytesPerElement);
}
