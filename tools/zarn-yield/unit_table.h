// The units of a lot in one flat open-addressing table: a unit number, the
// scope it belongs to (0 when unit numbers are one namespace) and one word
// of state, twelve bytes a slot (sixteen with scopes). Linear probing, a
// power-of-two size, at most four slots in five used.
#ifndef ZARN_YIELD_UNIT_TABLE_H
#define ZARN_YIELD_UNIT_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn::yield {

class UnitTable {
public:
    // No live state is all ones: its two verdict bits never both are.
    static constexpr uint32_t kEmpty = UINT32_MAX;

    explicit UnitTable(bool scoped = false) : scoped_(scoped) {}

    // The state word of a unit; a new unit gets fresh as its state.
    uint32_t& at(uint32_t scope, uint64_t unit, uint32_t fresh, bool& inserted) {
        if ((size_ + 1) * 5 > states_.size() * 4) grow();
        size_t mask = states_.size() - 1;
        for (size_t i = slotOf(scope, unit) & mask;; i = (i + 1) & mask) {
            if (states_[i] == kEmpty) {
                units_[i] = unit;
                if (scoped_) scopes_[i] = scope;
                states_[i] = fresh;
                ++size_;
                inserted = true;
                return states_[i];
            }
            if (units_[i] == unit && (!scoped_ || scopes_[i] == scope)) {
                inserted = false;
                return states_[i];
            }
        }
    }

    size_t size() const { return size_; }

    // Asks for the unit's first slot ahead of its use.
    void prefetch(uint32_t scope, uint64_t unit) const {
        if (states_.empty()) return;
        size_t i = slotOf(scope, unit) & (states_.size() - 1);
        __builtin_prefetch(&units_[i], 1);
        __builtin_prefetch(&states_[i], 1);
        if (scoped_) __builtin_prefetch(&scopes_[i], 1);
    }

    template <class F>
    void forEachState(F f) const {
        for (uint32_t s : states_) {
            if (s != kEmpty) f(s);
        }
    }
    template <class F>
    void forEachUnit(F f) const {
        for (size_t i = 0; i < states_.size(); ++i) {
            if (states_[i] != kEmpty) f(units_[i], states_[i]);
        }
    }
    template <class F>
    void updateStates(F f) {
        for (uint32_t& s : states_) {
            if (s != kEmpty) s = f(s);
        }
    }

private:
    static size_t slotOf(uint32_t scope, uint64_t unit) {
        uint64_t h = (unit ^ (static_cast<uint64_t>(scope) << 40 | scope)) * 0x9e3779b97f4a7c15ull;
        return static_cast<size_t>(h >> 32 ^ h);
    }

    void grow() {
        size_t capacity = states_.empty() ? 1024 : states_.size() * 2;
        std::vector<uint64_t> units(capacity);
        std::vector<uint32_t> scopes(scoped_ ? capacity : 0);
        std::vector<uint32_t> states(capacity, kEmpty);
        size_t mask = capacity - 1;
        for (size_t j = 0; j < states_.size(); ++j) {
            if (states_[j] == kEmpty) continue;
            uint32_t scope = scoped_ ? scopes_[j] : 0;
            size_t i = slotOf(scope, units_[j]) & mask;
            while (states[i] != kEmpty) i = (i + 1) & mask;
            units[i] = units_[j];
            if (scoped_) scopes[i] = scope;
            states[i] = states_[j];
        }
        units_.swap(units);
        scopes_.swap(scopes);
        states_.swap(states);
    }

    bool scoped_;
    size_t size_ = 0;
    std::vector<uint64_t> units_;
    std::vector<uint32_t> scopes_;
    std::vector<uint32_t> states_;
};

}  // namespace zarn::yield

#endif
