// A template of 10,000 questions without media taken in through the site's client tasks
// (parserfile, checkHaveDuplicate and import in pages of 300, as the uploader sends them),
// against the mariadb client loading the same rows from a SQL file into a table of the same
// shape in the same server. Goal: the site at most 1.5 times the client's time. Besides the
// wall times it prints the processor time each side costs, its own and the database server's:
// on a busy machine that one shows what the work costs when the wall time no longer does.
//
//   SiteImport_bench [questions, default 10000] [quick]
//
// "quick" leaves out the client's load of one row a statement, which waits for a commit per
// row (a minute on a busy machine) and is there only to show the other end of the scale.
#include "site/core/AdminCommands.h"
#include "site/core/Database.h"
#include "site/core/ExamSite.h"
#include "tests/support/SiteServers.h"
#include "tests/support/TestSupport.h"

#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;
// Both the `limit` of each page asked of the site and the rows per INSERT in the batched SQL file,
// so the two sides work in portions of the same size.
constexpr int kPage = 300;

// The number makes each title different, which the run relies on: main stops with an error if the
// site reports duplicates.
std::string Title(int i) {
    return "Question " + std::to_string(i) +
           ": listen to the recording and choose the picture that matches what the speaker "
           "describes.";
}

// Writes the workbook to `path` and returns the file's bytes, which main passes on as the uploaded
// file.
std::string MakeTemplate(const std::string& path, int rows) {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    const char* heads[] = {"题目", "题型", "选项", "答案", "解析", "媒体文件"};
    for (int i = 0; i < 6; ++i)
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(i), heads[i], nullptr);
    // Only the first five columns are filled; the media column stays empty, as these questions
    // have none.
    for (int r = 0; r < rows; ++r) {
        // Row 0 holds the headings, so question 0 goes to row 1.
        auto row = static_cast<lxw_row_t>(r + 1);
        worksheet_write_string(ws, row, 0, Title(r).c_str(), nullptr);
        worksheet_write_string(ws, row, 1, "单选题", nullptr);
        worksheet_write_string(ws, row, 2, "A\nB\nC\nD", nullptr);
        worksheet_write_string(ws, row, 3, "B", nullptr);
        worksheet_write_string(ws, row, 4, "The speaker describes picture B.", nullptr);
    }
    // Closing is what writes the file and frees the workbook, so it has to come before the file is
    // read back.
    if (workbook_close(wb) != LXW_NO_ERROR)
        throw std::runtime_error("cannot write the template");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drives the site the way the uploader does, keeping the session cookie and field.
class Uploader {
public:
    // Both arguments are kept as references, so the site and the config must outlive the uploader.
    Uploader(site::ExamSite& site, const site::SiteConfig& config) : site_(site), config_(config) {}

    // Hands one POST straight to the site's Handle, with no network in between, and returns the
    // parsed answer. It throws when the site gives no answer or a status other than "ok", so
    // callers can read the result without checking it.
    json Call(const std::string& task, Fields fields,
              std::vector<site::WebRequest::File> files = {}) {
        site::WebRequest r;
        r.method = "POST";
        r.path = "/index.php";
        r.query = {{"option", "com_exams"}, {"task", task}, {"format", "raw"}};
        // The session token is the name of the form field, and its value is just "1". It is empty
        // until Login has run, so the login request itself goes without it.
        if (!field_.empty())
            fields.emplace_back(field_, "1");
        r.fields = std::move(fields);
        r.files = std::move(files);
        r.cookies = cookies_;
        r.remoteAddr = "127.0.0.1";
        auto a = site_.Handle(r);
        if (!a)
            throw std::runtime_error("the site did not take " + task);
        for (const auto& [name, value] : a->headers)
            if (name == "Set-Cookie") {
                // From "sid=abc; Path=/" this keeps "sid=abc", split into name and value. The
                // assignment replaces the whole list, so only the cookie set last is sent with the
                // next call.
                std::string pair = value.substr(0, value.find(';'));
                size_t eq = pair.find('=');
                cookies_ = {{pair.substr(0, eq), pair.substr(eq + 1)}};
            }
        // With exceptions turned off, a body that is not JSON gives a discarded value, which is
        // not an object, so it ends in the same error as a refused request, with the body in the
        // message.
        json j = json::parse(a->body, nullptr, false);
        if (!j.is_object() || j.value("status", "") != "ok")
            throw std::runtime_error(task + " failed: " + a->body);
        return j;
    }
    void Login(const std::string& name, const std::string& password) {
        json j = Call("clientapi.login", {{"username", name},
                                          {"password", password},
                                          {"token", config_.clientToken},
                                          {"action", "upload-audio-video-questions"},
                                          {"ver", "2.0"}});
        // Call has already stored the session cookie by now; together with this field it makes up
        // the session for the later calls.
        field_ = j["sessiontoken"];
    }

private:
    site::ExamSite& site_;
    const site::SiteConfig& config_;
    Fields cookies_;
    std::string field_;
};

