// Lists with an optional sort order: a plain item list, a list sorted by a comparison
// function with binary search, a list of 64-bit keys with optional values, and a list of
// strings with owned objects sorted case-insensitively. Equal keys are all kept, next to each
// other. None of them is thread-safe; owners guard them with their own locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lm {

// Raised for an index or a capacity out of bounds (a programming error of the caller).
class EListError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// Raises EListError with the message's "%d" replaced by value.
[[noreturn]] void ListError(std::string_view message, std::int64_t value);

// The largest capacity a list accepts.
inline constexpr int kMaxListSize = 134217727;

// An ordered list of items.
template <class T>
class TItemList {
public:
    virtual ~TItemList() = default;

    int Count() const { return int(m_items.size()); }
    int Capacity() const { return int(m_items.capacity()); }
    // Raises EListError when index is not in 0..Count()-1.
    const T& Item(int index) const { return m_items[CheckIndex(index)]; }
    T& Item(int index) { return m_items[CheckIndex(index)]; }

    // Inserts before position index (0..Count()); raises EListError otherwise.
    virtual void Insert(int index, T item) {
        if (index < 0 || index > Count()) ListError("List index out of bounds (%d)", index);
        m_items.insert(m_items.begin() + index, std::move(item));
    }
    void Delete(int index) { m_items.erase(m_items.begin() + CheckIndex(index)); }
    // Raises EListError when n is below Count() or above kMaxListSize.
    void SetCapacity(int n) {
        if (n < Count() || n > kMaxListSize) ListError("List capacity out of bounds (%d)", n);
        if (n > Capacity()) {
            m_items.reserve(size_t(n));
        } else {
            m_items.shrink_to_fit();
        }
    }
    // Removes every item (count and capacity 0).
    virtual void Clear() { std::vector<T>().swap(m_items); }

    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }

protected:
    int CheckIndex(int index) const {
        if (index < 0 || index >= Count()) ListError("List index out of bounds (%d)", index);
        return index;
    }

    std::vector<T> m_items;
};

// A list kept in the order of a comparison function (negative / 0 / positive) while it is
// sorted. Add on a sorted list inserts before the first item that does not compare below the
// new one; Insert and AddUnsorted give up the order until the next Sort.
template <class T>
class TFastList : public TItemList<T> {
public:
    using TCompare = std::function<int(const T&, const T&)>;

    explicit TFastList(TCompare compare) : m_compare(std::move(compare)) {}

    bool IsSorted() const { return m_sorted; }

    // Returns the index of the new item.
    int Add(T item) {
        if (!m_sorted) return AddUnsorted(std::move(item));
        const int index = LowerBound(item);
        this->m_items.insert(this->m_items.begin() + index, std::move(item));
        return index;
    }
    // Appends without looking at the order.
    int AddUnsorted(T item) {
        this->m_items.push_back(std::move(item));
        m_sorted = false;
        return this->Count() - 1;
    }
    void Insert(int index, T item) override {
        TItemList<T>::Insert(index, std::move(item));
        m_sorted = false;
    }
    void Sort() {
        std::stable_sort(this->m_items.begin(), this->m_items.end(),
                         [this](const T& a, const T& b) { return m_compare(a, b) < 0; });
        m_sorted = true;
    }
    // Sorts first when needed; returns the index of the first equal item, or -1.
    int IndexOf(const T& item) {
        if (!m_sorted) Sort();
        const int index = LowerBound(item);
        if (index < this->Count() && m_compare(this->m_items[size_t(index)], item) == 0)
            return index;
        return -1;
    }
    void Clear() override {
        TItemList<T>::Clear();
        m_sorted = true;
    }

protected:
    int LowerBound(const T& item) const {
        const auto it =
            std::lower_bound(this->m_items.begin(), this->m_items.end(), item,
                             [this](const T& a, const T& b) { return m_compare(a, b) < 0; });
        return int(it - this->m_items.begin());
    }

private:
    TCompare m_compare;
    bool m_sorted = true;
};

// A signed 64-bit key with an optional 32-bit value.
struct TInt64Item {
    std::int64_t key = 0;
    std::int32_t value = 0;
};

// 64-bit keys in ascending (signed) order.
class TInt64List final : public TFastList<TInt64Item> {
public:
    TInt64List();

    int Add(std::int64_t key) { return AddWithValue(key, 0); }
    int AddWithValue(std::int64_t key, std::int32_t value) {
        return TFastList::Add(TInt64Item{key, value});
    }
    int IndexOf(std::int64_t key) { return TFastList::IndexOf(TInt64Item{key, 0}); }
    std::int64_t Key(int index) const { return Item(index).key; }
    std::int32_t Value(int index) const { return Item(index).value; }
};

// Compares two UTF-8 texts without regard to letter case: code point by code point after the
// Unicode lower-case mapping (bytes that are not valid UTF-8 compare by value).
// Negative / 0 / positive.
int CompareTextNoCase(std::string_view a, std::string_view b);

// A string with the object that belongs to it.
template <class TObject>
struct TStringObject {
    std::string text;
    std::unique_ptr<TObject> object;
};

// Strings with owned objects, sorted case-insensitively ("ABC" finds "abc"). Clearing,
// deleting or destroying frees the objects.
template <class TObject>
class TFastStringObjectList final : public TFastList<TStringObject<TObject>> {
public:
    using TItem = TStringObject<TObject>;

    TFastStringObjectList()
        : TFastList<TItem>(
              [](const TItem& a, const TItem& b) { return CompareTextNoCase(a.text, b.text); }) {}

    int Add(std::string text, std::unique_ptr<TObject> object = {}) {
        return TFastList<TItem>::Add(TItem{std::move(text), std::move(object)});
    }
    int IndexOf(std::string_view text) {
        return TFastList<TItem>::IndexOf(TItem{std::string(text), nullptr});
    }
    const std::string& Text(int index) const { return this->Item(index).text; }
    // The object stays owned by the list; nullptr when none was given.
    TObject* Object(int index) const { return this->Item(index).object.get(); }
    // Replaces the object at index (the old one is freed).
    void SetObject(int index, std::unique_ptr<TObject> object) {
        this->Item(index).object = std::move(object);
    }
};

}  // namespace lm
