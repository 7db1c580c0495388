// LazyList: a list that costs one pointer until its first item, for lists that most objects
// never fill (a test's concurrent prompts). It offers what the code asks of such a list: adding
// at the end, the last item, the count, walking the items and emptying.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

template <class T> class LazyList {
public:
    LazyList() = default;
    // Its owner decides what a copy holds (a copied test starts without concurrent prompts).
    LazyList(const LazyList&) = delete;
    LazyList& operator=(const LazyList&) = delete;
    LazyList(LazyList&&) noexcept = default;
    LazyList& operator=(LazyList&&) noexcept = default;
    ~LazyList() = default;

    void push_back(const T& item) {
        if (!items)
            items = std::make_unique<std::vector<T>>();
        items->push_back(item);
    }
    bool empty() const { return !items || items->empty(); }
    std::size_t size() const { return items ? items->size() : 0; }
    // As a vector's: only for a list that is not empty.
    T& back() { return items->back(); }
    const T& back() const { return items->back(); }
    void clear() noexcept { items.reset(); }

    T* begin() { return items ? items->data() : nullptr; }
    T* end() { return items ? items->data() + items->size() : nullptr; }
    const T* begin() const { return items ? items->data() : nullptr; }
    const T* end() const { return items ? items->data() + items->size() : nullptr; }

private:
    std::unique_ptr<std::vector<T>> items;
};
