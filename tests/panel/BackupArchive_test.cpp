// The backup archive format, checked on the raw bytes of the local and central headers and by
// inflating each entry independently of the ZIP library; the reader and the entry-name check.
#include "common/Process.h"
#include "panel/core/BackupArchive.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <random>
#include <sys/stat.h>
#include <zlib.h>

namespace fs = std::filesystem;
using panel::ArchiveError;
using panel::ArchiveSource;

namespace {

void WriteFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

uint16_t U16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                 static_cast<unsigned char>(s.at(at + 1)) << 8);
}
uint32_t U32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(U16(s, at)) | static_cast<uint32_t>(U16(s, at + 2)) << 16;
}

struct RawEntry {
    // local header
    uint16_t localFlags, localMethod;
    uint32_t localDosTime, localCrc, localCompressed, localSize;
    std::string localName, data; // data inflated from the local copy
    // central header
    uint16_t madeBy, centralFlags, centralMethod;
    uint32_t centralDosTime, centralCrc, externalAttr, localOffset;
    std::string centralName;
};

std::string InflateRaw(const std::string& compressed) {
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << "deflate stream does not end properly";
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the deflate stream";
    inflateEnd(&zs);
    return out;
}

// Parses a whole archive from its bytes: the end record, the central directory, and each
// local header the central directory points at.
std::vector<RawEntry> ParseZip(const std::string& z) {
    std::vector<RawEntry> out;
    size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
    EXPECT_NE(eocd, std::string::npos);
    if (eocd == std::string::npos)
        return out;
    uint16_t count = U16(z, eocd + 10);
    uint32_t cdSize = U32(z, eocd + 12), cdOffset = U32(z, eocd + 16);
    EXPECT_EQ(cdOffset + cdSize, eocd);
    size_t p = cdOffset;
    for (uint16_t i = 0; i < count; ++i) {
        EXPECT_EQ(U32(z, p), 0x02014b50u);
        RawEntry e{};
        e.madeBy = U16(z, p + 4);
        e.centralFlags = U16(z, p + 8);
        e.centralMethod = U16(z, p + 10);
        e.centralDosTime = U32(z, p + 12);
        e.centralCrc = U32(z, p + 16);
        uint16_t nameLen = U16(z, p + 28), extraLen = U16(z, p + 30), commentLen = U16(z, p + 32);
        e.externalAttr = U32(z, p + 38);
        e.localOffset = U32(z, p + 42);
        e.centralName = z.substr(p + 46, nameLen);
        p += 46 + nameLen + extraLen + commentLen;

        size_t l = e.localOffset;
        EXPECT_EQ(U32(z, l), 0x04034b50u);
        e.localFlags = U16(z, l + 6);
        e.localMethod = U16(z, l + 8);
        e.localDosTime = U32(z, l + 10);
        e.localCrc = U32(z, l + 14);
        e.localCompressed = U32(z, l + 18);
        e.localSize = U32(z, l + 22);
        uint16_t lNameLen = U16(z, l + 26), lExtraLen = U16(z, l + 28);
        e.localName = z.substr(l + 30, lNameLen);
        e.data = InflateRaw(z.substr(l + 30 + lNameLen + lExtraLen, e.localCompressed));
        out.push_back(e);
    }
    EXPECT_EQ(p, cdOffset + cdSize);
    return out;
}

std::string Pseudo(size_t n, unsigned seed, bool text) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    static const char words[] = "lorem ipsum dolor sit amet exam question ";
    for (size_t i = 0; i < n; ++i)
        s[i] = text ? words[(rng() % 7 == 0) ? rng() % (sizeof words - 1) : i % (sizeof words - 1)]
                    : static_cast<char>(rng());
    return s;
}

class BackupArchiveTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string zip = dir / "out.zip";
};

