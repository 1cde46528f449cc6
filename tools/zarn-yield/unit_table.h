// The units of a lot in one flat open-addressing table: a unit number, the
// scope it belongs to (0 when unit numbers are one namespace) and one word
// of state, twelve bytes a slot, a unit and its state side by side so that
// a probe reads one cache line. A scope below 2^16 and a unit number below
// 2^48 share the slot's 64-bit key; the first unit past that gives every
// slot a scope word of its own (sixteen bytes a slot). Linear probing, at
// most four slots in five used, and any size (a hash is scaled onto the
// slots): a table takes every slot its memory holds, which in huge pages is
// more than it asked for.
#ifndef ZARN_YIELD_UNIT_TABLE_H
#define ZARN_YIELD_UNIT_TABLE_H

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace zarn::yield {

// Large tables in huge pages where the system gives them on request: a
// lookup of a random unit then costs one cache miss, not a page walk too.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    static constexpr size_t kHuge = size_t{2} << 20;
    // How many elements an allocation for n holds in fact: a table may as
    // well use all of the huge pages it gets.
    static size_t room(size_t n) {
        size_t bytes = n * sizeof(T);
        if (bytes < kHuge / 2) return n;
        return (bytes + kHuge - 1) / kHuge * kHuge / sizeof(T);
    }
    T* allocate(size_t n) {
        size_t bytes = n * sizeof(T);
        void* p = nullptr;
        // From half a huge page on: the rest of the page is the price.
        if (bytes >= kHuge / 2) {
            bytes = (bytes + kHuge - 1) / kHuge * kHuge;
            p = std::aligned_alloc(kHuge, bytes);
            if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
        } else {
            p = std::malloc(bytes);
        }
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const { return true; }
};

class UnitShard {
public:
    // No live state is all ones: its two verdict bits never both are.
    static constexpr uint32_t kEmpty = UINT32_MAX;

    explicit UnitShard(bool scoped = false) : packed_(scoped) {}

    // The state word of a unit; a new unit gets fresh as its state.
    uint32_t& at(uint32_t scope, uint64_t unit, uint32_t fresh, bool& inserted) {
        if (packed_ && (scope >= kPackedScopes || unit >= kPackedUnits)) widen();
        if (packed_) {
            unit |= static_cast<uint64_t>(scope) << 48;
            scope = 0;
        }
        if ((size_ + 1) * 5 > slots_.size() * 4) grow();
        size_t count = slots_.size();
        uint32_t low = static_cast<uint32_t>(unit), high = static_cast<uint32_t>(unit >> 32);
        for (size_t i = slotOf(scope, unit, count);; i = next(i, count)) {
            Slot& slot = slots_[i];
            if (slot.state == kEmpty) {
                slot.low = low;
                slot.high = high;
                if (scoped_) scopes_[i] = scope;
                slot.state = fresh;
                ++size_;
                inserted = true;
                return slot.state;
            }
            if (slot.low == low && slot.high == high && (!scoped_ || scopes_[i] == scope)) {
                inserted = false;
                return slot.state;
            }
        }
    }

    size_t size() const { return size_; }

    // Room for units units without a rehash on the way (each one of a big
    // table costs a cache miss a unit).
    void reserve(size_t units) {
        size_t capacity = std::max<size_t>(64, ((units + 1) * 5 + 3) / 4);
        if (capacity > slots_.size()) rehash(HugePageAllocator<Slot>::room(capacity));
    }

    // Asks for the unit's first slot ahead of its use. Inlined by force:
    // GCC takes a function that only prefetches for one without effects
    // and drops its calls.
    [[gnu::always_inline]] void prefetch(uint32_t scope, uint64_t unit) const {
        if (slots_.empty()) return;
        if (packed_) {
            if (scope >= kPackedScopes || unit >= kPackedUnits) return;
            unit |= static_cast<uint64_t>(scope) << 48;
            scope = 0;
        }
        size_t i = slotOf(scope, unit, slots_.size());
        __builtin_prefetch(&slots_[i], 1);
        if (scoped_) __builtin_prefetch(&scopes_[i], 1);
    }

    template <class F>
    void forEachState(F f) const {
        for (const Slot& s : slots_) {
            if (s.state != kEmpty) f(s.state);
        }
    }
    template <class F>
    void forEachUnit(F f) const {
        forEachScoped([&](uint32_t, uint64_t unit, uint32_t state) { f(unit, state); });
    }
    // f(scope, unit, state).
    template <class F>
    void forEachScoped(F f) const {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].state == kEmpty) continue;
            uint64_t key = slots_[i].unit();
            if (packed_) {
                f(static_cast<uint32_t>(key >> 48), key & (kPackedUnits - 1), slots_[i].state);
            } else {
                f(scoped_ ? scopes_[i] : 0u, key, slots_[i].state);
            }
        }
    }
    // The state of a unit, or nullptr.
    const uint32_t* find(uint32_t scope, uint64_t unit) const {
        if (slots_.empty()) return nullptr;
        if (packed_) {
            if (scope >= kPackedScopes || unit >= kPackedUnits) return nullptr;
            unit |= static_cast<uint64_t>(scope) << 48;
            scope = 0;
        }
        size_t count = slots_.size();
        uint32_t low = static_cast<uint32_t>(unit), high = static_cast<uint32_t>(unit >> 32);
        for (size_t i = slotOf(scope, unit, count);; i = next(i, count)) {
            const Slot& slot = slots_[i];
            if (slot.state == kEmpty) return nullptr;
            if (slot.low == low && slot.high == high && (!scoped_ || scopes_[i] == scope)) return &slot.state;
        }
    }
    template <class F>
    void updateStates(F f) {
        for (Slot& s : slots_) {
            if (s.state != kEmpty) s.state = f(s.state);
        }
    }

