// The exam site's data over its life on the real stack, started by root with "tessarhost -start"
// from a private temporary folder: an import abandoned at the quota and ended by the sweep, a
// backend killed during a transfer and after a photo confirmation's commit, a backup taken
// while teachers work, and the cache or the database stopped under the uploader.
#include "tests/stack/SiteStack.h"

#include "common/Listeners.h"
#include "panel/core/BackupArchive.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace stacksite;
using nlohmann::json;
using testsupport::WaitFor;

constexpr const char* kClientToken = "q4wz7rtv0npl5yhe2cgm9ubx3kfo6d"; // the stack's setting

// Root's temporary folder as Debian's libpam-tmpdir sets it: /tmp/user/0, mode 0700, which
// the servers' own accounts cannot enter. Made when missing; when it is there in another form,
// a folder of the test of the same kind stands in.
std::string PrivateTemp(const testsupport::TempDir& dir) {
    const uid_t uid = ::geteuid();
    std::string path = "/tmp/user/" + std::to_string(uid);
    ::mkdir("/tmp/user", 0711);
    ::mkdir(path.c_str(), 0700);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 07777) == 0700)
        return path;
    path = dir / ("user-" + std::to_string(uid));
    ::mkdir(path.c_str(), 0700);
    return path;
}

// /proc/<pid>/environ as name -> value.
std::map<std::string, std::string> EnvironmentOf(int pid) {
    std::map<std::string, std::string> env;
    std::string raw = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t pos = 0; pos < raw.size();) {
        size_t end = raw.find('\0', pos);
        std::string entry = raw.substr(pos, end - pos);
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        pos = end == std::string::npos ? raw.size() : end + 1;
    }
    return env;
}

// The client tasks over HTTP as the uploader calls them: a login, then the session's cookie
// and field with every call.
class ClientTasks {
public:
    ClientTasks() : web_("127.0.0.1", 5858) { Limits(web_); }