TEST_F(BackupArchiveTest, RawHeadersCarryDeflateUtf8TimeAndAttributes) {
    struct Case {
        std::string entry, rel, content;
        fs::perms perms;
    };
    const std::vector<Case> cases = {
        {"backup.sql", "dump.sql", "CREATE TABLE t (a int);\n" + Pseudo(5000, 1, true),
         fs::perms::owner_read | fs::perms::owner_write},
        {".ver", "v/.ver", "2.0.1", fs::perms::owner_read}, // read-only
        {"userdata\\a/b/c.jpg", "u/a/b/c.jpg", Pseudo(70000, 2, false),
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"userdata\\照片/é x.png", "u/照片/é x.png", Pseudo(3000, 3, true),
         fs::perms::owner_read | fs::perms::owner_write},
        {"userdata\\empty.txt", "u/empty.txt", "", fs::perms::owner_read | fs::perms::owner_write},
    };
    std::vector<ArchiveSource> sources;
    std::vector<std::time_t> mtimes;
    std::time_t base = std::time(nullptr) - 86400 * 40;
    base -= base % 2; // even, so that every case below lands on an odd second
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string path = dir / cases[i].rel;
        WriteFile(path, cases[i].content);
        std::time_t t = base + static_cast<std::time_t>(i) * 3600 + 7; // odd second on purpose
        fs::last_write_time(
            path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
        fs::permissions(path, cases[i].perms);
        mtimes.push_back(t);
        sources.push_back({cases[i].entry, path});
    }

    panel::WriteZipArchive(zip, sources);
    auto entries = ParseZip(testsupport::ReadFile(zip));
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].entry);
        const RawEntry& e = entries[i];
        EXPECT_EQ(e.localName, cases[i].entry);
        EXPECT_EQ(e.centralName, cases[i].entry);
        EXPECT_TRUE(e.localFlags & 0x800);
        EXPECT_TRUE(e.centralFlags & 0x800);
        EXPECT_FALSE(e.localFlags & 0x0001);
        EXPECT_EQ(e.localMethod, 8);
        EXPECT_EQ(e.centralMethod, 8);
        EXPECT_EQ(e.data, cases[i].content);
        EXPECT_EQ(e.localSize, cases[i].content.size());
        uint32_t crc =
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(cases[i].content.data()),
                                        static_cast<uInt>(cases[i].content.size())));
        EXPECT_EQ(e.localCrc, crc);
        EXPECT_EQ(e.centralCrc, crc);
        EXPECT_EQ(e.localDosTime, panel::ToDosDateTime(mtimes[i]));
        EXPECT_EQ(e.centralDosTime, e.localDosTime);
        EXPECT_EQ(panel::FromDosDateTime(e.localDosTime), mtimes[i] - 1); // 2-second steps
        EXPECT_EQ(e.madeBy >> 8, 3) << "Unix attributes";
        uint32_t mode = e.externalAttr >> 16;
        EXPECT_EQ(mode & 0170000, 0100000u) << "regular file";
        EXPECT_EQ(mode & 0777, static_cast<uint32_t>(cases[i].perms));
        bool readOnly = (cases[i].perms & fs::perms::owner_write) == fs::perms::none;
        EXPECT_EQ((e.externalAttr & 0x01) != 0, readOnly);
        EXPECT_EQ(e.externalAttr & 0x10, 0u) << "no folder entries";
    }
}

