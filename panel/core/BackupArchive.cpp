#include "panel/core/BackupArchive.h"
#include "panel/core/BackupPlatform.h"

#include <algorithm>
#include <atomic>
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
#include <string_view>
#include <system_error>
#include <thread>

#include <libdeflate.h>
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
// Entries this large get zip64 fields from the start; sizes may grow slightly when deflated.
constexpr uint64_t kZip64Threshold = 0xF0000000ull;

std::string ErrnoText(int err) {
    return std::generic_category().message(err);
}

// Deflate output of one file of a run, or of one block of a large file.
struct Piece {
    size_t source = 0;
    FileFacts facts;
    uint64_t size = 0; // bytes read
    uint32_t crc = 0;
    size_t outEnd = 0;     // end of its bytes in Task::out
    bool complete = false; // its Deflate stream ends here; otherwise it ends byte-aligned
    bool store = false;    // named as already compressed: stored blocks without a try
    std::string error;
};

// One job of the compressing threads: a run of small files read and deflated whole, or one
// block of a large file, deflated on its own. Small files travel in runs so that the hand-over
// between threads is paid once per run, not once per file.
struct Task {
    enum class Kind { Run, Block, End, Error } kind = Kind::Run;
    std::vector<Piece> pieces; // Run: one per file; Block: exactly one
    uint64_t offset = 0;       // Block: its place in the file
    uint64_t length = 0;
    bool firstBlock = false;
    bool lastBlock = false;
    std::vector<unsigned char> in; // Block: its bytes
    std::vector<unsigned char> out;
    std::string error; // Error: ends the archive
    bool done = false;
};
using TaskPtr = std::shared_ptr<Task>;

constexpr size_t kRunFiles = 512;
// A file given as small that grew past this while the backup ran is refused, not buffered.
constexpr uint64_t kMaxWholeRead = uint64_t(64) << 20;
// The first bytes of a block that must shrink by a few percent for it to be deflated.
constexpr size_t kProbeBytes = 64 << 10;

