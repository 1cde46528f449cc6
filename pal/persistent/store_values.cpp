// The store's exported value operations: string, integer and byte-data
// getters and setters, removal of one key, and the operations this store does
// not support. Each call is one operation (store_operation.h) that reads the
// whole file: a getter, without a lock, for its one answer; a setter or the
// removal, under the writers' lock, to write the file's replacement with its
// change made on the way. None builds a tree; what each
// does is what a load, the change on the tree and a save would do.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pal.h"
#include "persistent/store_file.h"
#include "persistent/store_grammar.h"
#include "persistent/store_operation.h"
#include "unique_block.h"

namespace {

// Two hex digits per byte must stay within one value line.
constexpr uint32_t kMaxBinaryLength = zarn::kLongestValue / 2;
// The integer operations' texts: ample for any 32-bit number.
constexpr uint32_t kNumberTextSize = 260;

using Kind = zarn::StoreOperation::Kind;

// The getters' answer, read from the file without a lock and without
// building a tree.
int32_t lookUp(const char* section, const char* key, zarn::PersistentValue* found) {
    zarn::StoreOperation operation(Kind::Read);
    if (operation.status() != STATUS_SUCCESS) return operation.status();
    return zarn::findPersistentValue(operation, section, key, found);
}

// A setter's change, or the removal's (value null), under the writers' lock.
int32_t rewrite(const char* section, const char* key, const char* value) {
    zarn::StoreOperation operation(Kind::Write);
    if (operation.status() != STATUS_SUCCESS) return operation.status();
    return zarn::rewritePersistentValue(operation, section, key, value);
}

// The number a stored text gives, the same on every ABI: the low 32 bits,
// as a signed number, of what a 64-bit strtol makes of it (saturated at the
// 64-bit limits), as the store's readers on 64-bit targets have always had
// it. Text that is no number gives 0.
int32_t storedNumber(const char* text) {
    long long number = strtoll(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(number)));
}

// The string getter's last step: hand out the caller's default, with the
// status reached so far telling why.
int32_t deliverDefault(int32_t status, const char* defaultValue, uint32_t defaultSize,
                       char* buffer, uint32_t* size) {
    if (buffer == nullptr) {
        *size = defaultSize;
        return status;
    }
    if (*size < defaultSize) return STATUS_BUFFER_TOO_SMALL;
    if (defaultValue == nullptr) return STATUS_INVALID_PARAMETER;
    // Copied only when the default and its terminator lie within defaultSize
    // bytes; the default is never read beyond them.
    size_t length = strnlen(defaultValue, defaultSize);
    if (length < defaultSize) palMemcpy(buffer, defaultValue, static_cast<uint32_t>(length + 1));
    return status;
}

void encodeHex(const uint8_t* data, uint32_t length, char* text) {
    for (uint32_t i = 0; i < length; ++i) {
        palSprintf(text + 2 * i, 3, "%02X", static_cast<unsigned>(data[i]));
    }
    text[2 * length] = '\0';
}

// Two digits per byte; an odd last digit is a byte of its own, and a pair
// that does not convert repeats the byte before it.
void decodeHex(const char* text, uint32_t count, uint8_t* bytes) {
    uint8_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned int pair = 0;
        if (sscanf(text + 2 * i, "%02X", &pair) == 1) previous = static_cast<uint8_t>(pair);
        bytes[i] = previous;
    }
}

}  // namespace