// Large files are cut into blocks deflated on several threads; the joined stream must be one
// valid Deflate stream whatever the block boundaries are.
TEST_F(BackupArchiveTest, BlocksJoinIntoOneStreamAtEveryBoundary) {
    const size_t chunk = 16384;
    struct Case {
        const char* name;
        size_t size;
        bool text;
    };
    const Case cases[] = {
        {"exact-multiple", chunk * 4, true}, {"one-over", chunk * 3 + 1, false},
        {"one-under", chunk * 2 - 1, true},  {"single", chunk, false},
        {"many", chunk * 37 + 123, true},    {"tiny", 1, false},
    };
    std::vector<ArchiveSource> sources;
    std::vector<std::string> contents;
    unsigned seed = 10;
    for (const auto& c : cases) {
        contents.push_back(Pseudo(c.size, seed++, c.text));
        WriteFile(dir / c.name, contents.back());
        sources.push_back({c.name, dir / c.name});
    }
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        std::vector<std::pair<size_t, uint64_t>> reports;
        panel::WriteZipArchive(
            zip, sources, [&](size_t i, uint64_t done, uint64_t) { reports.emplace_back(i, done); },
            panel::ArchiveOptions{.level = 6, .threads = threads, .chunkSize = chunk});
        auto entries = ParseZip(testsupport::ReadFile(zip));
        ASSERT_EQ(entries.size(), contents.size());
        for (size_t i = 0; i < contents.size(); ++i)
            EXPECT_TRUE(entries[i].data == contents[i]) << cases[i].name;
        // Progress follows the files in order, grows within each and ends at its size.
        for (size_t k = 1; k < reports.size(); ++k) {
            ASSERT_GE(reports[k].first, reports[k - 1].first);
            if (reports[k].first == reports[k - 1].first) {
                EXPECT_GE(reports[k].second, reports[k - 1].second);
            }
        }
        for (size_t i = 0; i < contents.size(); ++i) {
            uint64_t last = 0;
            for (auto& r : reports)
                if (r.first == i)
                    last = r.second;
            EXPECT_EQ(last, contents[i].size()) << cases[i].name;
        }
    }
    // Text compresses about as well as one single-threaded stream would.
    auto entries = ParseZip(testsupport::ReadFile(zip));
    uLongf bound = compressBound(static_cast<uLong>(contents[4].size()));
    std::string single(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(single.data()), &bound,
              reinterpret_cast<const Bytef*>(contents[4].data()),
              static_cast<uLong>(contents[4].size()), 6);
    EXPECT_LT(entries[4].localCompressed, bound * 11 / 10);
}

// The blocks of a large file are deflated apart and joined at the bit level: other readers
// must take the joined stream as one, with every kind of neighbour (deflated and stored
// blocks, a last block of one byte) and boundaries that end anywhere within a byte.
TEST_F(BackupArchiveTest, JoinedBlocksReadWithUnzipAndMinizip) {
    const size_t chunk = 4099; // odd, so that blocks end at every bit of a byte
    std::string mixed;
    for (unsigned k = 0; k < 12; ++k)
        mixed += Pseudo(chunk + k * 97, 100 + k, k % 3 != 1);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"words.txt", Pseudo(chunk * 150 + 17, 1, true)},
        {"mixed.bin", mixed},
        {"tail.txt", Pseudo(chunk * 5 + 1, 2, true)},
        {"small.txt", Pseudo(chunk / 2, 3, true)},
    };
    std::vector<ArchiveSource> sources;
    for (const auto& [name, content] : files) {
        WriteFile(dir / name, content);
        sources.push_back({"userdata\\" + name, dir / name});
    }
    panel::WriteZipArchive(zip, sources, {},
                           panel::ArchiveOptions{.threads = 2, .chunkSize = chunk});

    // minizip checks each entry's CRC when it is closed.
    unzFile uz = unzOpen64(zip.c_str());
    ASSERT_NE(uz, nullptr);
    size_t i = 0;
    for (int rc = unzGoToFirstFile(uz); rc == UNZ_OK; rc = unzGoToNextFile(uz), ++i) {
        ASSERT_LT(i, files.size());
        ASSERT_EQ(unzOpenCurrentFile(uz), UNZ_OK);
        std::string got(files[i].second.size() + 1, '\0');
        int n = unzReadCurrentFile(uz, got.data(), static_cast<unsigned>(got.size()));
        ASSERT_GE(n, 0) << files[i].first;
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == files[i].second) << files[i].first;
        EXPECT_EQ(unzCloseCurrentFile(uz), UNZ_OK) << files[i].first;
    }
    EXPECT_EQ(i, files.size());
    unzClose(uz);

    // Info-ZIP's unzip and Python's zipfile, where the machine has them, test every entry.
    const std::vector<std::vector<std::string>> tools = {
        {"unzip", "-tqq", zip},
        {"python3", "-c",
         "import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)", zip},
    };
    for (const auto& argv : tools) {
        if (th::FindOnPath(argv[0]).empty())
            continue;
        th::ProcessSpec spec;
        spec.argv = argv;
        th::ProcessResult r = th::RunProcess(spec);
        EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << r.output;
    }
}