std::string LowerExtension(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Names of media and archives whose content is already compressed: deflating them again
// costs the time and saves nothing.
bool NamedAsCompressed(const std::string& name) {
    static const char* const kKnown[] = {
        "mp4", "m4a", "m4v", "mp3", "aac", "ogg",  "oga", "ogv", "opus", "webm", "mkv",
        "mov", "flv", "wmv", "wma", "jpg", "jpeg", "png", "gif", "webp", "heic", "avif",
        "zip", "gz",  "tgz", "bz2", "xz",  "zst",  "7z",  "rar", "docx", "xlsx", "pptx"};
    const std::string ext = LowerExtension(name);
    for (const char* k : kKnown)
        if (ext == k)
            return true;
    return false;
}

// Deflate stored blocks (type 00) holding data as it is; the last one final when asked.
void AppendStored(std::vector<unsigned char>& out, const unsigned char* data, size_t n,
                  bool final) {
    do {
        size_t len = std::min<size_t>(n, 65535);
        n -= len;
        const bool last = final && n == 0;
        const unsigned char header[5] = {
            static_cast<unsigned char>(last ? 1 : 0), static_cast<unsigned char>(len & 0xff),
            static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(~len & 0xff),
            static_cast<unsigned char>((~len >> 8) & 0xff)};
        out.insert(out.end(), header, header + 5);
        out.insert(out.end(), data, data + len);
        data += len;
    } while (n > 0);
}

// libdeflate deflates two to three times as fast as zlib at the same level, but only whole
// buffers: it has no dictionary and no flush. So each block of a large file is a stream of
// its own, made a non-final part that ends on a byte (Unfinish) so that the blocks of a file
// join into one stream. Not looking back into the block before costs about 0.3% of a text's
// size; libdeflate's own parsing makes up for more than that on most data.
class Deflater {
public:
    explicit Deflater(int level)
        : compressor_(libdeflate_alloc_compressor(level)), prober_(libdeflate_alloc_compressor(1)) {
        if (!compressor_ || !prober_ || inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
            Free();
            throw ArchiveError("Cannot initialise the Deflate compressor");
        }
        inflating_ = true;
    }
    ~Deflater() { Free(); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // A whole file appended to out as one complete stream; stored blocks when deflating
    // would not make it smaller than storing.
    void Whole(const unsigned char* in, size_t n, bool store, std::vector<unsigned char>& out) {
        if (n == 0) {
            out.insert(out.end(), kEmptyFinal, kEmptyFinal + 2);
            return;
        }
        if (!store) {
            const size_t begin = out.size(), storedSize = n + 5 * (n / 65535 + 1);
            out.resize(begin + storedSize);
            const size_t got =
                libdeflate_deflate_compress(compressor_, in, n, out.data() + begin, storedSize);
            out.resize(begin + got);
            if (got > 0)
                return;
        }
        AppendStored(out, in, n, true);
    }

    // One block of a file into out: a stream that ends the entry when final, otherwise one
    // that ends byte-aligned and not final. Its first bytes decide: when they do not shrink by
    // a few percent the block is stored, at the speed of a copy.
    void Block(const unsigned char* in, size_t n, bool store, bool final,
               std::vector<unsigned char>& out) {
        out.clear();
        if (n == 0) {
            if (final)
                out.assign(kEmptyFinal, kEmptyFinal + 2);
            return;
        }
        if (!store && Shrinks(in, std::min(n, kProbeBytes))) {
            out.resize(libdeflate_deflate_compress_bound(compressor_, n));
            const size_t got =
                libdeflate_deflate_compress(compressor_, in, n, out.data(), out.size());
            if (got == 0)
                throw ArchiveError("Deflate failed");
            out.resize(got);
            if (!final)
                Unfinish(out, n);
            return;
        }
        AppendStored(out, in, n, final);
    }

private:
    static constexpr unsigned char kEmptyFinal[2] = {0x03, 0x00}; // one empty final block

    void Free() {
        libdeflate_free_compressor(compressor_);
        libdeflate_free_compressor(prober_);
        if (inflating_)
            inflateEnd(&zs_);
    }

    // Whether the probe shrinks by a few percent at the fastest level; a tiny one is deflated.
    bool Shrinks(const unsigned char* in, size_t n) {
        if (n < 64)
            return true;
        probe_.resize(n * 97 / 100);
        return libdeflate_deflate_compress(prober_, in, n, probe_.data(), probe_.size()) > 0;
    }

    // Makes the complete stream in out (of `size` bytes inflated) a part that other streams
    // may follow: clears the final bit of its last block, which inflating it block by block
    // finds, and appends an empty stored block, which ends it on a byte boundary.
    void Unfinish(std::vector<unsigned char>& out, size_t size) {
        if (inflateReset(&zs_) != Z_OK)
            throw ArchiveError("Deflate reset failed");
        scratch_.resize(size + 1);
        zs_.next_in = out.data();
        zs_.avail_in = static_cast<uInt>(out.size());
        size_t headerByte = 0;
        unsigned headerBit = 0;
        // Z_BLOCK returns before each block header (128) and, after the final block, with 64
        // added; the low three bits count the bits of the last byte read not yet used.
        for (;;) {
            zs_.next_out = scratch_.data();
            zs_.avail_out = static_cast<uInt>(scratch_.size());
            const int rc = inflate(&zs_, Z_BLOCK);
            if (rc != Z_OK)
                throw ArchiveError("Deflate failed: its output does not inflate");
            if (!(zs_.data_type & 128))
                continue;
            const unsigned unused = static_cast<unsigned>(zs_.data_type & 7);
            const size_t used = static_cast<size_t>(zs_.next_in - out.data());
            if (!(zs_.data_type & 64)) { // the next block's header starts at the next bit
                headerByte = unused ? used - 1 : used;
                headerBit = unused ? 8 - unused : 0;
                continue;
            }
            if (used != out.size() || !(out[headerByte] & (1u << headerBit)))
                throw ArchiveError("Deflate failed: its output does not end as expected");
            out[headerByte] &= static_cast<unsigned char>(~(1u << headerBit));
            if (unused)
                out.back() &= static_cast<unsigned char>(0xff >> unused);
            // The stored block's three header bits, then up to the byte: zeros.
            if (unused < 3)
                out.push_back(0);
            static const unsigned char kEmptyStored[4] = {0x00, 0x00, 0xff, 0xff};
            out.insert(out.end(), kEmptyStored, kEmptyStored + 4);
            return;
        }
    }

    libdeflate_compressor* compressor_ = nullptr;
    libdeflate_compressor* prober_ = nullptr;
    z_stream zs_{};
    bool inflating_ = false;
    std::vector<unsigned char> probe_, scratch_;
};

// Plans the sources into tasks in order (one stat each), lets the compressing threads read
// and deflate them, and hands the results back in order. Tasks in flight are bounded, so
// memory does not grow with the number or the size of the files.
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
            planner_ = std::thread([this] { PlanLoop(); });
        } catch (...) {
            Shutdown();
            throw;
        }
    }
    ~Pipeline() { Shutdown(); }

    // The next task in order; waits until it has been done.
    TaskPtr Next() {
        std::unique_lock lock(m_);
        cvDone_.wait(lock, [&] { return !order_.empty() && order_.front()->done; });
        TaskPtr task = order_.front();
        order_.pop_front();
        --inFlight_;
        cvSpace_.notify_one();
        return task;
    }

