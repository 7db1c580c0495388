#include "engine/shared_text.h"

#include <atomic>
#include <mutex>
#include <ostream>
#include <string_view>
#include <unordered_map>

struct SharedText::Entry {
    explicit Entry(const std::string& value) : text(value) {}
    const std::string text;
    // Holders of this copy. It rises from a holder or under the table's lock, and drops to 0,
    // and rises from 0, only under that lock, where idle copies are freed too: a copy being
    // found in the table is never one being freed.
    std::atomic<std::size_t> holders{1};
};

namespace {

// Set when the table below is destroyed, as the program or the library unloads: holders that
// outlive it (in objects destroyed later) then keep their copies to themselves.
std::atomic<bool> tableClosed{false};

// Every text that some holder holds, by its characters.
class TextTable {
public:
    static TextTable& Instance() {
        static TextTable table;
        return table;
    }

    TextTable(const TextTable&) = delete;
    TextTable& operator=(const TextTable&) = delete;
    // The copies still held stay with their holders; only the index and the idle copies go.
    ~TextTable() {
        tableClosed.store(true);
        const std::lock_guard<std::mutex> guard(lock);
        FreeIdle();
    }

    static SharedText::Entry* Hold(const std::string& text) {
        if (tableClosed.load())
            return new SharedText::Entry(text);
        return Instance().HoldShared(text);
    }

    static void Release(SharedText::Entry* entry) noexcept {
        if (!tableClosed.load()) {
            Instance().ReleaseShared(entry);
            return;
        }
        if (entry->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete entry;
    }

private:
    SharedText::Entry* HoldShared(const std::string& text) {
        const std::lock_guard<std::mutex> guard(lock);
        const auto found = entries.find(std::string_view(text));
        if (found != entries.end()) {
            if (found->second->holders.fetch_add(1, std::memory_order_relaxed) == 0)
                --idle;
            return found->second;
        }
        auto* entry = new SharedText::Entry(text);
        try {
            entries.emplace(std::string_view(entry->text), entry);
        } catch (...) {
            delete entry;
            throw;
        }
        return entry;
    }

    void ReleaseShared(SharedText::Entry* entry) noexcept {
        std::size_t holders = entry->holders.load(std::memory_order_relaxed);
        // Any holder but the last lets go without the lock.
        while (holders > 1)
            if (entry->holders.compare_exchange_weak(holders, holders - 1,
                                                     std::memory_order_acq_rel))
                return;
        const std::lock_guard<std::mutex> guard(lock);
        if (entry->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        // The copy stays a while without holders: a command that makes and frees objects of a
        // class (the catalog's template tests) finds its texts again. Idle copies go once they
        // are more than a few and more than half the copies held.
        ++idle;
        if (idle > idleKept && idle > (entries.size() - idle) / 2)
            FreeIdle();
    }

    // Frees every copy that nobody holds; under the lock.
    void FreeIdle() noexcept {
        for (auto it = entries.begin(); it != entries.end();) {
            SharedText::Entry* entry = it->second;
            if (entry->holders.load(std::memory_order_acquire) != 0) {
                ++it;
                continue;
            }
            it = entries.erase(it);
            delete entry;
        }
        idle = 0;
    }

    TextTable() = default;
    static constexpr std::size_t idleKept = 256;
    std::mutex lock;
    std::unordered_map<std::string_view, SharedText::Entry*> entries;
    std::size_t idle = 0; // copies in entries that nobody holds
};

const std::string& EmptyText() {
    static const std::string empty;
    return empty;
}

} // namespace

SharedText::SharedText(const std::string& text)
    : shared(text.empty() ? nullptr : TextTable::Hold(text)) {}

SharedText::SharedText(const char* text) : SharedText(std::string(text != nullptr ? text : "")) {}

SharedText::SharedText(const SharedText& other) noexcept : shared(other.shared) {
    if (shared != nullptr)
        shared->holders.fetch_add(1, std::memory_order_relaxed);
}

SharedText::SharedText(SharedText&& other) noexcept : shared(other.shared) {
    other.shared = nullptr;
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
    if (this == &other)
        return *this;
    if (other.shared != nullptr)
        other.shared->holders.fetch_add(1, std::memory_order_relaxed);
    if (shared != nullptr)
        TextTable::Release(shared);
    shared = other.shared;
    return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
    if (this == &other)
        return *this;
    if (shared != nullptr)
        TextTable::Release(shared);
    shared = other.shared;
    other.shared = nullptr;
    return *this;
}

SharedText::~SharedText() {
    if (shared != nullptr)
        TextTable::Release(shared);
}

const std::string& SharedText::str() const {
    return shared != nullptr ? shared->text : EmptyText();
}

std::ostream& operator<<(std::ostream& stream, const SharedText& text) {
    return stream << text.str();
}

void PersistSharedText(ptstream& stream, direction dir, SharedText& text) {
    if (dir == output) {
        AsOutput(stream).WriteString(text.str());
        return;
    }
    // Read into the stream's own storage: a long text costs no block on its way to the table.
    text = SharedText(AsInput(stream).ReadPassingString());
}
