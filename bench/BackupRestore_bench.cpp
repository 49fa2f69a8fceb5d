// Backup and restore of a large user-file tree, side by side with the tools one would use by
// hand: "tessarhost -backup" against the dump tool plus Info-ZIP "zip -r -6", and
// "tessarhost -restore" against "unzip" plus the database client. Prints the wall times, their
// ratios and the peak memory of each program.
//
//   BackupRestore_bench [mixed [size in MiB, default 1024] | text [MiB, default 640]
//                        | small [files, default 60000]] [work folder, default $TMPDIR]
//
// "mixed": half text of a few repeated words, half random media-like files; "text": the same
// tree with ordinary text (words of a 3,000-word vocabulary at the frequencies of a language),
// which costs the compressor far more time; "small": many files of 0.1 to 3 KB, as exam sites
// keep them, where the cost per file and not the compression dominates. Besides the wall
// times it prints the processor time of each side: on a busy machine that one shows what the
// work costs when the wall time no longer does.
//
// Both sides run the same stand-in database tools (a dump tool that writes a fixed SQL file,
// a client that reads its input), so the comparison is about packing and unpacking; half of
// the tree is text that compresses well, half is random bytes like already-compressed media.
#include "common/Paths.h"
#include "common/Process.h"
#include "common/ServiceControl.h"
#include "panel/core/BackupHeadless.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
extern char** environ;

namespace {

struct Measure {
    double seconds = 0;
    double cpuSeconds = 0; // user and system
    long peakKiB = 0;
    int exitCode = -1;
};

// Runs argv (stdin from a file when given) and measures wall time and peak resident memory.
Measure RunMeasured(const std::vector<std::string>& argv, const std::string& cwd = "",
                    const std::string& stdinFile = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdinFile.empty())
        posix_spawn_file_actions_addopen(&fa, 0, stdinFile.c_str(), O_RDONLY, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Measure m;
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        std::cerr << "cannot start " << argv[0] << "\n";
        return m;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.peakKiB = ru.ru_maxrss;
    m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

void WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

// Ordinary text: sentences of words drawn from a vocabulary of 3,000 made-up words of one to
// three syllables, the n-th most frequent word n times rarer than the first (as in a
// language), with capitals, full stops and line breaks.
class OrdinaryText {
public:
    explicit OrdinaryText(uint64_t seed) : rng_(seed) {
        static const char* onsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "j", "k", "l",
                                       "m",  "n",  "p",  "r",  "s",  "t",  "v", "w", "st",
                                       "tr", "pl", "ch", "sh", "th", "br", "gr"};
        static const char* nuclei[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "ee", "io"};
        static const char* codas[] = {"",   "n",  "r",  "s",  "t",  "l",
                                      "nd", "st", "ng", "ck", "rd", "m"};
        double total = 0;
        while (words_.size() < 3000) {
            const unsigned r = rng_() % 20, syllables = r < 10 ? 1 : r < 17 ? 2 : 3;
            std::string w;
            for (unsigned k = 0; k < syllables; ++k) {
                w += onsets[rng_() % std::size(onsets)];
                w += nuclei[rng_() % std::size(nuclei)];
                w += codas[rng_() % std::size(codas)];
            }
            words_.push_back(std::move(w));
            total += 1.0 / static_cast<double>(words_.size());
            cumulative_.push_back(total);
        }
        pick_ = std::uniform_real_distribution<double>(0, total);
    }
    void Append(std::string& out, size_t size) {
        while (out.size() < size) {
            const double x = pick_(rng_);
            std::string w = words_[static_cast<size_t>(
                std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin())];
            if (inSentence_ == 0)
                w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
            out += w;
            if (++inSentence_ > 5 + static_cast<int>(rng_() % 15)) {
                out += rng_() % 6 == 0 ? ".\n" : ". ";
                inSentence_ = 0;
            } else {
                out += ' ';
            }
        }
        out.resize(size);
    }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
    std::uniform_real_distribution<double> pick_;
    int inSentence_ = 0;
};

// Half text in files of a few MiB and many small ones, half random bytes in larger files.
// The text is a few repeated words, or ordinary text when asked.
void MakeTree(const std::string& root, uint64_t bytes, bool ordinary) {
    std::mt19937_64 rng(42);
    static const char* words[] = {"exam ",   "question ", "answer ", "student ",   "teacher ",
                                  "score ",  "題目 ",     "考试 ",   "listening ", "reading ",
                                  "choice ", "correct ",  "wrong ",  "媒体 ",      "audio "};
    OrdinaryText language(42);
    uint64_t text = bytes / 2, made = 0;
    std::string buf;
    for (int i = 0; made < text; ++i) {
        uint64_t size = (i % 5 == 0) ? 4 << 20 : 16 << 10;
        size = std::min(size, text - made);
        fs::path p = fs::path(root) / ("text/" + std::to_string(i % 40)) /
                     ("page-" + std::to_string(i) + ".html");
        fs::create_directories(p.parent_path());
        buf.clear();
        if (ordinary)
            language.Append(buf, size);
        while (buf.size() < size)
            buf += words[rng() % std::size(words)];
        buf.resize(size);
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
        made += size;
    }
    uint64_t media = bytes - text;
    made = 0;
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; made < media; ++i) {
        uint64_t size = std::min<uint64_t>((16 + i % 48) << 20, media - made);
        fs::path p = fs::path(root) / "media" / ("clip-" + std::to_string(i) + ".mp4");
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        for (uint64_t left = size; left > 0;) {
            for (auto& w : block)
                w = rng();
            uint64_t n = std::min<uint64_t>(left, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
        made += size;
    }
}

// count files of 100 to 3,000 bytes of text-like content in folders of 500.
void MakeSmallTree(const std::string& root, uint64_t count) {
    std::mt19937_64 rng(7);
    static const char* words[] = {"exam ", "question ", "answer ", "student ", "<p>",       "</p>",
                                  "題目 ", "考试 ",     "score=",  "42 ",      "{\"id\": ", "}\n"};
    std::string buf;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t size = 100 + rng() % 2901;
        buf.clear();
        while (buf.size() < size)
            buf += words[rng() % std::size(words)];
        buf.resize(size);
        fs::path p = fs::path(root) / ("q" + std::to_string(i / 500)) /
                     ("item-" + std::to_string(i) + ".json");
        if (i % 500 == 0)
            fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(size));
    }
}