private:
    void Shutdown() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cvWork_.notify_all();
        cvSpace_.notify_all();
        if (planner_.joinable())
            planner_.join();
        for (auto& t : workers_)
            if (t.joinable())
                t.join();
    }

    // Queues a task; false when the pipeline is stopping.
    bool Push(TaskPtr task) {
        const bool work = task->kind == Task::Kind::Run || task->kind == Task::Kind::Block;
        std::unique_lock lock(m_);
        cvSpace_.wait(lock, [&] { return stop_ || inFlight_ < maxInFlight_; });
        if (stop_)
            return false;
        ++inFlight_;
        order_.push_back(task);
        if (work) {
            work_.push_back(task);
            cvWork_.notify_one();
        } else {
            task->done = true;
            cvDone_.notify_all();
        }
        return true;
    }

    void PlanLoop() {
        TaskPtr run;
        uint64_t runBytes = 0;
        auto flushRun = [&] {
            bool ok = !run || Push(std::move(run));
            run.reset();
            runBytes = 0;
            return ok;
        };
        auto fail = [&](std::string message) {
            if (!flushRun())
                return;
            auto err = std::make_shared<Task>();
            err->kind = Task::Kind::Error;
            err->error = std::move(message);
            Push(err);
        };
        try {
            const uint64_t chunk = std::max<size_t>(options_.chunkSize, 1);
            for (size_t i = 0; i < sources_.size(); ++i) {
                const std::string& path = sources_[i].path;
                FileFacts facts;
                if (int err = StatFile(path, facts))
                    return fail("Cannot read " + path + ": " + ErrnoText(err));
                if (!facts.regular)
                    return fail("Cannot read " + path + ": not a regular file");
                const bool store = NamedAsCompressed(sources_[i].entryName);
                if (facts.size <= chunk) {
                    if (!run)
                        run = std::make_shared<Task>();
                    Piece piece;
                    piece.source = i;
                    piece.facts = facts;
                    piece.complete = true;
                    piece.store = store;
                    run->pieces.push_back(std::move(piece));
                    runBytes += facts.size;
                    if ((runBytes >= chunk || run->pieces.size() >= kRunFiles) && !flushRun())
                        return;
                    continue;
                }
                if (!flushRun())
                    return;
                for (uint64_t at = 0; at < facts.size; at += chunk) {
                    auto block = std::make_shared<Task>();
                    block->kind = Task::Kind::Block;
                    block->pieces.resize(1);
                    block->pieces[0].source = i;
                    block->pieces[0].facts = facts;
                    block->pieces[0].store = store;
                    block->offset = at;
                    block->length = std::min(chunk, facts.size - at);
                    block->firstBlock = at == 0;
                    block->lastBlock = at + chunk >= facts.size;
                    if (!Push(std::move(block)))
                        return;
                }
            }
            if (!flushRun())
                return;
            auto end = std::make_shared<Task>();
            end->kind = Task::Kind::End;
            Push(end);
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }

    void DoRun(Task& task, Deflater& deflater, std::vector<unsigned char>& in) {
        for (Piece& piece : task.pieces) {
            try {
                const std::string& path = sources_[piece.source].path;
                InputFile file(path, true);
                // Read to the end, which may lie past the planned size when the file grew.
                size_t got = 0;
                for (size_t want = static_cast<size_t>(piece.facts.size) + 1;; want *= 2) {
                    in.resize(want);
                    got += file.ReadAt(got, in.data() + got, want - got);
                    if (got < want)
                        break;
                    if (want > kMaxWholeRead)
                        throw ArchiveError("Cannot read " + path + ": it grew while it was read");
                }
                piece.size = got;
                piece.crc = libdeflate_crc32(0, in.data(), got);
                deflater.Whole(in.data(), got, piece.store, task.out);
            } catch (const std::exception& e) {
                piece.error = e.what();
            }
            piece.outEnd = task.out.size();
        }
    }

    void DoBlock(Task& task, Deflater& deflater) {
        Piece& piece = task.pieces[0];
        try {
            const std::string& path = sources_[piece.source].path;
            InputFile file(path, true);
            task.in.resize(static_cast<size_t>(task.length));
            const size_t n = file.ReadAt(task.offset, task.in.data(), task.in.size());
            piece.size = n;
            piece.crc = libdeflate_crc32(0, task.in.data(), n);
            deflater.Block(task.in.data(), n, piece.store, task.lastBlock, task.out);
        } catch (const std::exception& e) {
            piece.error = e.what();
        }
        piece.outEnd = task.out.size();
    }

    void CompressLoop() {
        std::unique_ptr<Deflater> deflater;
        std::string initError;
        try {
            deflater = std::make_unique<Deflater>(options_.level);
        } catch (const std::exception& e) {
            initError = e.what();
        }
        std::vector<unsigned char> in; // reused: no buffer allocated anew per file
        for (;;) {
            TaskPtr task;
            {
                std::unique_lock lock(m_);
                cvWork_.wait(lock, [&] { return stop_ || !work_.empty(); });
                if (stop_)
                    return;
                task = work_.front();
                work_.pop_front();
            }
            if (!deflater) {
                task->error = initError;
            } else if (task->kind == Task::Kind::Run) {
                DoRun(*task, *deflater, in);
            } else {
                DoBlock(*task, *deflater);
            }
            // A large buffer once is fine; kept for ever it is not.
            if (in.capacity() > 4 * std::max<size_t>(options_.chunkSize, 64 << 10))
                std::vector<unsigned char>().swap(in);
            {
                std::lock_guard lock(m_);
                task->done = true;
            }
            cvDone_.notify_all();
        }
    }

    const std::vector<ArchiveSource>& sources_;
    ArchiveOptions options_;
    size_t maxInFlight_ = 4;
    std::mutex m_;
    std::condition_variable cvWork_, cvDone_, cvSpace_;
    std::deque<TaskPtr> order_, work_;
    size_t inFlight_ = 0;
    bool stop_ = false;
    std::thread planner_;
    std::vector<std::thread> workers_;
};

