// The setters' and the removal's rewrite, a sink of the store's reader: it
// writes what a save of the loaded tree would write, with the one change
// made on the way, so that neither needs a tree (store_file.h).
#include <cstring>
#include <utility>

#include "pal.h"
#include "persistent/store_file.h"
#include "persistent/store_grammar.h"
#include "persistent/store_path.h"
#include "persistent/store_replace.h"
#include "unique_block.h"

namespace {

constexpr uint32_t kRewriteReadSize = 64 * 1024;

// The text of a whole store, gathered in memory before it is written.
class StoreText {
public:
    explicit StoreText(uint64_t capacity) { grow(capacity); }
    StoreText(const StoreText&) = delete;
    StoreText& operator=(const StoreText&) = delete;

    bool ok() const { return block_.get() != nullptr; }
    const char* data() const { return block_.get(); }
    size_t size() const { return size_; }

    bool put(const char* data, size_t length) {
        char* at = extend(length);
        if (at == nullptr) return false;
        memcpy(at, data, length);
        return true;
    }

    // Room for length more bytes at the end, now counted in the text; null
    // when it cannot be had.
    char* extend(size_t length) {
        if (length > capacity_ - size_ && !grow(uint64_t{size_} + length)) return nullptr;
        char* at = block_.get() + size_;
        size_ += length;
        return at;
    }

private:
    // Doubles, or takes what is needed; false, with the text as it was,
    // when that cannot be had.
    bool grow(uint64_t needed) {
        uint64_t capacity = needed > 2 * uint64_t{capacity_} ? needed : 2 * uint64_t{capacity_};
        if (capacity > UINT32_MAX / 2) capacity = needed;
        if (capacity > UINT32_MAX / 2) return false;
        zarn::UniqueBlock<char> larger(static_cast<uint32_t>(capacity));
        if (larger.get() == nullptr) return false;
        if (size_ > 0) memcpy(larger.get(), block_.get(), size_);
        block_ = std::move(larger);
        capacity_ = static_cast<size_t>(capacity);
        return true;
    }

    zarn::UniqueBlock<char> block_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// The first key named exactly `key` in a section named exactly `section`
// gets the new value, or is left out by the removal. A setter that finds no
// such key adds it at the end of the first section of that name, or in a new
// section at the end of the store.
class RewriteSink {
public:
    static constexpr bool kWantsNotes = false;

    // value is null for the removal.
    RewriteSink(StoreText& text, const char* section, const char* key, const char* value)
        : text_(text),
          section_(section),
          key_(key),
          keyLength_(strlen(key)),
          value_(value),
          valueLength_(value != nullptr ? strlen(value) : 0) {}

    bool settled() const { return false; }
    bool onSection(const zarn::SectionRecord& s) {
        leaveSection();
        exactSection_ = palStrcmp(s.name, section_) == 0;
        if (exactSection_ && !sawExactSection_) {
            sawExactSection_ = true;
            inFirstExactSection_ = true;
        }
        return zarn::putSection(text_, s.name, s.nameLength);
    }
    bool onKey(const zarn::KeyRecord& k) {
        const char* text = k.value;
        size_t length = k.valueLength();
        if (!changed_ && exactSection_ && k.nameLength == keyLength_ && memcmp(k.name, key_, keyLength_) == 0) {
            changed_ = true;
            if (value_ == nullptr) return true;
            text = value_;
            length = valueLength_;
        }
        return zarn::putKey(text_, k.name, k.nameLength, text, length);
    }

    // After the last record: the key a setter did not find.
    bool finish() {
        leaveSection();
        if (value_ == nullptr || changed_) return true;
        if (!sawExactSection_) {
            return zarn::putSection(text_, section_, strlen(section_)) &&
                   zarn::putKey(text_, key_, keyLength_, value_, valueLength_);
        }
        insertAt_ = firstExactEnd_;
        insertFrom_ = text_.size();
        return zarn::putKey(text_, key_, keyLength_, value_, valueLength_);
    }

    // The text in file order: a key added to a section goes before what
    // followed that section.
    bool write(zarn::BufferedWriter& out) const {
        if (insertFrom_ == 0) return out.putWhole(text_.data(), text_.size());
        return out.putWhole(text_.data(), insertAt_) &&
               out.putWhole(text_.data() + insertFrom_, text_.size() - insertFrom_) &&
               out.putWhole(text_.data() + insertAt_, insertFrom_ - insertAt_);
    }

private:
    void leaveSection() {
        if (!inFirstExactSection_) return;
        firstExactEnd_ = text_.size();
        inFirstExactSection_ = false;
    }

    StoreText& text_;
    const char* section_;
    const char* key_;
    size_t keyLength_;
    const char* value_;
    size_t valueLength_;
    bool exactSection_ = false;
    bool sawExactSection_ = false;
    bool inFirstExactSection_ = false;
    bool changed_ = false;
    size_t firstExactEnd_ = 0;
    size_t insertAt_ = 0;
    size_t insertFrom_ = 0;
};

}  // namespace

namespace zarn {

int32_t rewritePersistentValue(const char* section, const char* key, const char* value) {
    const StoreFileOps& ops = storeFileOps();
    // The store's final target, for the read and for the rename over it.
    StoreTarget target;
    const char* path = target.path();
    UniqueFd file;
    struct stat st{};
    if (openStoreForReading(ops, path, &file, &st) != STATUS_SUCCESS) return STATUS_FILE_OPEN_FAILED;
    UniqueBlock<char> block(2 * kLineBufferSize + kRewriteReadSize);
    if (block.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    // Room for the file as it is and a record more: what a save of a store
    // this library wrote comes to.
    StoreText text(static_cast<uint64_t>(st.st_size) + 2 * kLineBufferSize);
    if (!text.ok()) return STATUS_OUT_OF_MEMORY;
    char* line = block.get();
    char* name = line + kLineBufferSize;
    RewriteSink sink(text, section, key, value);
    int32_t status;
    {
        DescriptorPieces source(ops, file.get(), name + kLineBufferSize, kRewriteReadSize, line);
        status = readStore(source, sink, name);
    }
    file.reset();
    block.reset();
    if (status != STATUS_SUCCESS) return status;
    if (!sink.finish()) return STATUS_OUT_OF_MEMORY;
    return replaceStoreFile(
        ops, path, [](BufferedWriter& out, const void* context) { return static_cast<const RewriteSink*>(context)->write(out); },
        &sink);
}

}  // namespace zarn