TEST_F(BackupArchiveTest, FailuresNameTheFile) {
    WriteFile(dir / "ok.txt", "fine");
    struct Case {
        const char* what;
        std::string zipPath;
        std::vector<ArchiveSource> sources;
        std::string mentioned;
    };
    const std::vector<Case> cases = {
        {"missing source", zip, {{"a", dir / "ok.txt"}, {"b", dir / "gone.txt"}}, "gone.txt"},
        {"folder as source", zip, {{"a", dir.path()}}, dir.path()},
        {"target folder missing", dir / "no/such/out.zip", {{"a", dir / "ok.txt"}}, "out.zip"},
        // A file swapped for a link after it was listed is not followed.
        {"link as source", zip, {{"a", dir / "ok.txt"}, {"b", dir / "link.txt"}}, "link.txt"},
    };
    fs::create_symlink(dir / "ok.txt", dir / "link.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            panel::WriteZipArchive(c.zipPath, c.sources);
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentioned), std::string::npos) << e.what();
        }
    }
}

TEST_F(BackupArchiveTest, ProgressCallbackThatThrowsStopsCleanly) {
    std::string big = Pseudo(1 << 20, 5, false);
    WriteFile(dir / "big", big);
    std::vector<ArchiveSource> sources(5, ArchiveSource{"big", dir / "big"});
    int calls = 0;
    EXPECT_THROW(panel::WriteZipArchive(
                     zip, sources,
                     [&](size_t, uint64_t, uint64_t) {
                         if (++calls == 3)
                             throw std::runtime_error("cancelled");
                     },
                     panel::ArchiveOptions{.chunkSize = 4096}),
                 std::runtime_error);
    EXPECT_EQ(calls, 3);
}

TEST_F(BackupArchiveTest, ReaderRoundTripAndDamage) {
    std::string content = Pseudo(200000, 7, true);
    WriteFile(dir / "f.txt", content);
    panel::WriteZipArchive(zip,
                           {{"backup.sql", dir / "f.txt"}, {"userdata\\x/y.txt", dir / "f.txt"}});
    {
        panel::ZipReader r(zip);
        ASSERT_EQ(r.Entries().size(), 2u);
        EXPECT_EQ(r.Entries()[1].name, "userdata\\x/y.txt");
        EXPECT_FALSE(r.Entries()[1].IsLink());
        EXPECT_FALSE(r.Entries()[1].IsDirectory());
        r.ExtractTo(1, dir / "out.txt");
        EXPECT_TRUE(testsupport::ReadFile(dir / "out.txt") == content);
    }
    // A flipped byte inside the compressed data is caught by the CRC or the inflater.
    std::string bytes = testsupport::ReadFile(zip);
    bytes[30 + 10 + 500] ^= 0x55;
    WriteFile(dir / "bad.zip", bytes);
    panel::ZipReader bad(dir / "bad.zip");
    EXPECT_THROW(bad.ExtractTo(0, dir / "out2.txt"), ArchiveError);

    // Not a ZIP, a truncated one, an empty file, a missing file.
    WriteFile(dir / "text.zip", "just some text, not an archive");
    WriteFile(dir / "trunc.zip",
              testsupport::ReadFile(zip).substr(0, testsupport::ReadFile(zip).size() / 2));
    WriteFile(dir / "empty.zip", "");
    for (const char* name : {"text.zip", "trunc.zip", "empty.zip", "missing.zip"})
        EXPECT_THROW(panel::ZipReader(dir / name), ArchiveError) << name;
}