std::string MiB(long kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return b;
}

} // namespace

int main(int argc, char** argv) {
    int arg = 1;
    const std::string mode = argc > arg && !std::isdigit(static_cast<unsigned char>(argv[arg][0]))
                                 ? argv[arg++]
                                 : "mixed";
    if (mode != "mixed" && mode != "text" && mode != "small") {
        std::cerr << "usage: BackupRestore_bench [mixed [MiB] | text [MiB] | small [files]]"
                     " [work folder]\n";
        return 2;
    }
    const uint64_t amount = argc > arg        ? std::strtoull(argv[arg++], nullptr, 10)
                            : mode == "small" ? 60000
                            : mode == "text"  ? 640
                                              : 1024;
    const uint64_t sizeMiB = amount;
    const std::string base = argc > arg ? argv[arg] : th::UserTempDir();
    for (const char* tool : {"zip", "unzip"})
        if (th::FindOnPath(tool).empty()) {
            std::cerr << tool << " is missing (Debian packages zip and unzip)\n";
            return 1;
        }
    const std::string built = std::string(TH_BINARY_DIR) + "/panel/tessarhost";
    if (!fs::exists(built)) {
        std::cerr << built << " is missing: build with -DTH_GUI=ON\n";
        return 1;
    }

    const fs::path work = fs::path(base) / ("th-backup-bench-" + std::to_string(getpid()));
    const std::string prog = (work / "prog/").string();
    fs::create_directories(prog + "bin");
    // The panel finds bin/ and resources/ beside itself.
    const std::string panel = prog + "tessarhost";
    fs::copy_file(built, panel);
    fs::create_directories(work / "tmp");
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    setenv("TESSARHOST_SERVICES_DIR", (work / "services").c_str(), 1);

    // The stand-in database tools: the same on both sides.
    const std::string sql = (work / "site.sql").string();
    {
        std::ofstream out(sql);
        for (int i = 0; i < 200000; ++i)
            out << "INSERT INTO exam VALUES (" << i << ", 'question " << i
                << " 考试 text of some length to look like a real row');\n";
    }
    WriteScript(prog + "bin/mysqldump", "exec cat '" + sql + "'\n");
    WriteScript(prog + "bin/mysql", "exec cat > /dev/null\n");

    const std::string userdata = prog + "resources/userdata";
    if (mode == "small") {
        std::cout << "Making " << amount << " small user files in " << work << " ..." << std::endl;
        MakeSmallTree(userdata, amount);
    } else {
        std::cout << "Making a " << sizeMiB << " MiB user-file tree in " << work << " ..."
                  << std::endl;
        MakeTree(userdata, sizeMiB << 20, mode == "text");
    }

    // The restore wants the database service running: a stand-in in a private registry.
    const std::string service = std::string(TH_TEST_PROGRAMS_DIR) + "/th_fake_service";
    th::ServiceCreateEx("tshdata", "Tessar Host Data Services", "\"" + service + "\"",
                        std::nullopt);
    ServiceStart("tshdata");
    for (int i = 0; i < 100 && ServiceState("tshdata") != th::kServiceRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // polls a service state

    // Backup: ours, then the dump tool and zip by hand.
    const std::string ours = (work / "ours.tshbackup").string();
    Measure ourBackup = RunMeasured({panel, "-backup", ours});
    const std::string hand = (work / "hand").string();
    fs::create_directories(hand);
    Measure handDump =
        RunMeasured({"sh", "-c",
                     "'" + prog + "bin/mysqldump' --user=root --port=58581 tessarhost > '" + hand +
                         "/backup.sql'"});
    // zip takes the dump and, through a link it follows, the same user files.
    fs::create_directory_symlink(userdata, fs::path(hand) / "userdata");
    Measure handZip = RunMeasured(
        {"zip", "-q", "-r", "-6", (work / "hand.zip").string(), "backup.sql", "userdata"}, hand);

    // Restore: ours (extract, load, rotate), then unzip and the client by hand.
    Measure ourRestore = RunMeasured({panel, "-restore", ours});
    const std::string out = (work / "unzipped").string();
    Measure handUnzip = RunMeasured({"unzip", "-q", "-o", ours, "-d", out});
    Measure handLoad = RunMeasured(
        {prog + "bin/mysql", "--user=root", "--port=58581", "tessarhost"}, "", out + "/backup.sql");

    ServiceStop("tshdata");
    for (int i = 0; i < 100 && ServiceState("tshdata") == th::kServiceRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ServiceDelete("tshdata");

    bool ok = ourBackup.exitCode == 0 && ourRestore.exitCode == 0 && handDump.exitCode == 0 &&
              handZip.exitCode == 0 && handUnzip.exitCode == 0 && handLoad.exitCode == 0;
    double handBackup = handDump.seconds + handZip.seconds;
    double handRestore = handUnzip.seconds + handLoad.seconds;
    long handBackupPeak = std::max(handDump.peakKiB, handZip.peakKiB);
    long handRestorePeak = std::max(handUnzip.peakKiB, handLoad.peakKiB);
    std::error_code ec;
    auto size = [&](const fs::path& p) { return fs::file_size(p, ec) >> 20; };
    if (mode == "small")
        std::printf("cores: %u, tree: %llu small files (100 to 3,000 bytes)\n",
                    std::thread::hardware_concurrency(), static_cast<unsigned long long>(amount));
    else
        std::printf("cores: %u, tree: %llu MiB (half %s, half random media)\n",
                    std::thread::hardware_concurrency(), static_cast<unsigned long long>(sizeMiB),
                    mode == "text" ? "ordinary text" : "text of a few words");
    const double sizeRatio =
        static_cast<double>(fs::file_size(ours, ec)) /
        static_cast<double>(std::max<uintmax_t>(1, fs::file_size(work / "hand.zip", ec)));
    std::printf("backup : tessarhost -backup %7.2f s peak %s | mysqldump + zip -r -6 %7.2f s "
                "peak %s | time ratio %.2f | archives %ju / %ju MiB (size ratio %.4f)\n",
                ourBackup.seconds, MiB(ourBackup.peakKiB).c_str(), handBackup,
                MiB(handBackupPeak).c_str(), ourBackup.seconds / handBackup,
                static_cast<uintmax_t>(size(ours)), static_cast<uintmax_t>(size(work / "hand.zip")),
                sizeRatio);
    std::printf("restore: tessarhost -restore %6.2f s peak %s | unzip + mysql %14.2f s peak %s "
                "| time ratio %.2f (unzip alone %.2f s, ratio %.2f)\n",
                ourRestore.seconds, MiB(ourRestore.peakKiB).c_str(), handRestore,
                MiB(handRestorePeak).c_str(), ourRestore.seconds / handRestore, handUnzip.seconds,
                ourRestore.seconds / handUnzip.seconds);
    std::printf("cpu    : backup %.2f s | %.2f s (ratio %.2f); restore %.2f s | %.2f s "
                "(ratio %.2f; unzip alone %.2f s)\n",
                ourBackup.cpuSeconds, handDump.cpuSeconds + handZip.cpuSeconds,
                ourBackup.cpuSeconds / (handDump.cpuSeconds + handZip.cpuSeconds),
                ourRestore.cpuSeconds, handUnzip.cpuSeconds + handLoad.cpuSeconds,
                ourRestore.cpuSeconds / (handUnzip.cpuSeconds + handLoad.cpuSeconds),
                handUnzip.cpuSeconds);
    const double goal = mode == "small" ? 0.6 : mode == "text" ? 0.25 : 0.3;
    const double restoreGoal = mode == "small" ? 0.6 : 0.3;
    std::printf("goals  : backup <= %.2f of zip's time: %s; restore <= %.1f of unzip's: %s; "
                "peak memory < 100 MiB: %s%s\n",
                goal, ourBackup.seconds <= goal * handBackup ? "met" : "NOT met", restoreGoal,
                ourRestore.seconds <= restoreGoal * handUnzip.seconds ? "met" : "NOT met",
                std::max(ourBackup.peakKiB, ourRestore.peakKiB) < 100 * 1024 ? "met" : "NOT met",
                mode != "small" ? (sizeRatio <= 1.01 ? "; archive <= 1% larger than zip's: met"
                                                     : "; archive <= 1% larger than zip's: NOT met")
                                : "");
    if (!ok)
        std::printf("a run failed: exit codes %d %d %d %d %d %d\n", ourBackup.exitCode,
                    handDump.exitCode, handZip.exitCode, ourRestore.exitCode, handUnzip.exitCode,
                    handLoad.exitCode);
    fs::remove_all(work, ec);
    return ok ? 0 : 1;
}
