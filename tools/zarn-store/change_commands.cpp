// set, set --batch, merge, rm and rmsection. A plain set is the library's
// own setter; everything else is one transaction of store_writer.h, with
// its input read, parsed and checked before the lock is taken. Only set,
// merge and a batch with changes create a store that is not there.
#include <chrono>
#include <cerrno>

#include "changes.h"
#include "commands.h"
#include "input.h"
#include "messages.h"
#include "pal.h"
#include "persistent/store_grammar.h"
#include "store_check.h"
#include "store_writer.h"

namespace zarn::storetool {

namespace {

int writeFailed(const char* command, const StoreWrite& write) { return failed(command, write.status, write.why); }

int cannotCarry(const char* command) {
    return failed(command, STATUS_INVALID_PARAMETER, "the store's file cannot carry this section, key or value");
}

int noKey(const char* command, const std::string& section, const std::string& key, const std::string& where = "") {
    return say(command, kExitNotFound,
               where + "no key " + zarn::storetool::quoted(key) + " in section " + zarn::storetool::quoted(section) + ": nothing changed");
}

// A batch's or a merge's changes, applied in one transaction.
int applyText(const char* command, const std::string& from, bool existing,
              bool (*parse)(std::string_view, std::vector<Change>*, std::string*)) {
    std::string text;
    if (int error = readInputText(from, &text); error != 0) return say(command, kExitNoInput, readFailure(from, error));
    std::vector<Change> changes;
    std::string why;
    const std::string source = from == kStandardInput ? "standard input" : from;
    if (!parse(text, &changes, &why)) return say(command, kExitUsage, source + " " + why);
    // Nothing to change: the store is neither read nor written.
    if (changes.empty()) return kExitDone;
    text = std::string();
    const Change* missing = nullptr;
    StoreWrite write = changeStore(existing ? WhenMissing::Refuse : WhenMissing::Create, [&](LoadedStore& tree) {
        bool changed = false;
        if (applyChanges(tree, changes, existing, &missing, &changed) != STATUS_SUCCESS) return Edit::OutOfMemory;
        return missing == nullptr && changed ? Edit::Save : Edit::Leave;
    });
    if (write.status != STATUS_SUCCESS) return writeFailed(command, write);
    if (missing != nullptr) {
        return noKey(command, missing->section, missing->key, source + " line " + std::to_string(missing->line) + ": ");
    }
    return kExitDone;
}

}  // namespace

int set(const std::string& section, const std::string& key, const std::string& value, bool existing) {
    if (!existing) {
        auto start = std::chrono::steady_clock::now();
        int32_t status = palSetPersistentDataStringValue(section.c_str(), key.c_str(), value.c_str(),
                                                         static_cast<uint32_t>(value.size()));
        int error = errno;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (status == STATUS_SUCCESS) return kExitDone;
        if (status == STATUS_INVALID_PARAMETER) return cannotCarry("set");
        return failed("set", status,
                      status == STATUS_FILE_OPEN_FAILED
                          ? writeFailure(storePath(), error, static_cast<uint32_t>(waited.count()))
                          : "");
    }
    if (!zarn::grammarCarries(section.c_str(), key.c_str(), value.c_str()) ||
        value.find('\0') != std::string::npos) {
        return cannotCarry("set");
    }
    bool found = false;
    StoreWrite write = changeStore(WhenMissing::Refuse, [&](LoadedStore& tree) {
        zarn::PersistentKey* k = tree.exactKey(section, key);
        found = k != nullptr;
        if (!found) return Edit::Leave;
        return zarn::replacePersistentValue(k, value.c_str()) == STATUS_SUCCESS ? Edit::Save : Edit::OutOfMemory;
    });
    if (write.status != STATUS_SUCCESS) return writeFailed("set", write);
    return found ? kExitDone : noKey("set", section, key);
}

int setBatch(const std::string& from, bool existing) { return applyText("set", from, existing, parseBatch); }

int merge(const std::string& from, bool existing) { return applyText("merge", from, existing, parseMerge); }

// The removal's rule on the tree; the file is rewritten whether or not a
// key went, as the library's removal rewrites it.
int remove(const std::string& section, const std::string& key) {
    size_t exact = 0;
    StoreWrite write = changeStore(WhenMissing::Refuse, [&](LoadedStore& tree) {
        tree.forEachSection([&](zarn::PersistentSection& s) {
            if (section != s.name) return;
            LoadedStore::forEachKey(s, [&](zarn::PersistentKey& k) { exact += key == k.name ? 1 : 0; });
        });
        return zarn::changePersistentTree(tree.root(), section.c_str(), key.c_str(), nullptr) == STATUS_SUCCESS
                   ? Edit::Save
                   : Edit::OutOfMemory;
    });
    if (write.status != STATUS_SUCCESS) return writeFailed("rm", write);
    if (exact > 1) {
        say("rm", kExitDone, "another key " + zarn::storetool::quoted(key) + " in section " + zarn::storetool::quoted(section) +
                                 " now answers in its place (" + std::to_string(exact - 1) + " left)");
    }
    return kExitDone;
}

int removeSection(const std::string& section) {
    size_t removed = 0;
    StoreWrite write = changeStore(WhenMissing::Refuse, [&](LoadedStore& tree) {
        zarn::PersistentLink* head = &tree.root()->sections;
        for (zarn::PersistentLink* s = head->next; s != head;) {
            zarn::PersistentLink* next = s->next;
            if (section == zarn::sectionOf(s)->name) {
                zarn::removePersistentSection(zarn::sectionOf(s));
                ++removed;
            }
            s = next;
        }
        return removed > 0 ? Edit::Save : Edit::Leave;
    });
    if (write.status != STATUS_SUCCESS) return writeFailed("rmsection", write);
    return removed > 0 ? kExitDone : say("rmsection", kExitNotFound, "no section " + zarn::storetool::quoted(section));
}

}  // namespace zarn::storetool
