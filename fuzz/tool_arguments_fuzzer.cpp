// The tool run in process with any argument words, against in-memory
// services whose names and answers hold control characters: no crash, every
// parcel it sends is valid on the wire, and nothing another process wrote
// reaches the terminal as a raw control character.
#include <unistd.h>

#include <string>
#include <vector>

#include "entry.h"
#include "fuzz_support.h"
#include "in_memory_platform.h"

namespace quorlin::fuzz {
namespace {

using testing::FakeBinder;
using testing::FakeServiceManager;

bool isRawControl(unsigned char byte) {
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
}

// Argument words are the input split at NUL bytes, which no word can hold.
std::vector<std::string> wordsOf(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"quorlin"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    return words;
}

struct Services {
    sp<FakeServiceManager> manager = sp<FakeServiceManager>::make();
    std::vector<sp<FakeBinder>> binders;

    sp<FakeBinder> add(const char* name, const char* interface) {
        sp<FakeBinder> binder = sp<FakeBinder>::make(interface);
        manager->add(name, binder);
        binders.push_back(binder);
        return binder;
    }
};

// Every argument the tool encodes is a parcel the receiving side accepts.
void checkSentParcels(const Services& services) {
    for (const sp<FakeBinder>& binder : services.binders) {
        for (const testing::RecordedTransaction& call : binder->transactions) {
            FUZZ_CHECK(!call.data.hasObjects());
            Parcel received;
            FUZZ_CHECK(received.setData(call.data.data(), call.data.dataSize()) == OK);
            StringSink printed;
            {
                TextOutput out(&printed, false);
                received.print(out);
            }
            for (const char c : printed.text) {
                FUZZ_CHECK(!isRawControl(static_cast<unsigned char>(c)) && c != '\n');
            }
        }
    }
}

// A call's output starts with its result line, a printed parcel: one line
// without control characters. Elsewhere (the words "check" repeats, say) a
// control character may appear only when the user typed it.
void checkOutput(const std::string& out, const uint8_t* input, size_t size) {
    const std::string typed(reinterpret_cast<const char*>(input), size);
    const bool startsWithResult = out.rfind("Result: Parcel(", 0) == 0;
    const size_t resultEnd = startsWithResult ? out.find('\n') : 0;
    FUZZ_CHECK(resultEnd != std::string::npos);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (i < resultEnd) {
            FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
        } else if (isRawControl(byte)) {
            FUZZ_CHECK(typed.find(out[i]) != std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quorlin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorlin;
    opterr = 0;  // the option parser's own complaints would flood the fuzzer's output

    fuzz::Services services;
    services.add("alpha", "alpha.IAlpha");
    services.add("e\x1b[2Jvil\n", "\x1b]0;title\x07\r\xc2\x85\x7f");
    services.add("dead", "dead.IDead")->callStatus = DEAD_OBJECT;
    services.add("silent", "silent.ISilent")->queryStatus = UNKNOWN_TRANSACTION;
    services.manager->addVanishing("gone");
    testing::installServiceManager(services.manager);

    std::vector<std::string> words = fuzz::wordsOf(data, size);
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    fuzz::StringSink out;
    fuzz::StringSink err;
    TextOutput::Sink* previousOut = aout.redirect(&out);
    TextOutput::Sink* previousErr = aerr.redirect(&err);
    const int32_t status = tool::runQuorlin(static_cast<int>(words.size()), argv.data());
    aout.redirect(previousOut);
    aerr.redirect(previousErr);
    testing::installServiceManager(nullptr);

    FUZZ_CHECK(status == tool::kExitSuccess || status == tool::kExitBadCommandLine);
    fuzz::checkSentParcels(services);
    fuzz::checkOutput(out.text, data, size);
    return 0;
}
