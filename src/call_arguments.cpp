// The argument keywords i32, s16, null and intent, and the intent record.
#include "call_arguments.h"

#include <cstdlib>
#include <cstring>

#include "quorlin/text_output.h"

namespace quorlin::tool {

namespace {

// Turns the words after CODE into parcel entries. appendCallArguments walks the shared Invocation
// cursor and writes an int32 for i32, a string16 for s16 and a null binder for null. For intent it
// gathers KEY=VALUE words into an Intent record, which writeIntent writes field by field. Absent
// strings go out through writeOptionalString as the int32 -1. A wrong argument marks the run and
// stops the appending, and entries written before it stay in the parcel.
struct Intent {
    std::optional<std::string> action;
    std::optional<std::string> data;
    std::optional<std::string> type;
    int32_t launchFlags = 0;
    std::optional<std::string> component;
};

// Returns void, so callers can end their own function with `return reportArgumentError(...)`.
void reportArgumentError(Invocation& run, const char* message, const char* word = "") {
    run.failCommandLine();
    run.showUsage = true;
    aerr << "quorlin: " << message << word << endl;
}

std::optional<std::string> optionalValue(const char* value) {
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Takes one KEY[=VALUE] word into the intent. False when the word has no
// key (it is empty or only "="), which ends the intent.
bool readIntentWord(const char* word, Intent& intent) {
    // strtok_r writes NULs into what it splits, so it works on a copy and argv stays intact.
    std::string text(word);
    char* state = nullptr;
    // Leading '=' are skipped and each '=' splits, so "=x" yields key "x", and "a=b=c" yields key
    // "a" with value "b", dropping "c".
    const char* key = strtok_r(text.data(), "=", &state);
    if (key == nullptr) {
        return false;
    }
    const char* value = strtok_r(nullptr, "=", &state);
    if (std::strcmp(key, "action") == 0) {
        intent.action = optionalValue(value);
    } else if (std::strcmp(key, "data") == 0) {
        intent.data = optionalValue(value);
    } else if (std::strcmp(key, "type") == 0) {
        intent.type = optionalValue(value);
    } else if (std::strcmp(key, "launchFlags") == 0) {
        intent.launchFlags = value != nullptr ? parseNumber(value) : 0;
    } else if (std::strcmp(key, "component") == 0) {
        intent.component = optionalValue(value);
    }
    // "categories" is accepted and any other key ignored: neither enters the record.
    return true;
}

// Field order is the wire layout: action, data, type, flags, component, then a fixed int32 0 and
// -1.
void writeIntent(Parcel& data, const Intent& intent) {
    writeOptionalString(data, intent.action);
    writeOptionalString(data, intent.data);
    writeOptionalString(data, intent.type);
    data.writeInt32(intent.launchFlags);
    writeOptionalString(data, intent.component);
    data.writeInt32(0);
    data.writeInt32(-1);
}

}  // namespace

int32_t parseNumber(const char* text) {
    const long value = std::strtol(text, nullptr, 10);
    // Going through unsigned keeps the low 32 bits with defined wrap-around before reinterpreting
    // them as signed.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

void writeOptionalString(Parcel& parcel, const std::optional<std::string>& text) {
    if (!text) {
        parcel.writeInt32(-1);
        return;
    }
    parcel.writeString16(String16(text->data(), text->size()));
}

void appendCallArguments(Invocation& run, Parcel& data) {
    while (run.hasWord()) {
        const char* keyword = run.takeWord();
        if (std::strcmp(keyword, "i32") == 0) {
            if (!run.hasWord()) {
                return reportArgumentError(run, "no integer supplied for 'i32'");
            }
            data.writeInt32(parseNumber(run.takeWord()));
        } else if (std::strcmp(keyword, "s16") == 0) {
            if (!run.hasWord()) {
                return reportArgumentError(run, "no string supplied for 's16'");
            }
            data.writeString16(String16(run.takeWord()));
        } else if (std::strcmp(keyword, "null") == 0) {
            data.writeStrongBinder(nullptr);
        } else if (std::strcmp(keyword, "intent") == 0) {
            Intent intent;
            // Peeks without taking, so any word with a key, "i32" included, is absorbed here. Only
            // an empty or "=" word stops the intent, and that word is then read as the next
            // keyword.
            while (run.hasWord() && readIntentWord(run.argv[run.cursor], intent)) {
                ++run.cursor;
            }
            writeIntent(data, intent);
        } else {
            --run.cursor;  // the cursor stays on the word it could not read
            return reportArgumentError(run, "unknown option ", keyword);
        }
    }
}

}  // namespace quorlin::tool