    json Login(const std::string& user, const std::string& password) {
        json j = Call("clientapi.login", {{"username", user},
                                          {"password", password},
                                          {"token", kClientToken},
                                          {"action", "upload-audio-video-questions"},
                                          {"ver", "2.0"}});
        field_ = j.value("sessiontoken", "");
        return j;
    }
    json Call(const std::string& task, httplib::Params fields) {
        if (!field_.empty())
            fields.emplace(field_, "1");
        return Answer(web_.Post(Path(task), Headers(), fields));
    }
    json Parse(const std::string& xlsxPath) {
        httplib::MultipartFormDataItems items = {
            {field_, "1", "", ""},
            {"questions", testsupport::ReadFile(xlsxPath), "questions.xlsx",
             "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}};
        return Answer(web_.Post(Path("importquestion.parserfile"), Headers(), items));
    }

private:
    static std::string Path(const std::string& task) {
        return "/index.php?option=com_exams&task=" + task + "&format=raw";
    }
    httplib::Headers Headers() const {
        httplib::Headers h;
        if (!cookies_.empty())
            h.emplace("Cookie", cookies_);
        return h;
    }
    json Answer(const httplib::Result& r) {
        EXPECT_TRUE(r) << httplib::to_string(r.error());
        if (!r)
            return json::object();
        for (const auto& [key, value] : r->headers)
            if (key == "Set-Cookie")
                cookies_ += (cookies_.empty() ? "" : "; ") + value.substr(0, value.find(';'));
        json j = json::parse(r->body, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r->status << " " << r->body.substr(0, 300);
        return j.is_object() ? j : json::object();
    }

    httplib::Client web_;
    std::string cookies_, field_;
};

// A connection to the file service that has sent its token, its size and `sent` bytes of
// content, and then says nothing more: a transfer under way.
class OpenTransfer {
public:
    OpenTransfer(const std::string& token, int64_t size, size_t sent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(15858);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return;
        unsigned char le[8];
        for (int i = 0; i < 8; ++i)
            le[i] = static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i));
        char verdicts[3] = {};
        const std::string content(sent, 'm');
        accepted_ = Send(token.data(), token.size()) && Receive(verdicts, 1) && verdicts[0] == 1 &&
                    Send(le, sizeof le) && Receive(verdicts + 1, 2) && verdicts[1] == 1 &&
                    verdicts[2] == 1 && Send(content.data(), content.size());
    }
    ~OpenTransfer() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenTransfer(const OpenTransfer&) = delete;
    OpenTransfer& operator=(const OpenTransfer&) = delete;
    bool Accepted() const { return accepted_; }

private:
    bool Send(const void* data, size_t n) {
        return ::send(fd_, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    bool Receive(char* out, size_t n) {
        return ::recv(fd_, out, n, MSG_WAITALL) == static_cast<ssize_t>(n);
    }
    int fd_ = -1;
    bool accepted_ = false;
};

class SiteLife : public SiteStack {
protected:
    void SetUp() override {
        SiteStack::SetUp();
        if (IsSkipped())
            return;
        privateTemp = PrivateTemp(dir);
    }

    // "tessarhost -start" as root starts it from a login shell: its private TMPDIR, its HOME
    // and a variable of the desktop session in the environment.
    th::ProcessResult StartCommand() {
        return Panel({"-start"}, {{"TMPDIR", privateTemp},
                                  {"HOME", dir / "home"},
                                  {"SSH_AUTH_SOCK", dir / "agent.sock"}});
    }
    void StartStack(const std::vector<std::string>& teacherOptions = {}) {
        ASSERT_NO_FATAL_FAILURE(Stage());
        auto start = StartCommand();
        ASSERT_EQ(start.exitCode, 0) << start.output << start.error;
        ASSERT_NO_FATAL_FAILURE(MakeAccounts(teacherOptions));
    }
    // Examinees s001 ... s00n.
    void Examinees(int n) {
        std::ofstream csv(dir / "examinees.csv");
        csv << "登录名,姓名,班级\n";
        for (int i = 1; i <= n; ++i)
            csv << Login(i) << ",考生" << i << ",一班\n";
        csv.close();
        auto r = Admin({"examinees", "import", dir / "examinees.csv"});
        ASSERT_EQ(r.exitCode, 0) << r.output << r.error;
        examinees = n;
    }
    static std::string Login(int i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%03d", i);
        return name;
    }
    // A folder of photos for them, drawn with one of ffmpeg's patterns.
    std::string Photos(const std::string& name, const std::string& pattern) {
        const std::string folder = dir / name;
        fs::create_directories(folder);
        for (int i = 1; i <= examinees; ++i)
            Picture(folder + "/" + Login(i) + ".png", pattern);
        return folder;
    }
    // Examinee login -> photo path.
    std::map<std::string, std::string> PhotoPaths() {
        std::map<std::string, std::string> out;
        for (const auto& row : StoredPhotos())
            out[row[0]] = row[1];
        return out;
    }

    // Every file under userdata, by its path there (without reading a large one).
    std::vector<std::string> Files() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(userdata))
            if (e.is_regular_file())
                out.push_back(e.path().lexically_relative(userdata).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Files under the site's folders that no row names.
    std::vector<std::string> Unreferenced() {
        auto r = Sql("SELECT stored_path FROM question_media UNION SELECT stored_path FROM"
                     " import_files WHERE stored_path IS NOT NULL UNION SELECT photo_path FROM"
                     " examinees WHERE photo_path IS NOT NULL UNION SELECT stored_path FROM"
                     " photo_uploads;\n");
        EXPECT_EQ(r.exitCode, 0) << r.error;
        std::set<std::string> named;
        for (const auto& row : Rows(r.output))
            named.insert(row[0]);
        std::vector<std::string> out;
        for (const auto& rel : Files())
            if ((rel.rfind("media/", 0) == 0 || rel.rfind("photos/", 0) == 0) && !named.count(rel))
                out.push_back(rel);
        return out;
    }
    // What the site names and is not there, or not of the size recorded: every question's
    // media and every examinee's photo.
    std::vector<std::string> Missing() {
        auto r = Sql("SELECT stored_path, size FROM question_media UNION ALL SELECT photo_path,"
                     " photo_size FROM examinees WHERE photo_path IS NOT NULL;\n");
        EXPECT_EQ(r.exitCode, 0) << r.error;
        std::vector<std::string> out;
        for (const auto& row : Rows(r.output)) {
            std::error_code ec;
            auto size = fs::file_size(userdata + row[0], ec);
            if (ec || std::to_string(size) != row[1])
                out.push_back(row[0]);
        }
        return out;
    }
    std::vector<std::string> PartFiles() {
        std::vector<std::string> out;
        for (const auto& rel : Files())
            if (fs::path(rel).filename().string().rfind(".upload-", 0) == 0)
                out.push_back(rel);
        return out;
    }
    int64_t Number(const std::string& sql) {
        std::string v = SqlValue(sql);
        return v.empty() || v == "NULL" ? -1 : std::stoll(v);
    }
    int64_t Used() { return Number("SELECT space_used FROM users WHERE name = 'teacher1';\n"); }

    // The administrator's list of unfinished imports on the dashboard.
    json DashboardImports() {
        httplib::Client web("127.0.0.1", 5858);
        Limits(web);
        const std::string cookie = DashboardLogin(web);
        auto r =
            web.Get("/index.php?option=com_exams&task=dashboard.imports", {{"Cookie", cookie}});
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
        json j = r ? json::parse(r->body, nullptr, false) : json();
        return j.is_object() && j.contains("imports") ? j["imports"] : json::array();
    }

    std::string privateTemp;
    int examinees = 0;
};

TEST_F(SiteLife, AnImportAbandonedAtTheQuotaEndsWithItsLifetimeAndARunAfterItWorks) {
    // Two small media and a large one; the quota takes the small ones and not the large one,
    // and what it leaves is less than one of the small ones.
    const std::string media = dir / "media";
    Mp3(media + "/a.mp3", 10, 440);
    Mp3(media + "/b.mp3", 10, 550);
    Mp3(media + "/c.mp3", 16, 660);
    const int64_t small =
        static_cast<int64_t>(fs::file_size(media + "/a.mp3") + fs::file_size(media + "/b.mp3"));
    const int64_t quota = small + static_cast<int64_t>(fs::file_size(media + "/c.mp3")) / 2;
    WriteTemplate(dir / "all.xlsx", {{"听 A", "单选", "A. 一\nB. 二", "A", "a.mp3"},
                                     {"听 B", "单选", "A. 一\nB. 二", "B", "b.mp3"},
                                     {"听 C", "单选", "A. 一\nB. 二", "A", "c.mp3"}});
    WriteTemplate(dir / "two.xlsx", {{"听 A", "单选", "A. 一\nB. 二", "A", "a.mp3"},
                                     {"听 B", "单选", "A. 一\nB. 二", "B", "b.mp3"}});
    ASSERT_NO_FATAL_FAILURE(StartStack({"--quota", std::to_string(quota)}));

    // The run stops at the quota: the two small files stay charged, no question arrived.
    auto stopped = Uploader({"import", "--template", dir / "all.xlsx", "--media", media});
    EXPECT_NE(stopped.exitCode, 0);
    EXPECT_NE((stopped.output + stopped.error).find("存储空间不足"), std::string::npos)
        << stopped.output << stopped.error;
    EXPECT_EQ(Used(), small);
    EXPECT_EQ(Number("SELECT COUNT(*) FROM questions;\n"), 0);
    auto files =
        Rows(Sql("SELECT stored_path FROM import_files WHERE stored_path IS NOT NULL;\n").output);
    ASSERT_EQ(files.size(), 2u);
    // The administrator sees it among the unfinished imports, with its size.
    json listed = DashboardImports();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["teacher"], "teacher1");
    EXPECT_EQ(listed[0]["bytes"], small);
    EXPECT_EQ(listed[0]["files"], 2);

    // Within its lifetime the sweep keeps it, and the same questions again do not fit.
    auto early = Admin({"sweep"});
    ASSERT_EQ(early.exitCode, 0) << early.error;
    EXPECT_NE(early.output.find("0 imports"), std::string::npos) << early.output;
    EXPECT_EQ(Used(), small);
    auto refused = Uploader({"import", "--template", dir / "two.xlsx", "--media", media});
    EXPECT_NE(refused.exitCode, 0) << refused.output;

    // A day later (the clock moved by the rows' last activity): both runs end, their files go
    // and their bytes are given back.
    ASSERT_EQ(
        Sql("UPDATE imports SET last_activity = last_activity - INTERVAL 25 HOUR;\n").exitCode, 0);
    auto swept = Admin({"sweep"});
    ASSERT_EQ(swept.exitCode, 0) << swept.error;
    EXPECT_NE(swept.output.find("2 imports"), std::string::npos) << swept.output;
    EXPECT_EQ(Used(), 0);
    for (const char* table : {"imports", "import_items", "import_files", "removed_files"})
        EXPECT_EQ(Number(std::string("SELECT COUNT(*) FROM ") + table + ";\n"), 0) << table;
    for (const auto& f : files)
        EXPECT_FALSE(fs::exists(userdata + f[0])) << f[0];
    EXPECT_EQ(Unreferenced(), std::vector<std::string>{});
    EXPECT_EQ(DashboardImports().size(), 0u);

    // The run again, without the question that does not fit: it works from the start.
    auto rerun = Uploader({"import", "--template", dir / "two.xlsx", "--media", media});
    ASSERT_EQ(rerun.exitCode, 0) << rerun.output << rerun.error;
    EXPECT_EQ(StoredQuestions().size(), 2u);
    EXPECT_EQ(Used(), small);
    EXPECT_EQ(Missing(), std::vector<std::string>{});
}

TEST_F(SiteLife, AStartAfterABackendKilledDuringATransferDropsItsPartFileAndReservation) {
    constexpr int64_t kLarge = 256LL << 20;
    const std::string media = dir / "media";
    WriteTemplate(dir / "large.xlsx", {{"听长录音", "问答", "", "yes", "long.mp3"}});
    ASSERT_NO_FATAL_FAILURE(StartStack({"--quota", std::to_string(kLarge + (64LL << 20))}));

    ClientTasks tasks;
    ASSERT_EQ(tasks.Login("teacher1", kTeacherPassword)["status"], "ok");
    json parsed = tasks.Parse(dir / "large.xlsx");
    ASSERT_EQ(parsed["status"], "ok") << parsed.dump();
    const std::string imp = parsed.value("token", "");
    auto uploadToken = [&](int64_t size) {
        return tasks.Call("importquestion.getUploadToken",
                          {{"index", "0"}, {"s", std::to_string(size)}, {"token", imp}});
    };
    json granted = uploadToken(kLarge);
    ASSERT_EQ(granted["status"], "ok") << granted.dump();

    // A large file on its way: the service has made room for all of it and reserved its size.
    OpenTransfer transfer(granted["tokens"][0]["token"], kLarge, 1 << 20);
    ASSERT_TRUE(transfer.Accepted());
    const auto parts = PartFiles();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(fs::file_size(userdata + parts[0]), static_cast<uintmax_t>(kLarge));
    EXPECT_EQ(Number("SELECT COUNT(*) FROM upload_reservations;\n"), 1);

    // The backend is killed in the middle of it.
    auto holders = th::PortHolders(15858);
    ASSERT_FALSE(holders.empty());
    ASSERT_GT(holders[0].pid, 0);
    ASSERT_EQ(::kill(holders[0].pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([] { return ServiceState("vrabackend") == th::kServiceStopped; }, 60s));
    EXPECT_EQ(PartFiles(), parts) << "left behind by the killed backend";

    // A backup meanwhile leaves the broken transfer out.
    const std::string archive = dir / "site.tshbackup";
    auto backup = Panel({"-backup", archive});
    ASSERT_EQ(backup.exitCode, 0) << backup.output << backup.error;
    panel::ZipReader zip(archive);
    for (const auto& e : zip.Entries())
        EXPECT_EQ(e.name.find(".upload-"), std::string::npos) << e.name;

    // The next start: no part file, no reservation, and the whole quota can be had again.
    auto start = StartCommand();
    ASSERT_EQ(start.exitCode, 0) << start.output << start.error;
    EXPECT_TRUE(WaitFor(
        [&] {
            return PartFiles().empty() &&
                   Number("SELECT COUNT(*) FROM upload_reservations;\n") == 0;
        },
        60s))
        << "part files left: " << PartFiles().size();
    EXPECT_EQ(Used(), 0);
    json again = uploadToken(kLarge + (32LL << 20));
    EXPECT_EQ(again["status"], "ok") << again.dump();
}

TEST_F(SiteLife, APhotoConfirmationKilledAfterItsCommitLeavesNoUnreferencedPhotoAfterTheSweep) {
    ASSERT_NO_FATAL_FAILURE(StartStack());
    ASSERT_NO_FATAL_FAILURE(Examinees(3));
    auto first = Uploader({"photos", "--folder", Photos("first", "testsrc")});
    ASSERT_EQ(first.exitCode, 0) << first.output << first.error;
    const auto before = PhotoPaths();

    // The backend run by hand, told to die right after a photo confirmation's commit.
    ASSERT_TRUE(ServiceStop("vrabackend"));
    ASSERT_TRUE(WaitFor([] { return ServiceState("vrabackend") == th::kServiceStopped; }, 60s));
    th::ProcessSpec spec =
        Spec({folder + "bin/winsvs", "-config", folder + "conf/backend.json", "-webconfig",
              folder + "conf/web.json", "-proxyconfig", folder + "conf/proxy.json"},
             "", {{"WINSVS_CRASH_AT", "photo-confirmed"}});
    spec.logFile = dir / "winsvs-by-hand.log";
    spec.newSession = true;
    auto backend = th::ChildProcess::Start(spec);
    ASSERT_TRUE(WaitFor(
        [] { return !th::PortHolders(5858).empty() && !th::PortHolders(15858).empty(); }, 60s));

    auto killed = Uploader({"photos", "--folder", Photos("second", "testsrc2")});
    EXPECT_NE(killed.exitCode, 0) << killed.output;
    ASSERT_TRUE(backend->WaitFor(60000)) << testsupport::ReadFile(dir / "winsvs-by-hand.log");
    EXPECT_EQ(backend->Wait(), 128 + SIGKILL);

    // Committed: every examinee has the new photo; the replaced ones are still on the disk
    // and no row names them.
    const auto after = PhotoPaths();
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> replaced;
    for (const auto& [login, path] : before) {
        EXPECT_NE(after.at(login), path) << login;
        replaced.push_back(path);
    }
    std::sort(replaced.begin(), replaced.end());
    EXPECT_EQ(Unreferenced(), replaced);

    // The next sweep removes them and nothing else.
    auto swept = Admin({"sweep"});
    ASSERT_EQ(swept.exitCode, 0) << swept.error;
    EXPECT_NE(swept.output.find(std::to_string(replaced.size()) + " removed files"),
              std::string::npos)
        << swept.output;
    EXPECT_EQ(Unreferenced(), std::vector<std::string>{});
    EXPECT_EQ(Missing(), std::vector<std::string>{});

    // The service again; the teacher's next run works.
    auto start = StartCommand();
    ASSERT_EQ(start.exitCode, 0) << start.output << start.error;
    auto rerun = Uploader({"photos", "--folder", dir / "second"});
    EXPECT_EQ(rerun.exitCode, 0) << rerun.output << rerun.error;
}

TEST_F(SiteLife, ABackupTakenDuringConfirmationsAndAnImportRestoresAConsistentSite) {
    const std::string media = dir / "media";
    Mp3(media + "/one.mp3", 2, 440);
    Mp3(media + "/two.mp3", 2, 550);
    Mp3(media + "/three.mp3", 2, 660);
    WriteTemplate(dir / "before.xlsx", {{"第一题", "单选", "A. 甲\nB. 乙", "A", "one.mp3"},
                                        {"第二题", "问答", "", "乙", "two.mp3"}});
    WriteTemplate(dir / "during.xlsx", {{"第三题", "问答", "", "丙", "three.mp3"}});
    ASSERT_NO_FATAL_FAILURE(StartStack());
    ASSERT_NO_FATAL_FAILURE(Examinees(4));
    auto photos = Uploader({"photos", "--folder", Photos("first", "testsrc")});
    ASSERT_EQ(photos.exitCode, 0) << photos.output << photos.error;
    auto import = Uploader({"import", "--template", dir / "before.xlsx", "--media", media});
    ASSERT_EQ(import.exitCode, 0) << import.output << import.error;
    const auto questions = StoredQuestions();
    const auto examineeRows = StoredPhotos();
    ASSERT_EQ(questions.size(), 2u);

    // The dump tool of the staged folder stops after its dump until the test lets it go on:
    // the backup then holds its lock with the dump taken and the files not yet read.
    const std::string tool = folder + "bin/mysqldump";
    fs::rename(tool, tool + ".real");
    const std::string go = dir / "go", dumped = dir / "dumped";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    std::ofstream(tool) << "#!/bin/sh\n\"$0.real\" \"$@\" || exit $?\n: > '" << dumped
                        << "'\nexec timeout 120 cat '" << go << "' > /dev/null\n";
    fs::permissions(tool, fs::perms::owner_all);
    const std::string archive = dir / "busy.tshbackup";
    th::ProcessSpec spec = Spec({folder + "tessarhost", "-backup", archive});
    spec.logFile = dir / "backup.log";
    auto backup = th::ChildProcess::Start(spec);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dumped) || !backup->Running(); }, 120s));
    ASSERT_TRUE(fs::exists(dumped)) << testsupport::ReadFile(dir / "backup.log");

    // Meanwhile the teacher confirms new photos and imports a question; a sweep leaves every
    // file where it is.
    auto replaced = Uploader({"photos", "--folder", Photos("second", "testsrc2")});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.output << replaced.error;
    auto during = Uploader({"import", "--template", dir / "during.xlsx", "--media", media});
    EXPECT_EQ(during.exitCode, 0) << during.output << during.error;
    auto held = Admin({"sweep"});
    EXPECT_EQ(held.exitCode, 0) << held.error;
    EXPECT_NE(held.output.find("no file deleted: a backup or restore is running"),
              std::string::npos)
        << held.output;
    for (const auto& row : examineeRows)
        EXPECT_TRUE(fs::exists(userdata + row[1])) << row[1];

    int fd = -1;
    ASSERT_TRUE(WaitFor(
        [&] { return (fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s));
    ::close(fd);
    ASSERT_EQ(backup->Wait(), 0) << testsupport::ReadFile(dir / "backup.log");
    fs::rename(tool + ".real", tool); // the restore saves the current database with it

    // Once it is done, the replaced photos go from the running site.
    auto swept = Admin({"sweep"});
    EXPECT_NE(swept.output.find(std::to_string(examineeRows.size()) + " removed files"),
              std::string::npos)
        << swept.output;
    for (const auto& row : examineeRows)
        EXPECT_FALSE(fs::exists(userdata + row[1])) << row[1];

    // Restored, the site is the one the dump saw, with every file it names.
    auto restore = Panel({"-restore", archive});
    ASSERT_EQ(restore.exitCode, 0) << restore.output << restore.error;
    EXPECT_EQ(StoredQuestions(), questions);
    EXPECT_EQ(StoredPhotos(), examineeRows);
    EXPECT_EQ(Missing(), std::vector<std::string>{});
    for (const auto& row : examineeRows)
        EXPECT_TRUE(testsupport::ReadFile(userdata + row[1]) ==
                    testsupport::ReadFile(dir / ("first/" + row[0] + ".png")))
            << row[0];
}

TEST_F(SiteLife, AStoppedCacheOrDatabaseIsNamedToTheTeacherAndTheSiteRecovers) {
    const std::string media = dir / "media";
    Mp3(media + "/a.mp3", 1);
    WriteTemplate(dir / "one.xlsx", {{"听一听", "问答", "", "好", "a.mp3"}});
    ASSERT_NO_FATAL_FAILURE(StartStack());
    struct Case {
        const char* service;
        const char* sentence;
    };
    const Case cases[] = {{"tshredis", "The exam server's cache is not running"},
                          {"tshdata", "The exam server's database is not running"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        ASSERT_TRUE(ServiceStop(c.service));
        ASSERT_TRUE(WaitFor([&] { return ServiceState(c.service) == th::kServiceStopped; }, 120s));
        auto down = Uploader({"import", "--template", dir / "one.xlsx", "--media", media});
        EXPECT_NE(down.exitCode, 0);
        EXPECT_NE((down.output + down.error).find(c.sentence), std::string::npos)
            << down.output << down.error;
        // The administrator's login form answers with its page and the sentence on it.
        httplib::Client web("127.0.0.1", 5858);
        Limits(web);
        auto login = DashboardLoginAnswer(web);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, 503);
        EXPECT_EQ(login->get_header_value("Content-Type").rfind("text/html", 0), 0u);
        EXPECT_NE(login->body.find(site::HtmlEscape(c.sentence)), std::string::npos);

        ASSERT_TRUE(ServiceStart(c.service));
        ASSERT_TRUE(WaitFor([&] { return ServiceState(c.service) == th::kServiceRunning; }, 120s));
        auto back = Uploader({"import", "--template", dir / "one.xlsx", "--media", media});
        EXPECT_EQ(back.exitCode, 0) << back.output << back.error;
    }
    EXPECT_EQ(StoredQuestions().size(), 1u);
}

TEST_F(SiteLife, StartAsRootWithAPrivateTemporaryFolderBringsAllFourServicesUp) {
    ASSERT_NO_FATAL_FAILURE(Stage());
    ASSERT_FALSE(fs::exists(folder + "data/mysql")) << "the database is made by the first start";
    auto start = StartCommand();
    ASSERT_EQ(start.exitCode, 0) << start.output << start.error;
    EXPECT_TRUE(testsupport::AllServicesReport(th::kServiceRunning));
    EXPECT_EQ(Panel({"-status"}).exitCode, 0);

    // Nothing of the starting session reaches a server; each has a temporary folder of its
    // own in the program folder.
    for (uint16_t port : {58580, 58581, 58582, 5858}) {
        SCOPED_TRACE(port);
        auto holders = th::PortHolders(port);
        ASSERT_FALSE(holders.empty());
        const auto env = EnvironmentOf(holders[0].pid);
        if (env.empty())
            continue; // Redis writes its process title over its environment
        EXPECT_EQ(env.count("SSH_AUTH_SOCK"), 0u);
        EXPECT_NE(env.count("HOME") ? env.at("HOME") : "", dir / "home");
        if (env.count("TMPDIR")) {
            EXPECT_EQ(env.at("TMPDIR").rfind(folder, 0), 0u) << env.at("TMPDIR");
            EXPECT_TRUE(fs::is_directory(env.at("TMPDIR"))) << env.at("TMPDIR");
        }
    }
    // The site answers: its database was made and its schema is there.
    EXPECT_NO_FATAL_FAILURE(MakeAccounts());
}

} // namespace
