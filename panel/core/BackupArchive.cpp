#include "panel/core/BackupArchive.h"
#include "panel/core/BackupPlatform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace panel {
namespace {

constexpr uint16_t kUtf8Flag = 0x800;
constexpr unsigned kHostUnix = 3;
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixLink = 0120000;
constexpr uint32_t kUnixDir = 0040000;
constexpr size_t kDictSize = 32768;
// Entries this large get zip64 fields from the start; sizes may grow slightly when deflated.
constexpr uint64_t kZip64Threshold = 0xF0000000ull;

std::string ErrnoText(int err) {
    return std::generic_category().message(err);
}

struct FileMeta {
    uint64_t size = 0;
    std::time_t mtime = 0;
    uint32_t mode = 0; // Unix type and permission bits
};

// One block of one source file on its way through the compressing threads.
struct Job {
    size_t source = 0;
    bool firstOfFile = false;
    bool endOfFile = false;
    bool endOfArchive = false;
    FileMeta meta;                   // with firstOfFile
    std::vector<unsigned char> in;   // uncompressed block
    std::vector<unsigned char> dict; // the 32 KiB before it in the same file
    std::vector<unsigned char> out;  // raw Deflate, ends byte-aligned (sync flush)
    uint32_t crc = 0;
    std::string error;
    bool done = false;
};
using JobPtr = std::shared_ptr<Job>;

class Deflater {
public:
    explicit Deflater(int level) {
        std::memset(&zs_, 0, sizeof zs_);
        if (deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ArchiveError("Cannot initialise the Deflate compressor");
    }
    ~Deflater() { deflateEnd(&zs_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void Compress(Job& job) {
        job.crc = static_cast<uint32_t>(crc32(0L, job.in.data(), static_cast<uInt>(job.in.size())));
        job.out.clear();
        if (job.in.empty())
            return;
        if (deflateReset(&zs_) != Z_OK)
            throw ArchiveError("Deflate reset failed");
        if (!job.dict.empty() &&
            deflateSetDictionary(&zs_, job.dict.data(), static_cast<uInt>(job.dict.size())) != Z_OK)
            throw ArchiveError("Deflate dictionary failed");
        job.out.resize(deflateBound(&zs_, static_cast<uLong>(job.in.size())) + 64);
        zs_.next_in = job.in.data();
        zs_.avail_in = static_cast<uInt>(job.in.size());
        size_t produced = 0;
        for (;;) {
            zs_.next_out = job.out.data() + produced;
            zs_.avail_out = static_cast<uInt>(job.out.size() - produced);
            int rc = deflate(&zs_, Z_SYNC_FLUSH);
            produced = job.out.size() - zs_.avail_out;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw ArchiveError("Deflate failed");
            if (zs_.avail_in == 0 && zs_.avail_out != 0)
                break;
            job.out.resize(job.out.size() * 2);
        }
        job.out.resize(produced);
    }

private:
    z_stream zs_;
};

// Reads the sources in order, deflates their blocks on worker threads and hands the results
// back in order. Blocks in flight are bounded, so memory does not grow with file sizes.
class Pipeline {
public:
    Pipeline(const std::vector<ArchiveSource>& sources, const ArchiveOptions& options)
        : sources_(sources), options_(options) {
        unsigned n = options.threads ? options.threads : std::thread::hardware_concurrency();
        n = std::max(1u, n);
        maxInFlight_ = 2 * n + 2;
        try {
            for (unsigned i = 0; i < n; ++i)
                workers_.emplace_back([this] { CompressLoop(); });
            reader_ = std::thread([this] { ReadLoop(); });
        } catch (...) {
            Shutdown();
            throw;
        }
    }
    ~Pipeline() { Shutdown(); }

    // The next block in order; waits until it has been compressed.
    JobPtr Next() {
        std::unique_lock lock(m_);
        cvDone_.wait(lock, [&] { return !order_.empty() && order_.front()->done; });
        JobPtr job = order_.front();
        order_.pop_front();
        --inFlight_;
        cvSpace_.notify_one();
        return job;
    }

private:
    void Shutdown() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cvWork_.notify_all();
        cvSpace_.notify_all();
        if (reader_.joinable())
            reader_.join();
        for (auto& t : workers_)
            if (t.joinable())
                t.join();
    }

    // Queues a job; false when the pipeline is stopping.
    bool Push(JobPtr job, bool compress) {
        std::unique_lock lock(m_);
        cvSpace_.wait(lock, [&] { return stop_ || inFlight_ < maxInFlight_; });
        if (stop_)
            return false;
        ++inFlight_;
        order_.push_back(job);
        if (compress) {
            work_.push_back(job);
            cvWork_.notify_one();
        } else {
            job->done = true;
            cvDone_.notify_all();
        }
        return true;
    }

    void ReadLoop() {
        try {
            for (size_t i = 0; i < sources_.size(); ++i)
                if (!ReadSource(i))
                    return;
            auto end = std::make_shared<Job>();
            end->endOfArchive = true;
            Push(end, false);
        } catch (const std::exception& e) {
            auto err = std::make_shared<Job>();
            err->error = e.what();
            Push(err, false);
        }
    }

    bool ReadSource(size_t index) {
        const std::string& path = sources_[index].path;
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (ec)
            throw ArchiveError("Cannot read " + path + ": " + ec.message());
        if (st.type() != fs::file_type::regular)
            throw ArchiveError("Cannot read " + path + ": not a regular file");
        FileMeta meta;
        auto mtime = fs::last_write_time(path, ec);
        if (ec)
            throw ArchiveError("Cannot read " + path + ": " + ec.message());
        meta.mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(mtime));
        meta.mode = kUnixRegular | (static_cast<uint32_t>(st.permissions()) & 07777);
        meta.size = fs::file_size(path, ec);
        if (ec)
            throw ArchiveError("Cannot read " + path + ": " + ec.message());

        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!f)
            throw ArchiveError("Cannot open " + path + ": " + ErrnoText(errno));
        std::vector<unsigned char> tail;
        bool first = true;
        for (;;) {
            auto job = std::make_shared<Job>();
            job->source = index;
            job->firstOfFile = first;
            job->meta = meta;
            job->in.resize(options_.chunkSize);
            size_t got = std::fread(job->in.data(), 1, job->in.size(), f.get());
            if (got < job->in.size() && std::ferror(f.get()))
                throw ArchiveError("Cannot read " + path + ": " + ErrnoText(errno));
            job->in.resize(got);
            job->endOfFile = got < options_.chunkSize;
            job->dict = std::move(tail);
            if (!job->endOfFile) {
                size_t keep = std::min(kDictSize, got);
                tail.assign(job->in.end() - static_cast<std::ptrdiff_t>(keep), job->in.end());
            }
            first = false;
            bool compress = !job->in.empty();
            bool last = job->endOfFile;
            if (!Push(job, compress))
                return false;
            if (last)
                return true;
        }
    }