extern "C" {

int32_t palGetPersistentDataStringValue(const char* section, const char* key,
                                        const char* defaultValue, uint32_t defaultSize,
                                        char* buffer, uint32_t* size) {
    if (size == nullptr) return STATUS_INVALID_PARAMETER;
    if (section == nullptr || key == nullptr) {
        return deliverDefault(STATUS_INVALID_PARAMETER, defaultValue, defaultSize, buffer, size);
    }
    zarn::PersistentValue found;
    int32_t status = lookUp(section, key, &found);
    if (status != STATUS_SUCCESS) return deliverDefault(status, defaultValue, defaultSize, buffer, size);
    if (found.value == nullptr) {
        return deliverDefault(STATUS_SUCCESS, defaultValue, defaultSize, buffer, size);
    }
    if (buffer == nullptr) {
        *size = found.valueSize;
        return STATUS_SUCCESS;
    }
    if (*size < found.valueSize) {
        // The caller learns the size it needs only by asking with no buffer.
        return deliverDefault(STATUS_BUFFER_TOO_SMALL, defaultValue, defaultSize, buffer, size);
    }
    palStrcpy(buffer, found.valueSize, found.value);
    *size = found.valueSize;
    return STATUS_SUCCESS;
}

int32_t palGetPersistentDataLongValue(const char* section, const char* key, int32_t defaultValue,
                                      int32_t* result) {
    if (section == nullptr || key == nullptr || result == nullptr) return STATUS_INVALID_PARAMETER;
    char defaultText[kNumberTextSize];
    palSprintf(defaultText, sizeof defaultText, "%d", static_cast<int>(defaultValue));
    char text[kNumberTextSize];
    text[0] = '\0';
    uint32_t size = sizeof text;
    int32_t status = palGetPersistentDataStringValue(section, key, defaultText,
                                                     palStrlen(defaultText) + 1, text, &size);
    // The text holds the stored number or the default's, whatever the status.
    *result = storedNumber(text);
    return status;
}

int32_t palSetPersistentDataStringValue(const char* section, const char* key, const char* value,
                                        uint32_t length) {
    // Every copy is sized from the strings themselves, never from the caller's count.
    (void)length;
    if (section == nullptr || key == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    if (!zarn::grammarCarries(section, key, value)) return STATUS_INVALID_PARAMETER;

    // Names are matched exactly for writing: a looser match would overwrite
    // a neighbour ("time" replacing "timeout") instead of storing the key.
    return rewrite(section, key, value);
}

int32_t palSetPersistentDataLongValue(const char* section, const char* key, uint32_t value) {
    if (section == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
    char text[kNumberTextSize];
    palSprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    return palSetPersistentDataStringValue(section, key, text, palStrlen(text));
}

int32_t palGetPersistentDataBinaryValue(const char* section, const char* key,
                                        const uint8_t* defaultData, uint32_t defaultLength,
                                        uint8_t* buffer, uint32_t* size) {
    if (section == nullptr || key == nullptr || size == nullptr || defaultData == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Decoded straight from the value the lookup found: no hex text of
    // 2 x size + 1 or 2 x defaultLength + 1 bytes is ever sized, so neither can wrap, and a
    // caller's large capacity costs nothing.
    const uint32_t capacity = *size;
    zarn::PersistentValue found;
    int32_t status = lookUp(section, key, &found);

    if (found.value != nullptr) {
        uint32_t textLength = found.valueSize - 1;
        uint32_t count = textLength / 2 + textLength % 2;
        if (buffer == nullptr) {
            *size = count;
            return STATUS_SUCCESS;
        }
        if (count > capacity) {
            return defaultLength == 0 ? STATUS_INVALID_PARAMETER : STATUS_BUFFER_TOO_SMALL;
        }
        decodeHex(found.value, count, buffer);
        *size = count;
        return STATUS_SUCCESS;
    }

    // No key, or no store: the default, by the string getter's rules.
    if (buffer == nullptr) {
        *size = defaultLength;
        return status;
    }
    if (defaultLength == 0) return STATUS_INVALID_PARAMETER;
    if (defaultLength > capacity) return STATUS_BUFFER_TOO_SMALL;
    if (status != STATUS_SUCCESS) return status;
    palMemcpy(buffer, defaultData, defaultLength);
    *size = defaultLength;
    return STATUS_SUCCESS;
}

int32_t palSetPersistentDataBinaryValue(const char* section, const char* key, const uint8_t* data,
                                        uint32_t length) {
    if (section == nullptr || key == nullptr || data == nullptr) return STATUS_NULL_ARGUMENT;
    // Also keeps 2 x length + 1 far from wrapping.
    if (length > kMaxBinaryLength) return STATUS_INVALID_PARAMETER;
    zarn::UniqueBlock<char> text(2 * length + 1);
    if (text.get() == nullptr) return STATUS_OUT_OF_MEMORY;
    encodeHex(data, length, text.get());
    return palSetPersistentDataStringValue(section, key, text.get(), 2 * length + 1);
}

int32_t palRemovePersistentDataValue(const char* section, const char* key) {
    if (section == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
    // Exact names only: "mode1" of "sensor2" must never take "mode" of
    // "sensor". The file is rewritten even when nothing was removed, which
    // also drops what a hand edit left outside the grammar.
    return rewrite(section, key, nullptr);
}

int32_t palGetPersistentQueryInfo(const char*, uint32_t*) { return STATUS_NOT_SUPPORTED; }

int32_t palGetPersistentEnumValue(const char*, uint32_t, char*, uint32_t*) {
    return STATUS_NOT_SUPPORTED;
}

int32_t palGetPersistentEnumKey(const char*, uint32_t, char*, uint32_t*) {
    return STATUS_NOT_SUPPORTED;
}

int32_t palCreatePersistentKey(const char*, const char*) { return STATUS_NOT_SUPPORTED; }

int32_t palDeletePersistentKey(const char*, const char*) { return STATUS_NOT_SUPPORTED; }

int32_t palVerifyPersistentKeyExistence(const char*, const char*) { return STATUS_NOT_SUPPORTED; }

}  // extern "C"
