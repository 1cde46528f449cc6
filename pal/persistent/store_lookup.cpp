// The getters' lookup, a sink of the store's reader (store_file.h).
#include <cstring>
#include <utility>

#include "pal.h"
#include "persistent/store_file.h"
#include "persistent/store_grammar.h"

namespace {

// Reads in large steps, so that a big store is read in few calls.
constexpr uint32_t kLookupReadSize = 64 * 1024;

// Keeps nothing but the answer: the value of the first key, in file order,
// named exactly `key` in a section named exactly `section`, and failing that
// of the first key named `key` ignoring case in a section whose name begins
// with `section`. An exact match settles it. Names are compared only where
// the section could hold the answer.
class LookupSink {
public:
    static constexpr bool kWantsNotes = false;

    // value holds kLineBufferSize bytes.
    LookupSink(const char* section, const char* key, char* value)
        : section_(section), key_(key), keyLength_(strlen(key)), value_(value) {}

    bool settled() const { return found_ == Found::Exact; }
    bool onSection(const zarn::SectionRecord& s) {
        exactSection_ = palStrcmp(s.name, section_) == 0;
        looseSection_ = palStringsMatch(s.name, section_) != 0;
        return true;
    }
    // Names of another length never match, in any case.
    bool onKey(const zarn::KeyRecord& k) {
        bool couldBeExact = exactSection_ && found_ != Found::Exact;
        bool couldBeLoose = looseSection_ && found_ == Found::None;
        if ((!couldBeExact && !couldBeLoose) || k.nameLength != keyLength_) return true;
        bool exact = couldBeExact && memcmp(k.name, key_, keyLength_) == 0;
        if (!exact && !(couldBeLoose && palStricmp(k.name, key_) == 0)) return true;
        size_t length = k.valueLength();
        if (length > 0) memcpy(value_, k.value, length);
        value_[length] = '\0';
        valueSize_ = static_cast<uint32_t>(length + 1);
        found_ = exact ? Found::Exact : Found::Loose;
        return true;
    }

    bool found() const { return found_ != Found::None; }
    uint32_t valueSize() const { return valueSize_; }

private:
    enum class Found { None, Loose, Exact };

    const char* section_;
    const char* key_;
    size_t keyLength_;
    char* value_;
    uint32_t valueSize_ = 0;
    Found found_ = Found::None;
    bool exactSection_ = false;
    bool looseSection_ = false;
};

}  // namespace

namespace zarn {

int32_t findPersistentValue(StoreOperation& operation, const char* section, const char* key,
                            PersistentValue* result) {
    const FileOps& ops = operation.ops();
    UniqueFd file;
    struct stat st{};
    if (operation.openStore(&file, &st) != STATUS_SUCCESS) return STATUS_FILE_OPEN_FAILED;
    if (file.get() < 0) {
        // No store yet: no key.
        result->value = nullptr;
        result->valueSize = 0;
        return STATUS_SUCCESS;
    }
    // One block: the line, the pending key's name, the answer and the reads.
    UniqueBlock<char> block(3 * kLineBufferSize + kLookupReadSize);
    if (block.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    char* line = block.get();
    char* name = line + kLineBufferSize;
    char* value = name + kLineBufferSize;
    LookupSink sink(section, key, value);
    DescriptorPieces source(ops, file.get(), value + kLineBufferSize, kLookupReadSize, line);
    int32_t status = readStore(source, sink, name);
    file.reset();
    if (status != STATUS_SUCCESS) return status;
    result->block = std::move(block);
    result->value = sink.found() ? value : nullptr;
    result->valueSize = sink.valueSize();
    return STATUS_SUCCESS;
}

}  // namespace zarn