    void CompressLoop() {
        std::unique_ptr<Deflater> deflater;
        std::string initError;
        try {
            deflater = std::make_unique<Deflater>(options_.level);
        } catch (const std::exception& e) {
            initError = e.what();
        }
        for (;;) {
            JobPtr job;
            {
                std::unique_lock lock(m_);
                cvWork_.wait(lock, [&] { return stop_ || !work_.empty(); });
                if (stop_)
                    return;
                job = work_.front();
                work_.pop_front();
            }
            try {
                if (!deflater)
                    throw ArchiveError(initError);
                deflater->Compress(*job);
            } catch (const std::exception& e) {
                job->error = e.what();
            }
            {
                std::lock_guard lock(m_);
                job->done = true;
            }
            cvDone_.notify_all();
        }
    }

    const std::vector<ArchiveSource>& sources_;
    ArchiveOptions options_;
    size_t maxInFlight_ = 4;
    std::mutex m_;
    std::condition_variable cvWork_, cvDone_, cvSpace_;
    std::deque<JobPtr> order_, work_;
    size_t inFlight_ = 0;
    bool stop_ = false;
    std::thread reader_;
    std::vector<std::thread> workers_;
};

struct ZipCloser {
    zipFile zf = nullptr;
    ~ZipCloser() {
        if (zf)
            zipClose(zf, nullptr);
    }
};

} // namespace

uint32_t ToDosDateTime(std::time_t t) {
    std::tm tm = LocalTime(t);
    if (tm.tm_year < 80)
        return (0u << 25) | (1u << 21) | (1u << 16); // 1980-01-01 00:00:00
    if (tm.tm_year > 207)                            // the last time DOS dates can hold
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (static_cast<uint32_t>(tm.tm_year - 80) << 25) |
           (static_cast<uint32_t>(tm.tm_mon + 1) << 21) |
           (static_cast<uint32_t>(tm.tm_mday) << 16) | (static_cast<uint32_t>(tm.tm_hour) << 11) |
           (static_cast<uint32_t>(tm.tm_min) << 5) | (static_cast<uint32_t>(tm.tm_sec) / 2);
}

