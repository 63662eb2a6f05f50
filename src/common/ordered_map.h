#pragma once
// A map that keeps insertion order, with the semantics of the records it models: assigning to an existing
// key keeps the key's place; erasing keeps the order of the rest. Lookups are hashed, so building a map of
// n entries costs O(n).
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

template <class V>
class OrderedMap {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> entries) {
        for (const auto& [k, v] : entries) set(k, v);
    }

    //! Sets `key` to `value`; a new key goes to the end, an existing one keeps its place.
    V& set(std::string_view key, V value) {
        if (auto it = index_.find(std::string(key)); it != index_.end()) {
            return entries_[it->second].second = std::move(value);
        }
        index_.emplace(std::string(key), entries_.size());
        entries_.emplace_back(std::string(key), std::move(value));
        return entries_.back().second;
    }
    //! The value of `key`, made default at the end when missing.
    V& operator[](std::string_view key) {
        if (V* v = find(key)) return *v;
        return set(key, V{});
    }

    V* find(std::string_view key) {
        auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(std::string_view key) const {
        auto it = index_.find(std::string(key));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const V& at(std::string_view key) const {
        if (const V* v = find(key)) return *v;
        throw std::out_of_range("no key '" + std::string(key) + "'");
    }
    V& at(std::string_view key) {
        if (V* v = find(key)) return *v;
        throw std::out_of_range("no key '" + std::string(key) + "'");
    }

    //! Removes `key` (linear in the size: maps here are small and erasing is rare).
    bool erase(std::string_view key) {
        auto it = index_.find(std::string(key));
        if (it == index_.end()) return false;
        const size_t pos = it->second;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
        index_.erase(it);
        for (auto& [k, p] : index_) if (p > pos) --p;
        return true;
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& e : entries_) out.push_back(e.first);
        return out;
    }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); index_.clear(); }
    //! Iteration in insertion order; change values through it, never keys.
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const value_type& front() const { return entries_.front(); }

    bool operator==(const OrderedMap& o) const { return entries_ == o.entries_; }

private:
    std::vector<value_type> entries_;
    std::unordered_map<std::string, size_t> index_;
};

} // namespace qv