// Turns a column value into an SQL literal: no value becomes a bare NULL, and it's becomes
// 'it\'s'. The backslash forms need a server mode that accepts backslash escapes. Working byte by
// byte leaves UTF-8 text whole, since its multi-byte characters hold no byte below 0x80.
std::string Quote(const std::optional<std::string>& v) {
    if (!v)
        return "NULL";
    std::string s = "'";
    for (char ch : *v)
        switch (ch) {
        case '\'':
            s += "\\'";
            break;
        case '\\':
            s += "\\\\";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\0':
            s += "\\0";
            break;
        case '\x1a':
            s += "\\Z";
            break;
        default:
            s += ch;
        }
    return s + "'";
}

// The rows as INSERT statements of `perStatement` rows each.
void WriteSql(const std::string& path, const std::vector<site::DbRow>& rows, int perStatement) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Starts a new statement and, except before the first, ends the previous one. With 10,000
        // rows and 300 a statement this gives 34 statements, the last with 100 rows.
        if (i % static_cast<size_t>(perStatement) == 0)
            out << (i ? ";\n" : "")
                << "INSERT INTO plain_questions (user_id, title, title_hash, type, options,"
                   " answer, analysis) VALUES ";
        else
            out << ",";
        out << "(";
        // The values go out in the order they were read, so the query that fetched the rows must
        // name its columns in the order of the INSERT above.
        for (size_t c = 0; c < rows[i].size(); ++c)
            out << (c ? "," : "") << Quote(rows[i][c]);
        out << ")";
    }
    out << ";\n";
}

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Processor time of this program (the site runs in it), all threads, user and system.
double OwnCpu() {
    // RUSAGE_SELF leaves out child processes, so the mariadb client's time does not get in here;
    // RunClient takes that from wait4.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// Processor time of the database server so far, from its /proc entry.
class ServerCpu {
public:
    // Asks the server for the path of its pid file and reads the number from it. This works only
    // with a server on the same machine whose pid file this user can read.
    explicit ServerCpu(site::Database& db) {
        auto c = db.Acquire();
        auto row = c->QueryOne("SELECT @@pid_file", {});
        std::ifstream(row && (*row)[0] ? *(*row)[0] : "") >> pid_;
    }
    // The value is a running total since the server started and covers all its work, so callers
    // take the difference of two readings.
    double operator()() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        // The command name is the second field and may itself contain blanks or parentheses, so
        // the split starts after the last ')'. Two characters further begins field 3.
        std::getline(in, line);
        // The fields after the command's closing parenthesis; utime and stime are 14 and 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        // Counting starts at 3 because the first two fields were cut off; the loop ends once field
        // 15 has been added.
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14)
                ticks += std::stod(field);
        // Ticks to seconds: 250 ticks at 100 per second are 2.5 s, so at that rate differences
        // under 10 ms do not show.
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    long pid_ = 0;
};

// RunClient fills in `cpu` for the client alone; `load` in main then adds what the database server
// used in the meantime.
struct ClientRun {
    double seconds = 0, cpu = 0; // wall time; the client's processor time
};