TEST_F(BackupArchiveTest, LinkEntriesAreRecognised) {
    zipFile zf = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    zi.external_fa = 0120777u << 16;
    ASSERT_EQ(zipOpenNewFileInZip4_64(zf, "userdata/link", &zi, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, 6, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr,
                                      0, 0x0314, 0, 0),
              ZIP_OK);
    zipWriteInFileInZip(zf, "/etc/passwd", 11);
    zipCloseFileInZip(zf);
    zipClose(zf, nullptr);
    panel::ZipReader r(zip);
    ASSERT_EQ(r.Entries().size(), 1u);
    EXPECT_TRUE(r.Entries()[0].IsLink());
}

// Content that does not shrink, by its first bytes or by a media name, is written as Deflate
// stored blocks: still method 8, readable by every reader, not much larger than the file.
TEST_F(BackupArchiveTest, ContentThatDoesNotShrinkIsStoredInDeflateBlocks) {
    const size_t chunk = 65536;
    struct Case {
        const char* name;
        std::string content;
        bool stored; // written at its own size plus the block headers
    };
    const std::vector<Case> cases = {
        {"noise.bin", Pseudo(300000, 1, false), true},     // in blocks
        {"small-noise.bin", Pseudo(2000, 2, false), true}, // whole
        {"clip.MP4", Pseudo(200000, 3, true), true},       // text, but a media name
        {"photo.jpg", Pseudo(3000, 4, true), true},        // small, a media name
        {"page.html", Pseudo(300000, 5, true), false},     // compresses
        {"mixed.dat", Pseudo(chunk, 6, false) + Pseudo(3 * chunk, 7, true), false},
        {"empty.txt", "", false},
    };
    std::vector<ArchiveSource> sources;
    for (const auto& c : cases) {
        WriteFile(dir / c.name, c.content);
        sources.push_back({c.name, dir / c.name});
    }
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        panel::WriteZipArchive(zip, sources, {},
                               panel::ArchiveOptions{.threads = threads, .chunkSize = chunk});
        auto entries = ParseZip(testsupport::ReadFile(zip));
        ASSERT_EQ(entries.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            const size_t size = cases[i].content.size();
            EXPECT_EQ(entries[i].localMethod, 8);
            EXPECT_TRUE(entries[i].data == cases[i].content);
            if (cases[i].stored) {
                EXPECT_GE(entries[i].localCompressed, size);
                // five bytes a stored block, at most two blocks a chunk, and the final block
                EXPECT_LE(entries[i].localCompressed, size + 10 * (size / chunk + 1) + 2);
            } else {
                EXPECT_LT(entries[i].localCompressed, size * 3 / 4 + 8);
            }
        }
    }
}

// A large file rewritten while its blocks are read: the blocks read after the change looked
// back into bytes the entry does not hold before them. The entry must still inflate to bytes
// whose CRC and size are the ones stored.
TEST_F(BackupArchiveTest, AFileRewrittenWhileReadStaysAValidEntry) {
    const size_t chunk = 16384;
    const std::string before = Pseudo(chunk * 40, 1, true), after = Pseudo(chunk * 40, 2, true);
    WriteFile(dir / "live.log", before);
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        WriteFile(dir / "live.log", before);
        bool rewritten = false;
        panel::WriteZipArchive(
            zip, {{"live.log", dir / "live.log"}},
            [&](size_t, uint64_t done, uint64_t) {
                if (!rewritten && done >= chunk) {
                    // In place, as a program that rewrites its file does: same size.
                    std::fstream f(dir / "live.log",
                                   std::ios::in | std::ios::out | std::ios::binary);
                    f.write(after.data(), static_cast<std::streamsize>(after.size()));
                    rewritten = true;
                }
            },
            panel::ArchiveOptions{.threads = threads, .chunkSize = chunk});
        ASSERT_TRUE(rewritten);
        auto entries = ParseZip(testsupport::ReadFile(zip));
        ASSERT_EQ(entries.size(), 1u);
        const std::string& data = entries[0].data;
        ASSERT_EQ(data.size(), before.size());
        EXPECT_EQ(entries[0].localCrc,
                  static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                              static_cast<uInt>(data.size()))));
        // It starts as the old file and ends as the new one.
        EXPECT_EQ(data.substr(0, chunk), before.substr(0, chunk));
        EXPECT_EQ(data.substr(data.size() - chunk), after.substr(after.size() - chunk));
        panel::ZipReader(zip).ExtractTo(0, dir / "back.log");
        EXPECT_TRUE(testsupport::ReadFile(dir / "back.log") == data);
    }
}