// The archive file as minizip sees it: writes gather in a large buffer, and the seeks back
// to complete a local header land in that buffer while it still holds the header, so that
// thousands of small entries cost a few large writes.
class ArchiveSink {
public:
    explicit ArchiveSink(const std::string& path) : file_(path, false) { buf_.reserve(kCap); }

    size_t Write(const void* data, size_t n) {
        try {
            const auto* p = static_cast<const unsigned char*>(data);
            const uint64_t bufEnd = start_ + buf_.size();
            if (pos_ >= start_ && pos_ + n <= bufEnd) { // rewrite inside the buffer
                std::memcpy(buf_.data() + (pos_ - start_), p, n);
                pos_ += n;
                return n;
            }
            if (pos_ != bufEnd || buf_.size() + n > kCap) {
                Flush();
                start_ = pos_;
            }
            if (n >= kCap) {
                file_.WriteAt(pos_, p, n);
                pos_ += n;
                start_ = pos_;
            } else {
                buf_.insert(buf_.end(), p, p + n);
                pos_ += n;
            }
            end_ = std::max(end_, pos_);
            return n;
        } catch (const std::system_error& e) {
            error_ = e.code().value();
            return 0;
        }
    }
    uint64_t Tell() const { return pos_; }
    void Seek(uint64_t to) { pos_ = to; }
    uint64_t End() const { return std::max(end_, start_ + buf_.size()); }
    bool Close() {
        try {
            Flush();
            file_.Finish();
            return error_ == 0;
        } catch (const std::system_error& e) {
            error_ = e.code().value();
            return false;
        }
    }
    int Error() const { return error_; }

private:
    void Flush() {
        if (!buf_.empty()) {
            file_.WriteAt(start_, buf_.data(), buf_.size());
            // The backup syncs the archive before it puts it in place; writing back as we go
            // leaves that sync little to wait for.
            if (buf_.size() >= kCap / 2)
                file_.StartWriteBack(start_, buf_.size());
        }
        start_ += buf_.size();
        buf_.clear();
    }

    static constexpr size_t kCap = size_t(4) << 20;
    OutputFile file_;
    std::vector<unsigned char> buf_;
    uint64_t start_ = 0, pos_ = 0, end_ = 0;
    int error_ = 0;
};