// mariadb --protocol=tcp ... < sqlFile.
ClientRun RunClient(const site::SiteConfig& config, const std::string& sqlFile,
                    const std::string& logFile) {
    // --no-defaults has to come first to be accepted, and keeps option files on the machine from
    // changing the run. The character set matters because the rows hold Chinese text in UTF-8.
    std::vector<std::string> args = {"mariadb",
                                     "--no-defaults",
                                     "--protocol=tcp",
                                     "-h" + config.dbHost,
                                     "-P" + std::to_string(config.dbPort),
                                     "-u" + config.dbUser,
                                     "--default-character-set=utf8mb4",
                                     config.dbName};
    // The pointers lead into the strings of `args`, which must not change from here on. The array
    // is built before the fork, so the child has nothing to allocate.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork, so the client's start and its connecting count as part of its wall
    // time.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = ::open(sqlFile.c_str(), O_RDONLY);
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit leaves without running the parent's exit handlers or flushing its copied output
        // buffers. This code and the 127 below both reach the parent as a failed client.
        if (in < 0 || log < 0)
            _exit(126);
        dup2(in, 0);
        // Output and errors share one open file and thus one position, so neither overwrites the
        // other.
        dup2(log, 1);
        dup2(log, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 returns the usage of this one child, which a difference of RUSAGE_CHILDREN readings
    // would only give indirectly.
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw std::runtime_error("the mariadb client failed, see " + logFile);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            Seconds(ru.ru_utime) + Seconds(ru.ru_stime)};
}

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const int questions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const bool quick = argc > 2 && std::string(argv[2]) == "quick";
    testsupport::TempDir dir;
    auto& servers = testsupport::SiteServers::Get();
    site::SiteConfig config;
    config.programDir = dir.path();
    config.userDataDir = dir / "userdata";
    std::filesystem::create_directories(config.userDataDir);
    config.dbPort = servers.DbPort();
    config.redisPort = servers.RedisPort();
    config.redisPassword = servers.RedisPassword();
    config.dbName = servers.NewDatabaseName();
    site::ExamSite examSite(config);
    // The tables have to exist before the teacher is created and logs in.
    examSite.Migrate();
    {
        std::istringstream in("Bench-pass-1\n");
        std::ostringstream out, err;
        if (site::RunAdminCommand(config, {"user", "set", "teacher"}, in, out, err) != 0) {
            std::fprintf(stderr, "cannot create the teacher: %s\n", err.str().c_str());
            return 1;
        }
    }
    const std::string xlsx = MakeTemplate(dir / "questions.xlsx", questions);
    Uploader up(examSite, config);
    // Logging in comes before the first clock reading, so it is not part of the site's time.
    up.Login("teacher", "Bench-pass-1");

    // A connection to the same database apart from the site's calls, for the server's pid, the
    // stored rows and the comparison table.
    site::Database db(site::DbOptions{config.dbHost, config.dbPort, config.dbUser,
                                      config.dbPassword, config.dbName});
    const ServerCpu serverCpu(db);

    // The site: parse, every duplicate-check page, every import page.
    const double own0 = OwnCpu(), server0 = serverCpu();
    auto t0 = std::chrono::steady_clock::now();
    json parsed = up.Call("importquestion.parserfile", {}, {{"questions", "questions.xlsx", xlsx}});
    const double parseSeconds = Since(t0);
    const double own1 = OwnCpu(), server1 = serverCpu();
    // The later pages name the uploaded template by this token instead of sending it again.
    const std::string token = parsed["token"];
    const int count = parsed["count"];
    auto t1 = std::chrono::steady_clock::now();
    // The loop has no page count of its own: it goes on until the site answers "finished", and
    // reads the list of duplicates from that last answer.
    for (int start = 0;; start += kPage) {
        json j = up.Call(
            "importquestion.checkHaveDuplicate",
            {{"start", std::to_string(start)}, {"limit", std::to_string(kPage)}, {"token", token}});
        if (j["action"] == "finished") {
            if (!j["duplicates"].empty())
                throw std::runtime_error("unexpected duplicates: " + j["duplicates"].dump());
            break;
        }
    }
    const double dupSeconds = Since(t1);
    const double own2 = OwnCpu(), server2 = serverCpu();
    auto t2 = std::chrono::steady_clock::now();
    int64_t imported = 0;
    for (int start = 0;; start += kPage) {
        json j = up.Call("importquestion.import", {{"start", std::to_string(start)},
                                                   {"limit", std::to_string(kPage)},
                                                   {"eid", "0"},
                                                   {"token", token}});
        // Each answer counts its own page, so the sum is what must equal the number of questions
        // at the end.
        imported += j["count"].get<int64_t>();
        if (j["action"] == "finished")
            break;
    }
    const double importSeconds = Since(t2);
    // Measured from the very start, so it also holds the short processor readings between the
    // phases and is slightly more than the three parts added up.
    const double siteSeconds = Since(t0);
    const double own3 = OwnCpu(), server3 = serverCpu();

    // The same rows, as the site stored them, loaded by the client into a table of that shape.
    std::vector<site::DbRow> rows;
    {
        auto c = db.Acquire();
        // Ordering by id makes the client insert the rows in the order of the ids the site's
        // import gave them.
        rows = c->Query("SELECT user_id, title, title_hash, type, options, answer, analysis"
                        " FROM questions ORDER BY id");
    }
    const std::string perRow = dir / "rows.sql", batched = dir / "batched.sql";
    if (!quick)
        WriteSql(perRow, rows, 1);
    WriteSql(batched, rows, kPage);
    // Loads one SQL file into a fresh table and returns the wall time and the processor time of
    // client and server together. LIKE copies the indexes as well as the columns, so the client's
    // rows also pay for index upkeep.
    auto load = [&](const std::string& file) {
        {
            auto c = db.Acquire();
            c->Exec("DROP TABLE IF EXISTS plain_questions");
            c->Exec("CREATE TABLE plain_questions LIKE questions");
        }
        // Read after the table has been made, so that dropping and creating it are not charged to
        // the client.
        const double before = serverCpu();
        ClientRun run = RunClient(config, file, dir / "mariadb.log");
        run.cpu += serverCpu() - before;
        auto c = db.Acquire();
        auto n = c->Query("SELECT COUNT(*) FROM plain_questions");
        // A load that lost rows would look faster than it is, so a differing count stops the
        // program.
        if (n.empty() ||
            std::atoll(n[0][0].value_or("0").c_str()) != static_cast<long long>(rows.size()))
            throw std::runtime_error("the client loaded a different number of rows");
        return run;
    };
    // With "quick" the second run stays all zeros; it is used only in the lines printed when quick
    // is off.
    const ClientRun batchedRun = load(batched), perRowRun = quick ? ClientRun{} : load(perRow);
    const double batchedSeconds = batchedRun.seconds, perRowSeconds = perRowRun.seconds;

    std::printf("%d questions without media in a %.1f KiB template, pages of %d\n", questions,
                static_cast<double>(xlsx.size()) / 1024, kPage);
    std::printf(
        "                                     wall     processor: site's program + server\n");
    std::printf(
        "  site: parserfile                 %8.3f s   %6.3f + %6.3f s   (%d questions read)\n",
        parseSeconds, own1 - own0, server1 - server0, count);
    std::printf("  site: checkHaveDuplicate pages   %8.3f s   %6.3f + %6.3f s\n", dupSeconds,
                own2 - own1, server2 - server1);
    std::printf("  site: import pages               %8.3f s   %6.3f + %6.3f s   (%lld imported)\n",
                importSeconds, own3 - own2, server3 - server2, static_cast<long long>(imported));
    const double siteCpu = own3 - own0 + server3 - server0;
    std::printf("  site: total                      %8.3f s   %6.3f s\n", siteSeconds, siteCpu);
    std::printf("  mariadb client, INSERTs of %d   %8.3f s   %6.3f s (client and server)\n", kPage,
                batchedSeconds, batchedRun.cpu);
    if (!quick)
        std::printf("  mariadb client, INSERT per row   %8.3f s   %6.3f s\n", perRowSeconds,
                    perRowRun.cpu);
    // The goal is judged by wall time; the processor ratio is printed beside it for information.
    const double ratio = siteSeconds / batchedSeconds;
    std::printf("  ratio site / client (%d a row)  %8.2f   processor %.2f   goal <= 1.5: %s\n",
                kPage, ratio, siteCpu / batchedRun.cpu, ratio <= 1.5 ? "met" : "NOT met");
    if (!quick)
        std::printf("  ratio site / client (1 a row)    %8.2f\n", siteSeconds / perRowSeconds);
    // The exit status tells whether all questions were read and imported; a missed time goal shows
    // only in the printed text.
    return count == questions && imported == questions ? 0 : 1;
}