std::time_t FromDosDateTime(uint32_t dos) {
    std::tm tm{};
    tm.tm_year = static_cast<int>((dos >> 25) & 0x7f) + 80;
    tm.tm_mon = static_cast<int>((dos >> 21) & 0x0f) - 1;
    tm.tm_mday = static_cast<int>((dos >> 16) & 0x1f);
    tm.tm_hour = static_cast<int>((dos >> 11) & 0x1f);
    tm.tm_min = static_cast<int>((dos >> 5) & 0x3f);
    tm.tm_sec = static_cast<int>(dos & 0x1f) * 2;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void WriteZipArchive(const std::string& zipPath, const std::vector<ArchiveSource>& sources,
                     const ArchiveProgress& progress, const ArchiveOptions& options) {
    ZipCloser zip;
    zip.zf = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (!zip.zf)
        throw ArchiveError("Cannot create " + zipPath + ": " + ErrnoText(errno));
    auto failWrite = [&]() -> void {
        int err = errno;
        throw ArchiveError("Cannot write " + zipPath + ": " + ErrnoText(err), err);
    };
    if (!sources.empty()) {
        Pipeline pipeline(sources, options);
        uint32_t crc = 0;
        uint64_t consumed = 0;
        for (;;) {
            JobPtr job = pipeline.Next();
            if (!job->error.empty())
                throw ArchiveError(job->error);
            if (job->endOfArchive)
                break;
            const ArchiveSource& src = sources[job->source];
            if (job->firstOfFile) {
                zip_fileinfo zi{};
                zi.dosDate = ToDosDateTime(job->meta.mtime);
                uint32_t dosAttr = (job->meta.mode & 0200) ? 0 : 0x01; // read-only
                zi.external_fa = (job->meta.mode << 16) | dosAttr;
                if (src.entryName.size() > 0xffff)
                    throw ArchiveError("Name too long for an archive entry: " + src.path);
                int zip64 = job->meta.size >= kZip64Threshold ? 1 : 0;
                if (zipOpenNewFileInZip4_64(zip.zf, src.entryName.c_str(), &zi, nullptr, 0, nullptr,
                                            0, nullptr, Z_DEFLATED, options.level, 1, -MAX_WBITS, 8,
                                            Z_DEFAULT_STRATEGY, nullptr, 0, (kHostUnix << 8) | 20,
                                            kUtf8Flag, zip64) != ZIP_OK)
                    failWrite();
                crc = 0;
                consumed = 0;
            }
            if (!job->out.empty() &&
                zipWriteInFileInZip(zip.zf, job->out.data(),
                                    static_cast<unsigned>(job->out.size())) != ZIP_OK)
                failWrite();
            crc = static_cast<uint32_t>(
                crc32_combine(crc, job->crc, static_cast<z_off_t>(job->in.size())));
            consumed += job->in.size();
            if (job->endOfFile) {
                // The blocks end with sync flushes; a final empty fixed block ends the stream.
                static const unsigned char kFinalBlock[2] = {0x03, 0x00};
                if (zipWriteInFileInZip(zip.zf, kFinalBlock, 2) != ZIP_OK ||
                    zipCloseFileInZipRaw64(zip.zf, consumed, crc) != ZIP_OK)
                    failWrite();
            }
            if (progress && (!job->in.empty() || job->endOfFile))
                progress(job->source, consumed, std::max(job->meta.size, consumed));
        }
    }
    zipFile zf = zip.zf;
    zip.zf = nullptr;
    errno = 0;
    if (zipClose(zf, nullptr) != ZIP_OK)
        failWrite();
}

bool ZipEntry::IsDirectory() const {
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        return true;
    if ((versionMadeBy >> 8) == kHostUnix &&
        ((externalAttributes >> 16) & kUnixTypeMask) == kUnixDir)
        return true;
    return (externalAttributes & 0x10) != 0 && size == 0;
}

std::optional<uint32_t> ZipEntry::UnixMode() const {
    const uint32_t mode = externalAttributes >> 16;
    if ((versionMadeBy >> 8) != kHostUnix || (mode & kUnixTypeMask) != kUnixRegular)
        return std::nullopt;
    return mode & 07777;
}

bool ZipEntry::IsLink() const {
    return (versionMadeBy >> 8) == kHostUnix &&
           ((externalAttributes >> 16) & kUnixTypeMask) == kUnixLink;
}

ZipReader::ZipReader(const std::string& path) : path_(path) {
    uf_ = unzOpen64(path.c_str());
    if (!uf_)
        throw ArchiveError("Cannot open " + path + " as a ZIP archive");
    unzFile uf = static_cast<unzFile>(uf_);
    int rc = unzGoToFirstFile(uf);
    std::vector<char> name(0x10000 + 1);
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(uf, &info, name.data(), static_cast<uLong>(name.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        ZipEntry e;
        e.name.assign(name.data(), info.size_filename);
        e.size = info.uncompressed_size;
        e.compressedSize = info.compressed_size;
        e.method = static_cast<uint16_t>(info.compression_method);
        e.flags = static_cast<uint16_t>(info.flag);
        e.versionMadeBy = static_cast<uint16_t>(info.version);
        e.externalAttributes = static_cast<uint32_t>(info.external_fa);
        e.dosDateTime = static_cast<uint32_t>(info.dosDate);
        unz64_file_pos pos{};
        if (unzGetFilePos64(uf, &pos) != UNZ_OK)
            break;
        entries_.push_back(std::move(e));
        positions_.emplace_back(pos.pos_in_zip_directory, pos.num_of_file);
        rc = unzGoToNextFile(uf);
    }
    unz_global_info64 gi{};
    if (rc != UNZ_END_OF_LIST_OF_FILE || unzGetGlobalInfo64(uf, &gi) != UNZ_OK ||
        gi.number_entry != entries_.size()) {
        unzClose(uf);
        uf_ = nullptr;
        throw ArchiveError("The archive " + path + " is damaged");
    }
}

ZipReader::~ZipReader() {
    if (uf_)
        unzClose(static_cast<unzFile>(uf_));
}

void ZipReader::ExtractTo(size_t index, const std::string& dest) {
    unzFile uf = static_cast<unzFile>(uf_);
    const ZipEntry& e = entries_.at(index);
    unz64_file_pos pos{positions_[index].first, positions_[index].second};
    if (unzGoToFilePos64(uf, &pos) != UNZ_OK || unzOpenCurrentFile(uf) != UNZ_OK)
        throw ArchiveError("Cannot read " + e.name + " in " + path_);
    struct CurrentCloser {
        unzFile uf;
        bool open = true;
        ~CurrentCloser() {
            if (open)
                unzCloseCurrentFile(uf);
        }
    } current{uf};
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(dest.c_str(), "wb"), &std::fclose);
    if (!out)
        throw ArchiveError("Cannot create " + dest + ": " + ErrnoText(errno));
    std::vector<char> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
        int n = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
        if (n < 0)
            throw ArchiveError("The entry " + e.name + " of " + path_ + " is damaged");
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n))
            throw ArchiveError("Cannot write " + dest + ": " + ErrnoText(errno));
    }
    current.open = false;
    if (unzCloseCurrentFile(uf) != UNZ_OK || total != e.size)
        throw ArchiveError("The entry " + e.name + " of " + path_ + " is damaged");
    FILE* f = out.release();
    if (std::fclose(f) != 0)
        throw ArchiveError("Cannot write " + dest + ": " + ErrnoText(errno));
    std::error_code ec;
    fs::last_write_time(dest,
                        std::chrono::file_clock::from_sys(
                            std::chrono::system_clock::from_time_t(FromDosDateTime(e.dosDateTime))),
                        ec); // the time is a courtesy; the content is what counts
}