voidpf SinkOpen(voidpf opaque, const void*, int) {
    return opaque;
}
uLong SinkRead(voidpf, voidpf, void*, uLong) {
    return 0;
}
uLong SinkWrite(voidpf, voidpf stream, const void* buf, uLong size) {
    return static_cast<uLong>(static_cast<ArchiveSink*>(stream)->Write(buf, size));
}
ZPOS64_T SinkTell(voidpf, voidpf stream) {
    return static_cast<ArchiveSink*>(stream)->Tell();
}
long SinkSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* sink = static_cast<ArchiveSink*>(stream);
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        sink->Seek(offset);
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        sink->Seek(sink->Tell() + offset);
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        sink->Seek(sink->End() + offset);
        break;
    default:
        return -1;
    }
    return 0;
}
int SinkClose(voidpf, voidpf stream) {
    return static_cast<ArchiveSink*>(stream)->Close() ? 0 : -1;
}
int SinkError(voidpf, voidpf stream) {
    return static_cast<ArchiveSink*>(stream)->Error();
}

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
    // mktime reads the time zone file and takes a process-wide lock on every call; files of
    // one archive share their hours, so each thread keeps the start of the last hour it saw.
    // Clocks change on whole hours.
    thread_local uint32_t cachedHour = 0xffffffff;
    thread_local std::time_t hourStart = 0;
    const uint32_t hour = dos >> 11;
    if (hour != cachedHour) {
        std::tm tm{};
        tm.tm_year = static_cast<int>((dos >> 25) & 0x7f) + 80;
        tm.tm_mon = static_cast<int>((dos >> 21) & 0x0f) - 1;
        tm.tm_mday = static_cast<int>((dos >> 16) & 0x1f);
        tm.tm_hour = static_cast<int>((dos >> 11) & 0x1f);
        tm.tm_isdst = -1;
        hourStart = std::mktime(&tm);
        cachedHour = hour;
    }
    return hourStart + static_cast<std::time_t>((dos >> 5) & 0x3f) * 60 +
           static_cast<std::time_t>(dos & 0x1f) * 2;
}

void WriteZipArchive(const std::string& zipPath, const std::vector<ArchiveSource>& sources,
                     const ArchiveProgress& progress, const ArchiveOptions& options) {
    std::unique_ptr<ArchiveSink> sink;
    try {
        sink = std::make_unique<ArchiveSink>(zipPath);
    } catch (const std::system_error& e) {
        throw ArchiveError("Cannot create " + zipPath + ": " + ErrnoText(e.code().value()),
                           e.code().value());
    }
    zlib_filefunc64_def io{};
    io.zopen64_file = SinkOpen;
    io.zread_file = SinkRead;
    io.zwrite_file = SinkWrite;
    io.ztell64_file = SinkTell;
    io.zseek64_file = SinkSeek;
    io.zclose_file = SinkClose;
    io.zerror_file = SinkError;
    io.opaque = sink.get();
    ZipCloser zip;
    zip.zf = zipOpen2_64(zipPath.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip.zf)
        throw ArchiveError("Cannot create " + zipPath + ": " + ErrnoText(errno));
    auto failWrite = [&]() -> void {
        int err = sink->Error() ? sink->Error() : EIO;
        throw ArchiveError("Cannot write " + zipPath + ": " + ErrnoText(err), err);
    };
    auto openEntry = [&](const Piece& piece) {
        const ArchiveSource& src = sources[piece.source];
        zip_fileinfo zi{};
        zi.dosDate = ToDosDateTime(piece.facts.mtime);
        uint32_t dosAttr = (piece.facts.mode & 0200) ? 0 : 0x01; // read-only
        zi.external_fa = (piece.facts.mode << 16) | dosAttr;
        if (src.entryName.size() > 0xffff)
            throw ArchiveError("Name too long for an archive entry: " + src.path);
        int zip64 = piece.facts.size >= kZip64Threshold ? 1 : 0;
        if (zipOpenNewFileInZip4_64(zip.zf, src.entryName.c_str(), &zi, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, options.level, 1, -MAX_WBITS, 8,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, (kHostUnix << 8) | 20,
                                    kUtf8Flag, zip64) != ZIP_OK)
            failWrite();
    };
    auto write = [&](const std::vector<unsigned char>& out, size_t from, size_t to) {
        // minizip takes at most 4 GiB less one at a time.
        for (size_t at = from; at < to;) {
            const size_t n = std::min<size_t>(to - at, size_t(1) << 30);
            if (zipWriteInFileInZip(zip.zf, out.data() + at, static_cast<unsigned>(n)) != ZIP_OK)
                failWrite();
            at += n;
        }
    };
    if (!sources.empty()) {
        Pipeline pipeline(sources, options);
        uint32_t crc = 0;
        uint64_t consumed = 0;
        for (;;) {
            TaskPtr task = pipeline.Next();
            if (task->kind == Task::Kind::End)
                break;
            if (!task->error.empty())
                throw ArchiveError(task->error);
            if (task->kind == Task::Kind::Run) {
                size_t from = 0;
                for (const Piece& piece : task->pieces) {
                    if (!piece.error.empty())
                        throw ArchiveError(piece.error);
                    openEntry(piece);
                    write(task->out, from, piece.outEnd);
                    from = piece.outEnd;
                    if (zipCloseFileInZipRaw64(zip.zf, piece.size, piece.crc) != ZIP_OK)
                        failWrite();
                    if (progress)
                        progress(piece.source, piece.size, piece.size);
                }
                continue;
            }
            const Piece& piece = task->pieces[0];
            if (!piece.error.empty())
                throw ArchiveError(piece.error);
            if (task->firstBlock) {
                openEntry(piece);
                crc = 0;
                consumed = 0;
            }
            // Each block is a part of its own that looks back into nothing before it, so the
            // entry stays valid even when the file changed between two blocks.
            write(task->out, 0, task->out.size());
            crc = static_cast<uint32_t>(
                crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size)));
            consumed += piece.size;
            if (task->lastBlock && zipCloseFileInZipRaw64(zip.zf, consumed, crc) != ZIP_OK)
                failWrite();
            if (progress && (piece.size > 0 || task->lastBlock))
                progress(piece.source, consumed, std::max(piece.facts.size, consumed));
        }
    }
    zipFile zf = zip.zf;
    zip.zf = nullptr;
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
    try {
        file_ = std::make_unique<InputFile>(path);
    } catch (const std::system_error& e) {
        throw ArchiveError(e.what(), e.code().value());
    }
    ReadDirectory();
}

