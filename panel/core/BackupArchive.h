// ZIP archives of the backups: a streaming writer that deflates on every core and a reader
// for restoring. Neither ever holds a whole file in memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace panel {

// Reading or writing an archive failed; the message names the file.
class ArchiveError : public std::runtime_error {
public:
    explicit ArchiveError(const std::string& what, int error = 0)
        : std::runtime_error(what), error_(error) {}
    // The system error behind it (ENOSPC, ...), 0 when none.
    int Errno() const { return error_; }

private:
    int error_;
};

struct ArchiveSource {
    std::string entryName; // stored as given (UTF-8)
    std::string path;      // the file whose content, time and attributes the entry gets
};

// Progress of the entry being written: its index in the sources, bytes of its file consumed,
// the file's size. Called on the thread that writes the archive.
using ArchiveProgress = std::function<void(size_t index, uint64_t done, uint64_t total)>;

struct ArchiveOptions {
    int level = 6;                      // Deflate level 1..9
    unsigned threads = 0;               // compressing threads; 0: one per core
    size_t chunkSize = size_t(1) << 20; // bytes deflated per job
};

// Writes a new ZIP archive at zipPath (created or truncated): one Deflate entry per source in
// the given order, UTF-8 names (general-purpose bit 11), the file's modification time as DOS
// time and its attributes (DOS attribute byte, Unix mode in the upper half). Only regular
// files are read. Throws ArchiveError naming the file that failed; zipPath is then left
// incomplete for the caller to remove.
void WriteZipArchive(const std::string& zipPath, const std::vector<ArchiveSource>& sources,
                     const ArchiveProgress& progress = {}, const ArchiveOptions& options = {});

struct ZipEntry {
    std::string name; // as stored; either slash may separate folders
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint16_t versionMadeBy = 0;
    uint32_t externalAttributes = 0;
    uint32_t dosDateTime = 0;
    uint32_t crc = 0;
    bool IsDirectory() const;
    // Unix host with a symbolic-link mode in the upper half of the attributes.
    bool IsLink() const;
    bool IsEncrypted() const { return (flags & 1) != 0; }
    // The Unix permission bits stored for a regular file by a Unix host; nullopt otherwise.
    std::optional<uint32_t> UnixMode() const;
};

class ZipReader {
public:
    // Throws ArchiveError when the file cannot be opened or is not a readable ZIP archive.
    explicit ZipReader(const std::string& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::vector<ZipEntry>& Entries() const { return entries_; }

    // Where and how one entry is written out. uid/gid/mode < 0 leave the default (the
    // caller's account, mode 0644); the owner is given only when running as root.
    struct Target {
        size_t index = 0;
        std::string dest;
        long uid = -1, gid = -1;
        int mode = -1;
        bool exclusive = false; // dest must not exist yet; otherwise it is truncated
    };
    // Inflates an entry into its target, checks its size and CRC and sets the mode, the owner
    // and the modification time. Several threads may extract at once. Throws ArchiveError.
    void ExtractTo(const Target& target) const;
    void ExtractTo(size_t index, const std::string& dest) const { ExtractTo({index, dest}); }
    // Extracts the targets on `threads` threads (0: one per core). At the first failure the
    // others stop and it is thrown; which files were written then is undefined.
    void ExtractAll(const std::vector<Target>& targets, unsigned threads = 0) const;
    // Told the size of each piece the extractions write from now on, on the extracting
    // threads (several at once).
    void OnWritten(std::function<void(uint64_t bytes)> written) { written_ = std::move(written); }

private:
    // Bytes of the archive already read, from offset start.
    struct Window {
        uint64_t start = 0;
        const unsigned char* data = nullptr;
        size_t size = 0;
    };
    // window: the archive's bytes around the entry when a run of entries was read at once.
    void ExtractTo(const Target& target, const Window& window) const;
    size_t ReadArchive(uint64_t offset, unsigned char* buffer, size_t n,
                       const Window& window) const;
    void ReadDirectory();

    std::string path_;
    std::vector<ZipEntry> entries_;
    std::vector<uint64_t> localOffsets_;
    std::unique_ptr<class InputFile> file_;
    std::function<void(uint64_t)> written_;
};

// The relative path (folders separated by '/') an entry may be extracted to, or nullopt when
// the name is empty, absolute, holds "..", begins with a drive ("C:") or has a NUL byte; on
// Windows also when a part names a device (CON, NUL, COM1, ... with any extension), which are
// ordinary names elsewhere. "." components are dropped.
std::optional<std::string> SafeEntryPath(const std::string& name);

// The entry name under which the backup stores the user file at rel (below
// resources/userdata, '/' separated), or nullopt with the reason in why when a restore on
// this system would not bring it back under the same name (a backslash in a name, a name
// that is not UTF-8, a name SafeEntryPath refuses). The backup and the restore share this
// check, so that a backup never writes an entry its restore refuses or misplaces.
std::optional<std::string> UserFileEntryName(const std::string& rel, std::string& why);

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(const std::string& s);

// DOS date and time (local time, 2-second steps) as stored in ZIP headers.
uint32_t ToDosDateTime(std::time_t t);
std::time_t FromDosDateTime(uint32_t dos);

} // namespace panel
