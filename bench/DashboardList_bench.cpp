// The dashboard's lists at a school's scale: 100,000 questions (titles of Chinese and English
// words, a few teachers) and 20,000 examinees, asked by 10 clients at once through the site's
// web server, side by side in one run with a static file of a list page's size that the same
// server forwards to Apache (and, for reference, Apache asked directly).
// Goals: at least 500 question list pages and 200 searches a second.
//
//   DashboardList_bench [seconds per run, default 10]
#include "bench/BenchSupport.h"
#include "site/core/Dashboard.h"
#include "site/core/QuestionSearch.h"
#include "tests/browser/DashClient.h"

#include "common/Text.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

using namespace th::test;

namespace {

// Fills a test site's database with generated questions and examinees, builds the search index,
// logs in once and then puts one kind of request after another under load. Hammer does each run
// and returns a Result, which main prints and compares. The order matters: the rows must be in
// before the index is built, and one sample list page is fetched before the runs because its size
// sets both the length of the static file and the answer size some runs expect. Failed requests
// from all the runs share one record of the first failure.
constexpr int kQuestions = 100000;
constexpr int kExaminees = 20000;
constexpr int kTeachers = 5;
// Sets both the number of threads and the count the barrier in Hammer waits for; if the two
// differed, the start would not be in step or would never come.
constexpr int kClients = 10;
constexpr int kPageSize = 20;
using Clock = std::chrono::steady_clock;

// done counts the failed requests too, so perSecond is the rate of all answers and has to be read
// together with failures.
struct Result {
    double perSecond = 0;
    int64_t done = 0, failures = 0;
    double p99ms = 0;
};

// Guards firstFailure while client threads run; main reads the string without it, after the last
// threads are joined.
std::mutex failMutex;
std::string firstFailure;

// kClients threads, each with its own keep-alive connection, ask target(rng) for `seconds`.
// expectBytes: answers of about this size (0: any size of a 200 answer).
template <typename MakeTarget>
Result Hammer(int port, const httplib::Headers& headers, size_t expectBytes, int seconds,
              MakeTarget target) {
    std::atomic<int64_t> done{0}, failures{0};
    std::mutex timesMutex;
    std::vector<double> times;
    Clock::time_point start, end;
    // The completion step runs once, when the last thread has arrived and before any is released,
    // so the threads can read start and end without a lock. std::barrier requires it to be
    // noexcept.
    std::barrier ready(kClients, [&]() noexcept {
        start = Clock::now();
        end = start + std::chrono::seconds(seconds);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&, t] {
            httplib::Client c = th::bench::KeptAliveClient(port);
            // Seeded by the thread's number: the clients ask for different things, yet each run
            // draws from the same ten sequences.
            std::mt19937 rng(static_cast<unsigned>(t));
            // Times are gathered per thread and merged once at the end, so that no lock slows the
            // loop.
            std::vector<double> mine;
            ready.arrive_and_wait();
            // The time is checked only between requests; one begun just before the end is still
            // finished and counted.
            while (Clock::now() < end) {
                const std::string path = target(rng);
                // The clock starts after the path is made, so the wait for a lock inside target is
                // not part of the answer time.
                const auto asked = Clock::now();
                auto r = c.Get(path, headers);
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
                ++done;
                // List pages differ by some bytes with their numbers; a far other size is an
                // error page.
                bool ok = r && r->status == 200 &&
                          (expectBytes == 0 || (r->body.size() * 10 >= expectBytes * 9 &&
                                                r->body.size() * 10 <= expectBytes * 11));
                // In whole numbers, the size may be 10 % off either way: with expectBytes 5,000,
                // bodies of 4,500 to 5,500 bytes pass.
                if (!ok) {
                    ++failures;
                    std::lock_guard lock(failMutex);
                    if (firstFailure.empty())
                        firstFailure = path + ": " +
                                       (r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                                          : "no answer (" + httplib::to_string(r.error()) + ")");
                }
            }
            std::lock_guard lock(timesMutex);
            times.insert(times.end(), mine.begin(), mine.end());
        });
    for (auto& t : threads)
        t.join();
    // Measured after the join rather than taken from seconds, as the last answers arrive after the
    // planned end.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(times.begin(), times.end());
    // With 1,000 sorted times this takes index 990, the 991st smallest; without any times it gives
    // 0.
    double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    return {static_cast<double>(done) / elapsed, done.load(), failures.load(), p99};
}

void Print(const char* what, const Result& r) {
    std::printf("  %-46s %8.1f /s  p99 %7.1f ms  (%lld, %lld failed)\n", what, r.perSecond, r.p99ms,
                static_cast<long long>(r.done), static_cast<long long>(r.failures));
}

// Writes two bytes below 0x800 and three from there on, which holds for code points 0x80 to
// 0xFFFF. 0x4E00 becomes E4 B8 80.
std::string Utf8(char32_t cp) {
    std::string s;
    if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
    } else {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    // The lowest six bits end both forms.
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
}

// Words of exam titles: Chinese words of two or three characters, English words, each drawn
// by Zipf's law so that some are common and most are rare, as in real titles.
struct Vocabulary {
    std::vector<std::string> words;
    std::discrete_distribution<size_t> pick;
    explicit Vocabulary(std::mt19937& rng) {
        // 600 characters of the common block give a realistic share of shared pairs.
        std::uniform_int_distribution<char32_t> ch(0x4E00, 0x4E00 + 600);
        for (int i = 0; i < 4000; ++i) {
            std::string w;
            // Two or three characters.
            for (int n = 2 + static_cast<int>(rng() % 2); n > 0; --n)
                w += Utf8(ch(rng));
            words.push_back(w);
        }
        const char* letters = "abcdefghijklmnopqrstuvwxyz";
        for (int i = 0; i < 2000; ++i) {
            std::string w;
            for (int n = 3 + static_cast<int>(rng() % 6); n > 0; --n)
                w += letters[rng() % 26];
            words.push_back(w);
        }
        // Rank follows position, so without the shuffle the Chinese words would take the first
        // 4,000 ranks and all the English ones would be rare.
        std::shuffle(words.begin(), words.end(), rng);
        std::vector<double> weights;
        // The first word weighs 1, the second 0.5, the tenth 0.1; discrete_distribution scales the
        // weights to a sum of 1 itself.
        for (size_t i = 0; i < words.size(); ++i)
            weights.push_back(1.0 / static_cast<double>(i + 1));
        pick = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    }
    // Drawing changes the generator and may change pick, so threads that share a vocabulary need a
    // lock around this call.
    const std::string& Word(std::mt19937& rng) { return words[pick(rng)]; }
};

std::string Encode(const std::string& s) {
    return th::PercentEncode(s);
}

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which becomes a run of one second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    SiteFront site;
    // A fixed seed, so that the bank has the same titles from run to run.
    std::mt19937 rng(7);
    Vocabulary vocabulary(rng);
    double indexSeconds = 0;
    {
        auto c = site.Db().Acquire();
        // The stack gives the database 80 % of the free memory, at least 480 MiB; the test
        // servers start with 32 MiB.
        c->Exec("SET GLOBAL innodb_buffer_pool_size = 512 * 1048576");
        for (int t = 1; t < kTeachers; ++t)
            c->Exec("INSERT INTO users (name, password_hash) VALUES (?, 'x')",
                    {"teacher" + std::to_string(t)});
        // Titles of 6 to 14 words, Chinese mostly without spaces, English with them.
        for (int done = 0; done < kQuestions;) {
            // Sends 5,000 rows as one JSON parameter, which makes 20 statements instead of
            // 100,000. The inner loop advances done, so the outer one has no step of its own.
            nlohmann::json rows = nlohmann::json::array();
            for (int i = 0; i < 5000 && done < kQuestions; ++i, ++done) {
                std::string title;
                for (int n = 6 + static_cast<int>(rng() % 9); n > 0; --n) {
                    const std::string& w = vocabulary.Word(rng);
                    // A first byte below 0x80 means an ASCII word; the Chinese words begin with a
                    // UTF-8 lead byte above it.
                    const bool latin = static_cast<unsigned char>(w[0]) < 0x80;
                    if (latin && !title.empty())
                        title += ' ';
                    title += w;
                    if (rng() % 6 == 0)
                        title += "，";
                }
                // The order of the three values is what the paths $[0], $[1] and $[2] in the
                // statement below rely on. About three in four questions get the first type.
                rows.push_back({1 + static_cast<int>(rng() % kTeachers), title,
                                rng() % 4 ? "单选题" : "判断题"});
            }
            c->Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
                    " analysis) SELECT j.u, j.t, SHA2(j.t, 256), j.k,"
                    " '[\"A. one\",\"B. two\",\"C. three\",\"D. four\"]', 'B', 'Because.'"
                    " FROM JSON_TABLE(?, '$[*]' COLUMNS (u BIGINT PATH '$[0]',"
                    " t TEXT CHARACTER SET utf8mb4 PATH '$[1]',"
                    " k VARCHAR(16) CHARACTER SET utf8mb4 PATH '$[2]')) j",
                    {rows.dump()});
        }
        // One media row per question, with a path made from its id; no media file is written here.
        c->Exec("INSERT INTO question_media (question_id, position, stored_path, mime, size, name)"
                " SELECT id, 0, CONCAT('media/', id, '.mp3'), 'audio/mpeg', 40000,"
                " CONCAT('listening ', id, '.mp3') FROM questions");
        const auto started = Clock::now();
        // The index is written in one transaction, and the measured time includes its commit.
        c->Begin();
        site::IndexQuestions(*c, "");
        c->Commit();
        indexSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        // seq_1_to_N is a table of MariaDB's Sequence engine. Classes run from 1 to 20: seq 19
        // falls in class 20, seq 20 in class 1.
        c->Exec("INSERT INTO examinees (login, name, class_name) SELECT CONCAT('s', seq),"
                " CONCAT('学生', seq), CONCAT('高一(', seq % 20 + 1, ')班') FROM seq_1_to_" +
                std::to_string(kExaminees));
        // Refreshes the optimizer's statistics after the bulk load, so that query plans do not
        // rest on those of nearly empty tables.
        c->Exec("ANALYZE TABLE questions, question_terms, examinees");
    }
    DashClient admin(site);
    if (admin.FirstUse("admin", "Bench-pass-1", "Bench-pass-1") != 303) {
        std::fprintf(stderr, "cannot log in\n");
        return 1;
    }
    // All ten clients send this one cookie and so share a single login.
    httplib::Headers headers{
        {"Cookie", std::string(site::kDashCookie) + "=" + admin.cookies[site::kDashCookie]}};
    auto sample = admin.Get("dashboard.questions", "&page=2&size=20");
    if (!sample || sample->status != 200) {
        std::fprintf(stderr, "no question list\n");
        return 1;
    }
    const size_t bytes = sample->body.size();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the first request for it.
    std::ofstream(site.Www() + "/list.json") << std::string(bytes, 'x');

    const std::string base = "/index.php?option=com_exams&task=dashboard.";
    Result forwarded = Hammer(site.Port(), {}, bytes, seconds,
                              [](std::mt19937&) { return std::string("/list.json"); });
    Result direct = Hammer(site.ApachePort(), {}, bytes, seconds,
                           [](std::mt19937&) { return std::string("/list.json"); });
    // Someone leafing through: one of the first 50 pages.
    Result list = Hammer(site.Port(), headers, bytes, seconds, [&](std::mt19937& r) {
        return base + "questions&size=20&page=" + std::to_string(r() % 50 + 1);
    });
    // The next page from anywhere in the bank.
    Result next = Hammer(site.Port(), headers, bytes, seconds, [&](std::mt19937& r) {
        // Gives 21 to 100,000, so that even the lowest value leaves room for 20 ids below it; a
        // much shorter page would fail the size check.
        return base + "questions&size=20&before=" +
               std::to_string(kPageSize + 1 + r() % (kQuestions - kPageSize));
    });
    // Searches for one word, or two, as teachers type them.
    std::mutex vocabularyMutex;
    // The clients share the vocabulary but bring their own generator. One query in three has two
    // words, joined by a blank that Encode makes fit for the address.
    auto query = [&](std::mt19937& r) {
        std::lock_guard lock(vocabularyMutex);
        std::string q = vocabulary.Word(r);
        if (r() % 3 == 0)
            q += " " + vocabulary.Word(r);
        return q;
    };
    // Expected size 0, because the number of hits, and with it the size of the answer, varies with
    // the word.
    Result search = Hammer(site.Port(), headers, 0, seconds, [&](std::mt19937& r) {
        return base + "questions&size=20&q=" + Encode(query(r));
    });
    Result bank = Hammer(site.Port(), headers, 0, seconds, [&](std::mt19937& r) {
        return base + "bank&size=20&kind=single&q=" + Encode(query(r));
    });
    Result examinees = Hammer(site.Port(), headers, 0, seconds, [&](std::mt19937& r) {
        return base + "examinees&size=50&page=" + std::to_string(r() % 20 + 1);
    });
    Result examineeSearch = Hammer(site.Port(), headers, 0, seconds, [&](std::mt19937& r) {
        // Half the searches use a login from s0 to s1999, half a name with a number from 0 to 499.
        return base + "examinees&size=50&q=" +
               Encode(r() % 2 ? "s" + std::to_string(r() % 2000)
                              : "学生" + std::to_string(r() % 500));
    });

    std::printf("%d questions, %d examinees, %d clients with keep-alive, %d s per run,"
                " page of %d questions = %zu bytes; index of all titles built in %.1f s\n",
                kQuestions, kExaminees, kClients, seconds, kPageSize, bytes, indexSeconds);
    Print("static file, list page's size, forwarded", forwarded);
    Print("static file, Apache directly", direct);
    Print("question list, one of the first 50 pages", list);
    Print("question list, next page from any id", next);
    Print("question search, one or two words", search);
    Print("bank picker search, one kind", bank);
    Print("examinee list, one of the first 20 pages", examinees);
    Print("examinee search", examineeSearch);
    if (!firstFailure.empty())
        std::printf("  first failure: %s\n", firstFailure.c_str());
    // Relates a rate to the forwarded static file of the same run, which takes out much of the
    // machine's own speed: 600 /s against 3,000 /s gives 0.2. A rate of zero below the line gives
    // 0 instead of a division by zero.
    auto ratio = [&](const Result& r) {
        return forwarded.perSecond > 0 ? r.perSecond / forwarded.perSecond : 0;
    };
    std::printf("  ratio list page / forwarded static:   %7.3f\n", ratio(list));
    std::printf("  ratio search / forwarded static:      %7.3f\n", ratio(search));
    std::printf("  ratio forwarded / direct Apache:      %7.3f\n",
                direct.perSecond > 0 ? forwarded.perSecond / direct.perSecond : 0);
    std::printf("  goal: list page >= 500 /s: %s\n", list.perSecond >= 500 ? "met" : "NOT met");
    std::printf("  goal: search >= 200 /s:    %s\n", search.perSecond >= 200 ? "met" : "NOT met");
    // A single failed request in any run makes the exit code 1; a missed goal is only printed.
    const bool failed = list.failures || next.failures || forwarded.failures || direct.failures ||
                        search.failures || bank.failures || examinees.failures ||
                        examineeSearch.failures;
    return failed ? 1 : 0;
}