std::optional<std::string> SafeEntryPath(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos)
        return std::nullopt;
    std::string n = name;
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n.front() == '/')
        return std::nullopt; // absolute, or a UNC or device path
#ifdef _WIN32
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
#endif
    std::string out;
    size_t start = 0;
    bool firstPart = true;
    while (start <= n.size()) {
        size_t end = n.find('/', start);
        if (end == std::string::npos)
            end = n.size();
        std::string part = n.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return std::nullopt;
        if (firstPart && part.size() >= 2 && part[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(part[0])))
            return std::nullopt; // drive letter
#ifdef _WIN32
        // Device names count with any extension and trailing dots or blanks.
        std::string base = part.substr(0, part.find('.'));
        while (!base.empty() && base.back() == ' ')
            base.pop_back();
        std::string upper;
        for (char c : base)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const char* d : kDevices)
            if (upper == d)
                return std::nullopt;
        if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
            upper[3] >= '0' && upper[3] <= '9')
            return std::nullopt;
#endif
        if (!out.empty())
            out += '/';
        out += part;
        firstPart = false;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

bool IsUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> UserFileEntryName(const std::string& rel, std::string& why) {
    if (!IsUtf8(rel)) {
        why = "the name is not UTF-8";
        return std::nullopt;
    }
    // A restore reads a backslash as a folder separator.
    if (rel.find('\\') != std::string::npos) {
        why = "the name holds a backslash";
        return std::nullopt;
    }
    std::string entry = "userdata\\" + rel;
    std::optional<std::string> back = SafeEntryPath(entry);
    if (!back || *back != "userdata/" + rel) {
        why = "a restore would refuse or rename it";
        return std::nullopt;
    }
    return entry;
}

} // namespace panel