// Thousands of small files travel in runs between the threads; each keeps its place, its
// bytes and its progress report, also between large files cut into blocks. The reader
// extracts them on several threads with their modes.
TEST_F(BackupArchiveTest, ManySmallFilesKeepTheirOrderAndContent) {
    const size_t chunk = 16384;
    std::vector<ArchiveSource> sources;
    std::vector<std::string> contents;
    for (size_t i = 0; i < 3000; ++i) {
        const bool large = i == 1000 || i == 2000;
        contents.push_back(Pseudo(large ? chunk * 3 + 5 : (i * 7) % 3001, unsigned(i), i % 3 != 0));
        const std::string rel = "f/" + std::to_string(i % 17) + "/" + std::to_string(i) + ".txt";
        WriteFile(dir / rel, contents.back());
        if (i % 5 == 0)
            fs::permissions(dir / rel, fs::perms::owner_read);
        sources.push_back({"userdata\\" + rel, dir / rel});
    }
    std::vector<uint64_t> lastReport(sources.size(), UINT64_MAX);
    size_t lastIndex = 0;
    bool ordered = true;
    panel::WriteZipArchive(
        zip, sources,
        [&](size_t i, uint64_t done, uint64_t) {
            ordered = ordered && i >= lastIndex;
            lastIndex = i;
            lastReport[i] = done;
        },
        panel::ArchiveOptions{.threads = 3, .chunkSize = chunk});
    EXPECT_TRUE(ordered);
    auto entries = ParseZip(testsupport::ReadFile(zip));
    ASSERT_EQ(entries.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        ASSERT_EQ(entries[i].centralName, sources[i].entryName);
        ASSERT_TRUE(entries[i].data == contents[i]) << sources[i].entryName;
        ASSERT_EQ(lastReport[i], contents[i].size()) << sources[i].entryName;
    }

    panel::ZipReader reader(zip);
    std::vector<panel::ZipReader::Target> targets;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string to = dir / ("out/" + std::to_string(i));
        targets.push_back({i, to, -1, -1, static_cast<int>(*reader.Entries()[i].UnixMode())});
        targets.back().exclusive = true;
    }
    fs::create_directories(dir / "out");
    reader.ExtractAll(targets, 3);
    for (size_t i = 0; i < sources.size(); ++i) {
        ASSERT_TRUE(testsupport::ReadFile(targets[i].dest) == contents[i]) << i;
        ASSERT_EQ(fs::status(targets[i].dest).permissions(),
                  fs::status(sources[i].path).permissions())
            << i;
    }
    // An existing target is not overwritten, and the failure names it.
    try {
        reader.ExtractAll({targets[7]}, 2);
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find(targets[7].dest), std::string::npos) << e.what();
    }
    // A damaged entry among many stops the extraction with its name.
    std::string bytes = testsupport::ReadFile(zip);
    const auto& e = entries[1500];
    bytes[e.localOffset + 30 + e.localName.size() + 3] ^= 0x5a;
    WriteFile(dir / "bad.zip", bytes);
    panel::ZipReader bad(dir / "bad.zip");
    for (auto& t : targets)
        t.dest = dir / ("out2/" + std::to_string(t.index));
    fs::create_directories(dir / "out2");
    try {
        bad.ExtractAll(targets, 3);
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& err) {
        EXPECT_NE(std::string(err.what()).find(sources[1500].entryName), std::string::npos)
            << err.what();
    }
}

