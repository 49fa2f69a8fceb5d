/*
 * Lets minizip read a byte buffer as if it were a file and inflates the parts of a ZIP on request.
 * The constructor walks the central directory once and indexes the entries by lower-case name;
 * Stream then jumps straight to an entry, and Read is Stream with a callback that appends. Both
 * draw on one budget that only shrinks, so a part read twice is charged twice. The buffer is
 * borrowed, not copied, and must outlive the reader. One unzip handle with one current entry
 * serves all reads, so a chunk callback must not read another part from the same reader.
 */
#include "site/core/OfficeZip.h"

#include "site/core/SiteError.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <minizip/unzip.h>

namespace site::office {
namespace {

// Changes only A-Z, whatever the locale; the bytes of UTF-8 names pass through untouched.
std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

} // namespace

// The bytes minizip reads through its file functions.
struct ZipReader::Source {
    const char* data = nullptr;
    uint64_t size = 0;
    // Never exceeds size: Read and Seek both keep it so, and Read's subtraction relies on it.
    uint64_t pos = 0;

    // The pointer returned here comes back as the file argument of the other callbacks. Any mode
    // but plain reading is refused.
    static voidpf Open(voidpf opaque, const void*, int mode) {
        if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
            return nullptr;
        auto* s = static_cast<Source*>(opaque);
        s->pos = 0;
        return s;
    }
    static uLong Read(voidpf, voidpf file, void* buf, uLong size) {
        auto* s = static_cast<Source*>(file);
        // A request past the end is cut short: with size 100 and pos 90, asking for 64 bytes
        // yields 10, and the next call yields 0.
        uint64_t n = std::min<uint64_t>(size, s->size - s->pos);
        std::memcpy(buf, s->data + s->pos, n);
        s->pos += n;
        return static_cast<uLong>(n);
    }
    static uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }
    static ZPOS64_T Tell(voidpf, voidpf file) { return static_cast<Source*>(file)->pos; }
    static long Seek(voidpf, voidpf file, ZPOS64_T offset, int origin) {
        auto* s = static_cast<Source*>(file);
        uint64_t base = 0;
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = s->pos;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = s->size;
            break;
        default:
            return -1;
        }
        // Comparing with the room left avoids overflow in base + offset. The offset is unsigned,
        // so seeks from the current position only go forward, and from the end only offset 0
        // passes.
        if (offset > s->size - base)
            return -1;
        s->pos = base + offset;
        return 0;
    }
    // Frees nothing: the Source belongs to the ZipReader, which deletes it after unzClose.
    static int Close(voidpf, voidpf) { return 0; }
    static int Error(voidpf, voidpf) { return 0; }
};

