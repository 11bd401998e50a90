// The file of root's names.
#include "name_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.h"
#include "ipc_limits.h"
#include "protocol.h"

namespace quorlin::manager {

namespace {

// The longest line a name makes: three bytes a unit at most, and its end.
constexpr size_t kMaxLineBytes = ipc::kMaxNameLength * 3 + 1;
// What is read of the file at start, however large it has grown.
constexpr size_t kMaxFileBytes = kMaxKeptNames * kMaxLineBytes;

// Gives "." for a bare file name and "/" for a file at the root. For example, "a/b.names" gives
// "a".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the owner is checked here. Each caller tests the group and other write bits separately.
bool ownedByTrusted(const struct stat& info, uid_t ownUid) {
    return info.st_uid == 0 || info.st_uid == ownUid;
}

// Encodes one code point in one to four bytes. A surrogate unit is below 0x10000, so it takes the
// three-byte branch: a lone 0xD800 becomes ED A0 80.
void appendUtf8(char32_t point, std::string* out) {
    if (point < 0x80) {
        out->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (point >> 6)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (point >> 12)));
        out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (point >> 18)));
        out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// One UTF-8 sequence at the front of `bytes`, taken off it; false for one
// that is malformed, overlong or out of range.
bool takeCodePoint(std::string_view* bytes, char32_t* point) {
    // Callers pass only a non-empty view. decodeNameLine loops while its line is not empty.
    const auto lead = static_cast<unsigned char>(bytes->front());
    size_t length = 0;
    char32_t least = 0;
    // Leads 0x80 to 0xC1 are continuation bytes or would start an overlong two-byte form, and
    // leads from 0xF5 up would pass 0x10FFFF. Both fall to the failing branch.
    if (lead < 0x80) {
        length = 1;
        *point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *point = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *point = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *point = lead & 0x07;
        least = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off by the end of the line fails here, before any continuation byte past the
    // end is read.
    if (bytes->size() < length) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>((*bytes)[i]);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        *point = (*point << 6) | (next & 0x3F);
    }
    bytes->remove_prefix(length);
    // least rejects overlong forms: E0 80 80 builds 0, which is below 0x800, so it fails.
    // Surrogates in three-byte form pass, which is how a lone surrogate comes back.
    return *point >= least && *point <= 0x10FFFF;
}

// 0, or the errno value of the write that failed.
int writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    // A short write resumes at the first unwritten byte. A write that returns 0 sets no errno, so
    // it is reported as ENOSPC.
    while (written < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + written, bytes.size() - written);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return wrote == 0 ? ENOSPC : errno;
        }
        written += static_cast<size_t>(wrote);
    }
    return 0;
}

std::string errnoText(int error) {
    return std::strerror(error);
}

}  // namespace

std::string encodeNameLine(const String16& name) {
    std::string line;
    const std::u16string_view units = name.view();
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t point = units[i];
        // A high surrogate followed by a low one joins into one code point. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written in four bytes. An unpaired surrogate
        // is written alone in three bytes.
        const bool pair = point >= 0xD800 && point <= 0xDBFF && i + 1 < units.size() &&
                          units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
        if (pair) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        appendUtf8(point, &line);
    }
    return line;
}

bool decodeNameLine(std::string_view line, String16* name) {
    std::u16string units;
    // Decoding stops once units has passed kMaxNameLength. The bytes left over then fail the check
    // below, which bounds the work an overlong line costs.
    while (!line.empty() && units.size() <= ipc::kMaxNameLength) {
        char32_t point = 0;
        if (!takeCodePoint(&line, &point)) {
            return false;
        }
        // Code points from 0x10000 up split back into a surrogate pair, the inverse of
        // encodeNameLine.
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(point));
        }
    }
    // A line that ipc::isValidServiceName rejects is counted as skipped by readNames.
    if (!line.empty() || !ipc::isValidServiceName(units)) {
        return false;
    }
    *name = String16(std::move(units));
    return true;
}