private:
    // The unit in two halves keeps the slot at twelve bytes.
    struct Slot {
        uint32_t low = 0;
        uint32_t high = 0;
        uint32_t state = kEmpty;
        uint64_t unit() const { return static_cast<uint64_t>(high) << 32 | low; }
    };

    static constexpr uint32_t kPackedScopes = 1u << 16;
    static constexpr uint64_t kPackedUnits = uint64_t{1} << 48;

    // From packed keys to a scope word a slot.
    void widen() {
        std::vector<Slot, HugePageAllocator<Slot>> old;
        old.swap(slots_);
        packed_ = false;
        scoped_ = true;
        size_ = 0;
        scopes_.clear();
        for (const Slot& s : old) {
            if (s.state == kEmpty) continue;
            bool inserted = false;
            at(static_cast<uint32_t>(s.unit() >> 48), s.unit() & (kPackedUnits - 1), s.state, inserted);
        }
    }

    // The first slot of a unit among count slots: the hash's top 32 bits
    // scaled onto them (a table never has 2^32 slots).
    static size_t slotOf(uint32_t scope, uint64_t unit, size_t count) {
        uint64_t h = (unit ^ (static_cast<uint64_t>(scope) << 40 | scope)) * 0x9e3779b97f4a7c15ull;
        return static_cast<size_t>((h >> 32) * static_cast<uint64_t>(count) >> 32);
    }
    static size_t next(size_t i, size_t count) { return i + 1 == count ? 0 : i + 1; }

    void grow() { rehash(slots_.empty() ? 64 : HugePageAllocator<Slot>::room(slots_.size() * 2)); }

    void rehash(size_t capacity) {
        std::vector<Slot, HugePageAllocator<Slot>> slots(capacity);
        std::vector<uint32_t, HugePageAllocator<uint32_t>> scopes(scoped_ ? capacity : 0);
        for (size_t j = 0; j < slots_.size(); ++j) {
            if (slots_[j].state == kEmpty) continue;
            uint32_t scope = scoped_ ? scopes_[j] : 0;
            size_t i = slotOf(scope, slots_[j].unit(), capacity);
            while (slots[i].state != kEmpty) i = next(i, capacity);
            slots[i] = slots_[j];
            if (scoped_) scopes[i] = scope;
        }
        slots_.swap(slots);
        scopes_.swap(scopes);
    }

    bool packed_;          // scoped, the scope in the key's top 16 bits
    bool scoped_ = false;  // a scope word a slot
    size_t size_ = 0;
    std::vector<Slot, HugePageAllocator<Slot>> slots_;
    std::vector<uint32_t, HugePageAllocator<uint32_t>> scopes_;
};

// The units in kShards shards by a hash of the unit number: shards are apart in
// memory, so that threads can update one shard each side by side (each
// taking its shard's runs in their order), with the same states as one
// thread would reach.
class UnitTable {
public:
    static constexpr uint32_t kEmpty = UnitShard::kEmpty;
    static constexpr size_t kShards = 16;

    explicit UnitTable(bool scoped = false) {
        for (UnitShard& s : shards_) s = UnitShard(scoped);
    }

    // By the unit number alone, so that a piece of the input can file its
    // runs by shard before the scopes are known, and a number's scopes and
    // the numbers table share a shard.
    static size_t shardOf(uint64_t unit) {
        uint64_t h = unit * 0xff51afd7ed558ccdull;
        return static_cast<size_t>(h >> 60);
    }
    UnitShard& shard(size_t i) { return shards_[i]; }
    const UnitShard& shard(size_t i) const { return shards_[i]; }

    uint32_t& at(uint32_t scope, uint64_t unit, uint32_t fresh, bool& inserted) {
        return shards_[shardOf(unit)].at(scope, unit, fresh, inserted);
    }
    [[gnu::always_inline]] void prefetch(uint32_t scope, uint64_t unit) const {
        shards_[shardOf(unit)].prefetch(scope, unit);
    }
    const uint32_t* find(uint32_t scope, uint64_t unit) const {
        return shards_[shardOf(unit)].find(scope, unit);
    }
    size_t size() const {
        size_t n = 0;
        for (const UnitShard& s : shards_) n += s.size();
        return n;
    }
    // A shard gets a little more than its share: units spread unevenly.
    void reserve(size_t units) {
        for (size_t i = 0; i < kShards; ++i) reserveShard(i, units);
    }
    // One shard's part of reserve: threads may make their shards' room.
    void reserveShard(size_t i, size_t units) {
        size_t share = units / kShards;
        shards_[i].reserve(share + share / 32);
    }
    template <class F>
    void forEachState(F f) const {
        for (const UnitShard& s : shards_) s.forEachState(f);
    }
    template <class F>
    void forEachUnit(F f) const {
        for (const UnitShard& s : shards_) s.forEachUnit(f);
    }
    template <class F>
    void forEachScoped(F f) const {
        for (const UnitShard& s : shards_) s.forEachScoped(f);
    }
    template <class F>
    void updateStates(F f) {
        for (UnitShard& s : shards_) s.updateStates(f);
    }

private:
    std::array<UnitShard, kShards> shards_;
};

}  // namespace zarn::yield

#endif