ZipReader::~ZipReader() = default;

namespace {

uint16_t Le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
    return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// The inflater of this thread, made once: a restore of many small files resets it per file.
struct Inflater {
    z_stream zs{};
    bool ok = false;
    Inflater() { ok = inflateInit2(&zs, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok)
            inflateEnd(&zs);
    }
};

} // namespace

// The central directory, read in one piece: the entries and where their local headers are.
void ZipReader::ReadDirectory() {
    const auto damaged = [&] { return ArchiveError("The archive " + path_ + " is damaged"); };
    uint64_t fileSize = 0;
    try {
        fileSize = file_->Size();
    } catch (const std::system_error& e) {
        throw ArchiveError(e.what(), e.code().value());
    }
    const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(fileSize, 22 + 0xffff + 20));
    std::vector<unsigned char> tail(tailLen);
    if (file_->ReadAt(fileSize - tailLen, tail.data(), tailLen) != tailLen)
        throw damaged();
    // The end record: the last one whose comment reaches to the end of the file at most.
    size_t eocd = std::string::npos;
    for (size_t i = tailLen >= 22 ? tailLen - 22 + 1 : 0; i-- > 0;)
        if (Le32(&tail[i]) == 0x06054b50 && i + 22 + Le16(&tail[i + 20]) <= tailLen) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos)
        throw ArchiveError("Cannot open " + path_ + " as a ZIP archive");
    if (Le16(&tail[eocd + 4]) != 0 || Le16(&tail[eocd + 6]) != 0)
        throw ArchiveError("The archive " + path_ + " spans several disks");
    uint64_t count = Le16(&tail[eocd + 10]);
    uint64_t cdSize = Le32(&tail[eocd + 12]);
    uint64_t cdOffset = Le32(&tail[eocd + 16]);
    if (eocd >= 20 && Le32(&tail[eocd - 20]) == 0x07064b50) {
        unsigned char z[56];
        const uint64_t at = Le64(&tail[eocd - 20 + 8]);
        if (at > fileSize || file_->ReadAt(at, z, sizeof z) != sizeof z || Le32(z) != 0x06064b50)
            throw damaged();
        count = Le64(z + 32);
        cdSize = Le64(z + 40);
        cdOffset = Le64(z + 48);
    }
    // Every entry takes at least 46 bytes of the directory.
    if (cdOffset > fileSize || cdSize > fileSize - cdOffset || count > cdSize / 46)
        throw damaged();
    // Millions of entries fit in this; a larger directory is a forged one.
    if (cdSize > (uint64_t(256) << 20))
        throw ArchiveError("The archive " + path_ + " has too many entries");
    std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
    if (file_->ReadAt(cdOffset, cd.data(), cd.size()) != cd.size())
        throw damaged();
    entries_.reserve(static_cast<size_t>(count));
    localOffsets_.reserve(static_cast<size_t>(count));
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > cd.size() || Le32(&cd[at]) != 0x02014b50)
            throw damaged();
        const unsigned char* h = &cd[at];
        const size_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
        if (at + 46 + nameLen + extraLen + commentLen > cd.size())
            throw damaged();
        ZipEntry e;
        e.versionMadeBy = Le16(h + 4);
        e.flags = Le16(h + 8);
        e.method = Le16(h + 10);
        e.dosDateTime = Le32(h + 12);
        e.crc = Le32(h + 16);
        e.compressedSize = Le32(h + 20);
        e.size = Le32(h + 24);
        e.externalAttributes = Le32(h + 38);
        e.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
        uint64_t offset = Le32(h + 42);
        const bool bigSize = e.size == 0xffffffffu, bigCompressed = e.compressedSize == 0xffffffffu,
                   bigOffset = offset == 0xffffffffu;
        if (bigSize || bigCompressed || bigOffset) {
            // The zip64 field holds, in this order, the values that overflowed.
            const unsigned char* x = h + 46 + nameLen;
            const unsigned char* xEnd = x + extraLen;
            bool found = false;
            while (x + 4 <= xEnd) {
                const uint16_t id = Le16(x), len = Le16(x + 2);
                if (x + 4 + len > xEnd)
                    break;
                if (id == 0x0001) {
                    const unsigned char* v = x + 4;
                    const size_t need = 8u * (bigSize + bigCompressed + bigOffset);
                    if (len < need)
                        break;
                    if (bigSize)
                        e.size = Le64(v), v += 8;
                    if (bigCompressed)
                        e.compressedSize = Le64(v), v += 8;
                    if (bigOffset)
                        offset = Le64(v);
                    found = true;
                    break;
                }
                x += 4 + len;
            }
            if (!found)
                throw damaged();
        }
        if (offset >= cdOffset || e.compressedSize > cdOffset - offset)
            throw damaged();
        entries_.push_back(std::move(e));
        localOffsets_.push_back(offset);
        at += 46 + nameLen + extraLen + commentLen;
    }
}

