/*
 * Runs quorlin-idl in process: parseOptions turns the words into an output folder and a list of
 * files, readInterfaces reads, parses and cross-checks every file, and only then does generate
 * build a header and a source per interface. Every generated text is built in memory before the
 * output folder is made and any file is written. Each file is written to a hidden temporary beside
 * its target and renamed over it, and a target that already holds the same text is left untouched.
 * All messages go to aerr or aout, and the result is an exit status: 0, kExitUsage or
 * kExitBadInput.
 */
#include "compiler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "generator.h"
#include "parser.h"
#include "quorlin/text_output.h"

namespace quorlin::idl {
namespace {

constexpr char kUsage[] =
    "Usage: quorlin-idl [-o DIR] [--] FILE.qidl...\n"
    "       quorlin-idl -h|--help|--version\n"
    "Writes DIR/IName.h and DIR/IName.cpp (DIR: the current folder unless -o\n"
    "names one) for each interface a.b.IName in the files: the proxy\n"
    "INameProxy and the service base class INameService, in namespace a::b.\n"
    "Nothing is written when a file is bad.\n";

struct Options {
    std::filesystem::path outputDir = ".";
    std::vector<std::string> files;
};

// Returns -1 to go on, else the exit status to end with.
int parseOptions(const std::vector<std::string>& arguments, Options* options) {
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // Empty words, words not starting with '-', the word "-" itself, and anything after "--"
        // are all taken as files; so "-- -o" names a file called "-o".
        if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
            options->files.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word == "-o") {
            // The folder is the next word whatever it looks like, so "-o -h" makes "-h" the
            // folder; only a missing or empty next word is refused.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                aerr << "quorlin-idl: -o needs a folder" << endl << kUsage;
                return kExitUsage;
            }
            // The ++i consumes the folder word so it is not read again as a file; a later -o
            // replaces an earlier one.
            options->outputDir = arguments[++i];
        } else if (word == "-h" || word == "--help") {
            // Help and version end the run at once with status 0, so words after them are never
            // looked at.
            aout << kUsage;
            return 0;
        } else if (word == "--version") {
            aout << "quorlin-idl " << QUORLIN_VERSION << endl;
            return 0;
        } else {
            aerr << "quorlin-idl: unknown option " << word << endl << kUsage;
            return kExitUsage;
        }
    }
    if (options->files.empty()) {
        aerr << "quorlin-idl: no file given" << endl << kUsage;
        return kExitUsage;
    }
    // -1 is the one value that cannot be an exit status, which is why runCompiler goes on only
    // when the result is below 0.
    return -1;
}

bool readWholeFile(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    *text = contents.str();
    // Reaching the end of the file is not an error here; only badbit counts as failure.
    return !file.bad();
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        // write may take fewer bytes than asked, so the loop resumes from the offset already
        // written; EINTR retries, and 0 counts as failure so the loop cannot spin.
        const ssize_t count = write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// Writes `text` to a new file beside `path` and renames it over `path`, so
// that a build never sees half a file. A file that already holds `text` is
// left alone, so that what includes it is not built again.
bool replaceFile(const std::filesystem::path& path, const std::string& text) {
    std::string existing;
    // A missing or unreadable target falls through to a fresh write; equal content returns before
    // anything is touched, keeping the file's timestamp.
    if (readWholeFile(path, &existing) && existing == text) {
        return true;
    }
    std::string hidden = ".";
    hidden += path.filename().string();
    hidden += ".XXXXXX";
    std::string temporary = (path.parent_path() / hidden).string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp makes the file private; the output is as readable as any file
    // this user makes.
    const mode_t mask = umask(0);
    // umask can only be read by setting it, so it is set and restored at once; with mask 022 the
    // file gets mode 0644.
    umask(mask);
    bool written = writeAll(fd, text) && fchmod(fd, 0666 & ~mask) == 0;
    // close runs even when writing failed, so the descriptor is never left open, and a failing
    // close also counts as a failed write.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is kept across unlink so that the caller's strerror reports the write or rename
        // failure.
        const int error = errno;
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    return true;
}

// Reads and checks every file; prints what is wrong with each.
bool readInterfaces(const std::vector<std::string>& files, std::vector<Interface>* interfaces) {
    std::vector<ParseError> errors;
    bool readable = true;
    for (const std::string& file : files) {
        std::string text;
        if (!readWholeFile(file, &text)) {
            aerr << "quorlin-idl: cannot read " << file << ": " << std::strerror(errno) << endl;
            readable = false;
            // Unreadable or bad files do not stop the loop, so a single run reports the problems
            // of every file.
            continue;
        }
        ParseError error;
        if (!parseFile(file, text, interfaces, &error)) {
            errors.push_back(std::move(error));
        }
    }
    // Cross-file checks run on whatever parsed, even when some files failed.
    checkAcrossFiles(*interfaces, &errors);
    for (const ParseError& error : errors) {
        aerr << error.text() << endl;
    }
    return readable && errors.empty();
}

}  // namespace

int runCompiler(const std::vector<std::string>& arguments) {
    Options options;
    if (const int status = parseOptions(arguments, &options); status >= 0) {
        return status;
    }
    std::vector<Interface> interfaces;
    if (!readInterfaces(options.files, &interfaces)) {
        return kExitBadInput;
    }
    std::vector<GeneratedFile> files;
    for (const Interface& interface : interfaces) {
        // Generated files name their source by file name only, without its folder.
        const std::string source = std::filesystem::path(interface.file).filename().string();
        for (GeneratedFile& file : generate(interface, source)) {
            files.push_back(std::move(file));
        }
    }
    std::error_code error;
    // The error_code form reports failure instead of throwing, and an existing folder is not an
    // error.
    std::filesystem::create_directories(options.outputDir, error);
    if (error) {
        aerr << "quorlin-idl: cannot make " << options.outputDir.string() << ": " << error.message()
             << endl;
        return kExitBadInput;
    }
    for (const GeneratedFile& file : files) {
        const std::filesystem::path path = options.outputDir / file.name;
        // Files are written one by one; a failure stops the run with the earlier ones already
        // replaced.
        if (!replaceFile(path, file.text)) {
            aerr << "quorlin-idl: cannot write " << path.string() << ": " << std::strerror(errno)
                 << endl;
            return kExitBadInput;
        }
    }
    return 0;
}

}  // namespace quorlin::idl