// Archives past 4 GiB keep the local header offsets in the zip64 field of the central
// directory; a small archive written that way is read the same.
TEST_F(BackupArchiveTest, Zip64OffsetsAreRead) {
    auto le = [](std::string& s, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const std::string name = "userdata\\a.txt", data = "hello, zip64";
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string z;
    le(z, 0x04034b50, 4), le(z, 20, 2), le(z, 0x800, 2), le(z, 0, 2), le(z, 0x21, 4);
    le(z, crc, 4), le(z, data.size(), 4), le(z, data.size(), 4), le(z, name.size(), 2);
    le(z, 0, 2);
    z += name + data;
    const uint64_t cdAt = z.size();
    le(z, 0x02014b50, 4), le(z, 0x031e, 2), le(z, 45, 2), le(z, 0x800, 2), le(z, 0, 2);
    le(z, 0x21, 4), le(z, crc, 4), le(z, data.size(), 4), le(z, data.size(), 4);
    le(z, name.size(), 2), le(z, 12, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2);
    le(z, 0100644u << 16, 4), le(z, 0xffffffffu, 4);
    z += name;
    le(z, 0x0001, 2), le(z, 8, 2), le(z, 0, 8); // zip64 field: the local header at 0
    const uint64_t cdSize = z.size() - cdAt, z64At = z.size();
    le(z, 0x06064b50, 4), le(z, 44, 8), le(z, 45, 2), le(z, 45, 2), le(z, 0, 4), le(z, 0, 4);
    le(z, 1, 8), le(z, 1, 8), le(z, cdSize, 8), le(z, cdAt, 8);
    le(z, 0x07064b50, 4), le(z, 0, 4), le(z, z64At, 8), le(z, 1, 4);
    le(z, 0x06054b50, 4), le(z, 0, 2), le(z, 0, 2), le(z, 0xffff, 2), le(z, 0xffff, 2);
    le(z, 0xffffffffu, 4), le(z, 0xffffffffu, 4), le(z, 0, 2);
    WriteFile(dir / "z64.zip", z);
    panel::ZipReader r(dir / "z64.zip");
    ASSERT_EQ(r.Entries().size(), 1u);
    r.ExtractTo(0, dir / "a.txt");
    EXPECT_EQ(testsupport::ReadFile(dir / "a.txt"), data);
}

TEST(SafeEntryPath, Table) {
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"backup.sql", "backup.sql"},
        {"userdata\\a/b/c.jpg", "userdata/a/b/c.jpg"},
        {"userdata/照片/x.png", "userdata/照片/x.png"},
        {"./a//b/./c", "a/b/c"},
        {"userdata/", "userdata"},
        {"a..b/c..", "a..b/c.."},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"", std::nullopt},
        {"./", std::nullopt},
        {"../evil", std::nullopt},
        {"userdata\\..\\..\\evil", std::nullopt},
        {"a/../b", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"C:\\Windows\\x", std::nullopt},
        {"c:x", std::nullopt},
        {"userdata/12:30 notes.txt", "userdata/12:30 notes.txt"}, // a colon is a letter here
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panel::SafeEntryPath(c.name), c.expected) << "name: " << c.name;
    // Device names are reserved on Windows only; elsewhere they are files like any other.
    for (const char* name : {"NUL", "userdata/con.txt", "userdata/COM1", "lpt9.log", "aux .txt"}) {
#ifdef _WIN32
        EXPECT_EQ(panel::SafeEntryPath(name), std::nullopt) << name;
#else
        EXPECT_EQ(panel::SafeEntryPath(name), std::string(name)) << name;
#endif
    }
}