void ZipReader::ExtractTo(const Target& target) const {
    ExtractTo(target, Window{});
}

size_t ZipReader::ReadArchive(uint64_t offset, unsigned char* buffer, size_t n,
                              const Window& window) const {
    if (offset >= window.start && offset - window.start <= window.size &&
        n <= window.size - (offset - window.start)) {
        std::memcpy(buffer, window.data + (offset - window.start), n);
        return n;
    }
    return file_->ReadAt(offset, buffer, n);
}

void ZipReader::ExtractTo(const Target& target, const Window& window) const {
    const ZipEntry& e = entries_.at(target.index);
    const auto damaged = [&] {
        return ArchiveError("The entry " + e.name + " of " + path_ + " is damaged");
    };
    if (e.IsEncrypted() || (e.method != 0 && e.method != Z_DEFLATED))
        throw ArchiveError("Cannot read " + e.name + " in " + path_);
    thread_local Inflater inflater;
    thread_local std::vector<unsigned char> in, out;
    try {
        // The local header, its name and extra field and, for a small entry, the data too in
        // one read: with many small files the calls per file are what counts.
        const uint64_t headerAt = localOffsets_[target.index];
        const size_t guess = 30 + e.name.size() + 64;
        const size_t first = static_cast<size_t>(
            std::min<uint64_t>(guess + e.compressedSize, std::max<size_t>(guess, 256 << 10)));
        in.resize(std::max<size_t>(first, 256 << 10));
        size_t got = ReadArchive(headerAt, in.data(), first, window);
        if (got < first && window.data) // the guess ran past the window
            got = file_->ReadAt(headerAt, in.data(), first);
        if (got < 30 || Le32(in.data()) != 0x04034b50)
            throw damaged();
        const size_t dataAt = 30 + Le16(in.data() + 26) + Le16(in.data() + 28);
        uint64_t readAt = headerAt + dataAt;
        uint64_t left = e.compressedSize;
        if (e.method == 0 && left != e.size)
            throw damaged();
        // Already in the buffer: the data read with the header.
        size_t have = 0;
        if (got > dataAt) {
            have = static_cast<size_t>(std::min<uint64_t>(got - dataAt, left));
            std::memmove(in.data(), in.data() + dataAt, have);
        }
        // The mode is always set at the end: a default ACL of the folder, not only the
        // creation mask, can change the mode a file is created with.
        const int mode = target.mode >= 0 ? target.mode : 0644;
        OutputFile file(target.dest, target.exclusive);
        out.resize(256 << 10);
        z_stream& zs = inflater.zs;
        if (e.method == Z_DEFLATED && (!inflater.ok || inflateReset(&zs) != Z_OK))
            throw ArchiveError("Cannot initialise the Deflate decompressor");
        uint64_t written = 0;
        uint32_t crc = 0;
        bool ended = e.method == 0;
        auto emit = [&](const unsigned char* data, size_t n) {
            if (written + n > e.size)
                throw damaged();
            crc = static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
            file.WriteAt(written, data, n);
            written += n;
            if (written_)
                written_(n);
        };
        while (left > 0) {
            size_t want = have;
            if (have == 0) {
                want = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
                if (ReadArchive(readAt, in.data(), want, window) != want)
                    throw damaged();
            }
            have = 0;
            readAt += want;
            left -= want;
            if (e.method == 0) {
                emit(in.data(), want);
                continue;
            }
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(want);
            while (zs.avail_in > 0 && !ended) {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                const int rc = inflate(&zs, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END)
                    throw damaged();
                emit(out.data(), out.size() - zs.avail_out);
                ended = rc == Z_STREAM_END;
            }
        }
        while (!ended) { // output still held by the inflater
            zs.next_in = in.data();
            zs.avail_in = 0;
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END)
                throw damaged();
            if (rc == Z_OK && zs.avail_out == out.size())
                throw damaged(); // the stream stops short
            emit(out.data(), out.size() - zs.avail_out);
            ended = rc == Z_STREAM_END;
        }
        if (written != e.size || crc != e.crc)
            throw damaged();
        file.Finish(target.uid, target.gid, mode, FromDosDateTime(e.dosDateTime));
    } catch (const std::system_error& err) {
        throw ArchiveError(err.what(), err.code().value());
    }
    // Buffers of one very large entry are not kept for the rest of the restore.
    if (in.capacity() > (size_t(1) << 20))
        std::vector<unsigned char>().swap(in);
}