std::vector<String16> NameStore::open(const std::string& path, uid_t ownUid, std::string* problem) {
    problem->clear();
    // mPath is kept even when open fails, because the messages of readNames and add name it.
    mPath = path;
    const std::string folder = folderOf(path);
    struct stat info;
    // Whoever may write the folder could put a file of names of their
    // choosing there, or take root's away.
    if (stat(folder.c_str(), &info) != 0 || !ownedByTrusted(info, ownUid) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = "root's names are not kept across restarts: folder " + folder +
                   " is not one that only root or this user may write";
        return {};
    }
    bool made = true;
    // O_EXCL tells a file made now from one already there. O_NOFOLLOW makes a symbolic link at
    // path fail with ELOOP, which is reported below.
    ipc::UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only EEXIST leads to opening the existing file. Any other failure of the first open falls
    // through to the message below.
    if (!file.valid() && errno == EEXIST) {
        made = false;
        // Not blocking: a FIFO put there must not hold the start up.
        file.reset(::open(path.c_str(),
                          O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    }
    if (!file.valid()) {
        *problem = "root's names are not kept across restarts: cannot open " + path + ": " +
                   (errno == ELOOP ? std::string("it is a symbolic link") : errnoText(errno));
        return {};
    }
    // The checks run on the open descriptor, so the file tested is the very one that is read and
    // appended to, whatever path names later.
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !ownedByTrusted(info, ownUid) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *problem = "root's names are not kept across restarts: " + path +
                   " is not a regular file that only root or this user may write";
        return {};
    }
    if (made) {
        // The file's entry in its folder must survive a crash as well.
        ipc::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folderFd.valid()) {
            fsync(folderFd.get());
        }
    }
    // mFile is set only after every check has passed. When open returns early, keeping() stays
    // false and add writes nothing.
    mFile = std::move(file);
    return readNames(problem);
}

std::vector<String16> NameStore::readNames(std::string* problem) {
    struct stat info;
    // When fstat fails, no names are returned and problem stays empty, yet mFile stays open for
    // add.
    if (fstat(mFile.get(), &info) != 0) {
        return {};
    }
    const size_t size = static_cast<size_t>(info.st_size);
    // At most kMaxFileBytes are read. Reading stops at the first error or at end of file, and
    // bytes is then cut to what came.
    std::string bytes(std::min(size, kMaxFileBytes), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read =
            pread(mFile.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            break;
        }
        got += static_cast<size_t>(read);
    }
    bytes.resize(got);
    char last = '\n';
    // This looks at the file's true last byte, even past the part read, so that the next add
    // starts a fresh line. A pread that fails counts as an unfinished end as well.
    mEndsMidLine = size > 0 && (pread(mFile.get(), &last, 1, static_cast<off_t>(size - 1)) != 1 ||
                                last != '\n');
    std::vector<String16> names;
    size_t skipped = 0;
    size_t start = 0;
    // A last line without its end was cut short by a crash: its name was
    // never answered, so it is not root's yet.
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        String16 name;
        // Once kMaxKeptNames names are taken, further lines count as skipped even when valid. A
        // duplicate line is neither skipped nor returned, because mNames.insert refuses it.
        if (names.size() >= kMaxKeptNames ||
            !decodeNameLine(std::string_view(bytes).substr(start, end - start), &name)) {
            ++skipped;
        } else if (mNames.insert(name.view())) {
            names.push_back(std::move(name));
        }
    }
    // cut is set when bytes remain after the last newline or the file was longer than what was
    // read. For example, "a\nb" yields "a", and start 2 < 3 sets cut.
    const bool cut = start < bytes.size() || size > bytes.size();
    if (skipped > 0 || cut) {
        *problem = "read " + std::to_string(names.size()) + " of root's names from " + mPath +
                   "; skipped " + std::to_string(skipped) + " lines that hold none" +
                   (cut ? ", and an unfinished or unread end" : "");
    }
    return names;
}

status_t NameStore::add(const String16& name, std::string* problem) {
    // holds consults mNames, which readNames filled, so a name read at start is not written again.
    if (!mFile.valid() || holds(name)) {
        return OK;
    }
    // mNames counts what was read and what was added, so the cap holds for the file as a whole.
    if (mNames.size() >= kMaxKeptNames) {
        *problem = "root's name " + encodeNameLine(name) +
                   " is not kept across restarts: " + mPath + " holds " +
                   std::to_string(kMaxKeptNames) + " names";
        return LIMIT_EXCEEDED;
    }
    // After an unfinished last line, a leading newline ends it, so this name gets a line of its
    // own.
    std::string line = mEndsMidLine ? "\n" : "";
    line += encodeNameLine(name);
    line += '\n';
    int error = writeAll(mFile.get(), line);
    if (error == 0 && fdatasync(mFile.get()) != 0) {
        error = errno;
    }
    if (error != 0) {
        // What was written of the line, if anything, ends on the next one.
        mEndsMidLine = true;
        *problem = "cannot keep root's names in " + mPath + ": " + errnoText(error);
        return ipc::statusFromErrno(error);
    }
    mEndsMidLine = false;
    // The name enters mNames only after both the write and the flush succeeded, so a failed add is
    // tried again by the next call for the same name.
    mNames.insert(name.view());
    return OK;
}

}  // namespace quorlin::manager