// A constructor that throws never runs the destructor, so each refusal below releases by hand what
// exists by then: the Source, and before it the unzip handle once that is open.
ZipReader::ZipReader(std::string_view bytes, std::string_view kind, size_t maxUnpackedBytes)
    : stream_(new Source{bytes.data(), bytes.size(), 0}), kind_(kind), limit_(maxUnpackedBytes),
      budget_(maxUnpackedBytes) {
    const std::string notZip = "文件不是有效的" + kind_;
    // Old binary Office files and password-protected new ones are OLE containers.
    static constexpr char kOle[] = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    if (bytes.substr(0, 8) == std::string_view(kOle, 8)) {
        delete stream_;
        throw SiteError(notZip + "（可能是旧版格式或设置了密码），请另存为" + kind_);
    }

    zlib_filefunc64_def funcs{};
    funcs.zopen64_file = &Source::Open;
    funcs.zread_file = &Source::Read;
    funcs.zwrite_file = &Source::Write;
    funcs.ztell64_file = &Source::Tell;
    funcs.zseek64_file = &Source::Seek;
    funcs.zclose_file = &Source::Close;
    funcs.zerror_file = &Source::Error;
    funcs.opaque = stream_;
    // The name is a placeholder that Open ignores; the data comes through funcs.opaque.
    unz_ = unzOpen2_64("memory", &funcs);
    if (!unz_) {
        delete stream_;
        throw SiteError(notZip);
    }
    // Office documents hold tens of parts; the index must not grow with a hostile directory.
    constexpr size_t kMaxEntries = 20000;
    int rc = unzGoToFirstFile(unz_);
    while (rc == UNZ_OK && parts_.size() < kMaxEntries) {
        char name[1024];
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(unz_, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            break;
        unz64_file_pos pos{};
        unzGetFilePos64(unz_, &pos);
        // Of two entries whose names differ only in case, emplace keeps the first. The stored
        // position spares Stream a second walk through the directory.
        parts_.emplace(Lower(name), Position{pos.pos_in_zip_directory, pos.num_of_file});
        rc = unzGoToNextFile(unz_);
    }
    // Only the end-of-list code proves that the index is complete. Stopping at the cap leaves rc
    // at UNZ_OK, while a failed step to the next entry leaves an error code; that difference picks
    // the message.
    if (rc != UNZ_END_OF_LIST_OF_FILE) {
        unzClose(unz_);
        delete stream_;
        throw SiteError(notZip + (rc == UNZ_OK ? "（其中的条目过多）" : "（文件已损坏）"));
    }
}

// unzClose still calls back into the Source, so the Source goes last.
ZipReader::~ZipReader() {
    unzClose(unz_);
    delete stream_;
}

bool ZipReader::Has(std::string_view name) const {
    return parts_.count(Lower(name)) != 0;
}

void ZipReader::Stream(std::string_view name, const std::function<bool(std::string_view)>& chunk) {
    const std::string damaged = kind_ + "已损坏，无法读取其中的 " + std::string(name);
    const std::string tooBig = "文件解压后超过上限（" + FormatLimit(limit_) + "）";
    auto it = parts_.find(Lower(name));
    if (it == parts_.end())
        throw SiteError("文件不是有效的" + kind_ + "：缺少 " + std::string(name));
    unz64_file_pos pos{it->second.posInCentralDir, it->second.numFile};
    unz_file_info64 info{};
    if (unzGoToFilePos64(unz_, &pos) != UNZ_OK ||
        unzGetCurrentFileInfo64(unz_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        throw SiteError(damaged);
    // Bit 0 of a ZIP entry's flags marks it as encrypted.
    if (info.flag & 1)
        throw SiteError(kind_ + "设置了密码，请取消密码后再上传");
    // The header's size refuses a bomb early; the count below holds even when it lies.
    if (info.uncompressed_size > budget_)
        throw SiteError(tooBig);
    if (unzOpenCurrentFile(unz_) != UNZ_OK)
        throw SiteError(damaged);
    // Closes the entry when the loop is left early, by a throw (also one from chunk) or by chunk
    // returning false. The normal end disarms it and closes by hand, because a destructor could
    // not report the result.
    struct Closer {
        void* unz;
        bool open = true;
        ~Closer() {
            if (open)
                unzCloseCurrentFile(unz);
        }
    } closer{unz_};
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        int n = unzReadCurrentFile(unz_, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0)
            throw SiteError(damaged);
        if (n == 0)
            break;
        // Checked before the subtraction, since the unsigned budget would otherwise wrap around to
        // a huge value. A piece is charged before chunk sees it.
        if (static_cast<size_t>(n) > budget_)
            throw SiteError(tooBig);
        budget_ -= static_cast<size_t>(n);
        if (!chunk(std::string_view(buffer.data(), static_cast<size_t>(n))))
            return; // the reader has what it needs; the rest stays packed
    }
    closer.open = false;
    if (unzCloseCurrentFile(unz_) != UNZ_OK) // CRC mismatch among others
        throw SiteError(damaged);
}

// The callback always asks for more, so a part returned from here has been read to its end and has
// passed the CRC check.
std::string ZipReader::Read(std::string_view name) {
    std::string out;
    Stream(name, [&](std::string_view bytes) {
        out.append(bytes);
        return true;
    });
    return out;
}

// Uses a larger unit only when it divides evenly, so no limit is rounded: 65536 gives "64 KB",
// 1049600 gives "1025 KB" and 1536 stays "1536 字节".
std::string FormatLimit(size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KB";
    return std::to_string(bytes) + " 字节";
}

} // namespace site::office