void ZipReader::ExtractAll(const std::vector<Target>& targets, unsigned threads) const {
    // Threads take whole runs of files of one folder: creating a file locks its folder, so
    // threads in different folders do not wait on each other.
    constexpr size_t kRunMax = 256;
    constexpr uint64_t kSpanMax = 4 << 20;
    std::vector<size_t> runStarts;
    std::string_view lastFolder;
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string& d = targets[i].dest;
        const std::string_view folder(d.data(), std::min(d.size(), d.find_last_of('/')));
        if (runStarts.empty() || folder != lastFolder || i - runStarts.back() >= kRunMax)
            runStarts.push_back(i);
        lastFolder = folder;
    }
    runStarts.push_back(targets.size());
    const size_t runs = runStarts.size() - 1;
    unsigned n = threads ? threads : std::thread::hardware_concurrency();
    n = static_cast<unsigned>(std::clamp<size_t>(n, 1, std::max<size_t>(runs, 1)));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    std::exception_ptr first;
    size_t firstIndex = SIZE_MAX;
    auto work = [&] {
        std::vector<unsigned char> span;
        for (size_t r; !failed && (r = next++) < runs;) {
            const size_t from = runStarts[r], to = runStarts[r + 1];
            size_t i = from;
            try {
                // A run of small entries that lie one after the other is read with one call.
                Window window;
                const uint64_t begin = localOffsets_[targets[from].index];
                const ZipEntry& lastEntry = entries_[targets[to - 1].index];
                const uint64_t end = localOffsets_[targets[to - 1].index] + 30 +
                                     lastEntry.name.size() + 64 + lastEntry.compressedSize;
                bool ascending = end > begin;
                for (size_t k = from + 1; k < to && ascending; ++k)
                    ascending =
                        localOffsets_[targets[k].index] > localOffsets_[targets[k - 1].index];
                if (ascending && end - begin <= kSpanMax) {
                    try {
                        span.resize(static_cast<size_t>(end - begin));
                        span.resize(file_->ReadAt(begin, span.data(), span.size()));
                        window = {begin, span.data(), span.size()};
                    } catch (const std::system_error&) {
                        window = {}; // each entry reads for itself and reports what fails
                    }
                }
                for (; i < to && !failed; ++i)
                    ExtractTo(targets[i], window);
            } catch (...) {
                std::lock_guard lock(m);
                if (i < firstIndex) {
                    firstIndex = i;
                    first = std::current_exception();
                }
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        for (unsigned k = 1; k < n; ++k)
            pool.emplace_back(work);
        work();
    }
    if (first)
        std::rethrow_exception(first);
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