// The backup stores a user file only under a name the restore puts back unchanged.
TEST(UserFileEntryName, Table) {
    struct Case {
        std::string rel;
        std::optional<std::string> entry;
    };
    const std::vector<Case> cases = {
        {"a/b/c.jpg", "userdata\\a/b/c.jpg"},
        {"照片/x.png", "userdata\\照片/x.png"},
        {"12:30 notes.txt", "userdata\\12:30 notes.txt"},
        {"a\\b.txt", std::nullopt},         // would come back as folder a with b.txt
        {"caf\xE9.txt", std::nullopt},      // Latin-1, not UTF-8
        {"\xC0\xAF.txt", std::nullopt},     // overlong '/'
        {"\xED\xA0\x80.txt", std::nullopt}, // UTF-16 surrogate
        {"cut\xE6\x97", std::nullopt},      // truncated sequence
        {"a/../b", std::nullopt},
#ifdef _WIN32
        {"aux.txt", std::nullopt},
#else
        {"aux.txt", "userdata\\aux.txt"},
        {"con", "userdata\\con"},
        {"nul.json", "userdata\\nul.json"},
        {"com1.jpg", "userdata\\com1.jpg"},
        {"prn.PNG", "userdata\\prn.PNG"},
#endif
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(panel::UserFileEntryName(c.rel, why), c.entry) << "rel: " << c.rel;
        EXPECT_EQ(why.empty(), c.entry.has_value()) << "rel: " << c.rel;
    }
}

TEST(DosDateTime, RoundTripAndLimits) {
    std::tm tm{};
    tm.tm_year = 119;
    tm.tm_mon = 6;
    tm.tm_mday = 9;
    tm.tm_hour = 15;
    tm.tm_min = 30;
    tm.tm_sec = 12;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    uint32_t dos = panel::ToDosDateTime(t);
    EXPECT_EQ(dos, (39u << 25) | (7u << 21) | (9u << 16) | (15u << 11) | (30u << 5) | 6u);
    EXPECT_EQ(panel::FromDosDateTime(dos), t);
    EXPECT_EQ(panel::ToDosDateTime(0), (1u << 21) | (1u << 16)); // before 1980: 1980-01-01
}

// The conversion keeps the start of the last hour it saw; in a zone with summer time it
// still gives what mktime gives, in the same hour, the next one and around the changes.
TEST(DosDateTime, RepeatedHoursGiveWhatMktimeGives) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    auto dos = [](int y, int mo, int d, int h, int mi, int s) {
        return static_cast<uint32_t>((y - 1980) << 25 | mo << 21 | d << 16 | h << 11 | mi << 5 |
                                     s / 2);
    };
    const uint32_t cases[] = {
        dos(2026, 6, 1, 10, 0, 0),   dos(2026, 6, 1, 10, 59, 58), dos(2026, 6, 1, 10, 7, 4),
        dos(2026, 6, 1, 11, 0, 2),   dos(2026, 3, 29, 1, 59, 58), dos(2026, 3, 29, 3, 0, 0),
        dos(2026, 3, 29, 3, 30, 10), dos(2026, 10, 25, 1, 59, 0), dos(2026, 10, 25, 3, 1, 0),
        dos(2026, 1, 1, 0, 0, 0),    dos(2026, 1, 1, 0, 30, 0),
    };
    for (uint32_t d : cases) {
        std::tm tm{};
        tm.tm_year = static_cast<int>((d >> 25) & 0x7f) + 80;
        tm.tm_mon = static_cast<int>((d >> 21) & 0x0f) - 1;
        tm.tm_mday = static_cast<int>((d >> 16) & 0x1f);
        tm.tm_hour = static_cast<int>((d >> 11) & 0x1f);
        tm.tm_min = static_cast<int>((d >> 5) & 0x3f);
        tm.tm_sec = static_cast<int>(d & 0x1f) * 2;
        tm.tm_isdst = -1;
        EXPECT_EQ(panel::FromDosDateTime(d), std::mktime(&tm)) << std::hex << d;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
