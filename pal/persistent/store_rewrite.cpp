// The setters' and the removal's rewrite, a sink of the store's reader: it
// writes what a save of the loaded tree would write, with the one change
// made on the way, so that neither needs a tree (store_file.h). What the
// save would write as it stands in the file is copied from the file, so a
// store this library wrote costs a read, a parse and a write of its bytes.
#include <cerrno>
#include <cstring>

#include "pal.h"
#include "persistent/store_file.h"
#include "persistent/store_grammar.h"
#include "persistent/store_replace.h"
#include "unique_block.h"

namespace {

// Spans shorter than this are gathered into the writer's buffer; longer ones
// are written where they lie.
constexpr size_t kWriteWhole = 4096;

// The whole file, read into memory before it is parsed, so that the records
// a save would write as they stand are copied from it as they lie.
int32_t readWholeFile(const zarn::FileOps& ops, int fd, uint64_t expected, zarn::GrowingBlock<char>* file,
                      size_t* size) {
    *size = 0;
    // One byte more than expected, so that the read that finds the end is
    // the second and not a third.
    if (!file->reserve(expected + 1)) return STATUS_OUT_OF_MEMORY;
    for (;;) {
        if (*size == file->capacity() && !file->reserve(uint64_t{*size} + 1)) return STATUS_OUT_OF_MEMORY;
        ssize_t got = ops.read(fd, file->data() + *size, file->capacity() - *size);
        if (got > 0) {
            *size += static_cast<size_t>(got);
        } else if (got == 0) {
            return STATUS_SUCCESS;
        } else if (errno != EINTR) {
            return STATUS_FILE_OPEN_FAILED;
        }
    }
}

// The text of a whole store, as spans in file order: spans of the file as it
// was read, where its records are already what a save writes, and spans of
// text made here for the rest.
class StoreText {
public:
    explicit StoreText(const char* file) : file_(file) {}
    StoreText(const StoreText&) = delete;
    StoreText& operator=(const StoreText&) = delete;

    // Bytes of the file that a save writes as they stand.
    bool copy(const char* bytes, size_t length) {
        size_t offset = static_cast<size_t>(bytes - file_);
        Span* last = lastOpenSpan();
        if (last != nullptr && last->fromFile && last->offset + last->length == offset) {
            last->length += length;
            return true;
        }
        return addSpan(Span{true, offset, length});
    }
    bool put(const char* data, size_t length) {
        char* at = extend(length);
        if (at == nullptr) return false;
        memcpy(at, data, length);
        return true;
    }
    // Room for length more bytes of made text at the end; null when it
    // cannot be had.
    char* extend(size_t length) {
        if (!made_.reserve(uint64_t{madeSize_} + length)) return nullptr;
        Span* last = lastOpenSpan();
        if (last != nullptr && !last->fromFile) {
            last->length += length;
        } else if (!addSpan(Span{false, madeSize_, length})) {
            return nullptr;
        }
        char* at = made_.data() + madeSize_;
        madeSize_ += length;
        return at;
    }

    // Where the text is now: what comes next begins a span of its own.
    size_t mark() {
        sealed_ = true;
        return spanCount_;
    }

    // The spans from..to in order.
    bool write(zarn::BufferedWriter& out, size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i) {
            const Span& span = spans_.data()[i];
            const char* data = (span.fromFile ? file_ : made_.data()) + span.offset;
            bool wrote = span.length < kWriteWhole ? out.put(data, span.length) : out.putWhole(data, span.length);
            if (!wrote) return false;
        }
        return true;
    }
    size_t spans() const { return spanCount_; }

private:
    struct Span {
        bool fromFile;
        size_t offset;  // in the file, or in the made text
        size_t length;
    };

    Span* lastOpenSpan() { return spanCount_ == 0 || sealed_ ? nullptr : &spans_.data()[spanCount_ - 1]; }
    bool addSpan(const Span& span) {
        if (!spans_.reserve(uint64_t{spanCount_} + 1)) return false;
        spans_.data()[spanCount_++] = span;
        sealed_ = false;
        return true;
    }

    const char* file_;
    zarn::GrowingBlock<Span> spans_;
    size_t spanCount_ = 0;
    bool sealed_ = false;
    zarn::GrowingBlock<char> made_;
    size_t madeSize_ = 0;
};

// The first key named exactly `key` in a section named exactly `section`
// gets the new value, or is left out by the removal. A setter that finds no
// such key adds it at the end of the first section of that name, or in a new
// section at the end of the store. Records the save writes as they stand
// are copied from the file; the rest are written anew.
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
        if (s.saved.bytes != nullptr) return text_.copy(s.saved.bytes, s.saved.length);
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
        } else if (k.saved.bytes != nullptr) {
            return text_.copy(k.saved.bytes, k.saved.length);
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
        insertFrom_ = text_.mark();
        return zarn::putKey(text_, key_, keyLength_, value_, valueLength_);
    }

    // The text in file order: a key added to a section goes before what
    // followed that section.
    bool write(zarn::BufferedWriter& out) const {
        size_t spans = text_.spans();
        if (insertFrom_ == 0) return text_.write(out, 0, spans);
        return text_.write(out, 0, insertAt_) && text_.write(out, insertFrom_, spans) &&
               text_.write(out, insertAt_, insertFrom_);
    }

private:
    void leaveSection() {
        if (!inFirstExactSection_) return;
        firstExactEnd_ = text_.mark();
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

int32_t rewritePersistentValue(StoreOperation& operation, const char* section, const char* key, const char* value) {
    const FileOps& ops = operation.ops();
    UniqueFd file;
    struct stat st{};
    if (operation.openStore(&file, &st) != STATUS_SUCCESS) return STATUS_FILE_OPEN_FAILED;
    zarn::GrowingBlock<char> whole;
    size_t size = 0;
    int32_t status = STATUS_SUCCESS;
    if (file.get() >= 0) {
        status = readWholeFile(ops, file.get(), static_cast<uint64_t>(st.st_size), &whole, &size);
        file.reset();
    } else if (!whole.reserve(1)) {
        // No store yet: an empty one, in a block of its own all the same.
        status = STATUS_OUT_OF_MEMORY;
    }
    if (status != STATUS_SUCCESS) return status;
    UniqueBlock<char> name(kLineBufferSize);
    if (name.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    StoreText text(whole.data());
    RewriteSink sink(text, section, key, value);
    MemoryPieces source(whole.data(), size);
    status = readStore(source, sink, name.get());
    name.reset();
    if (status != STATUS_SUCCESS) return status;
    if (!sink.finish()) return STATUS_OUT_OF_MEMORY;
    return replaceStoreFile(
        operation, [](BufferedWriter& out, const void* context) { return static_cast<const RewriteSink*>(context)->write(out); },
        &sink);
}

}  // namespace zarn
