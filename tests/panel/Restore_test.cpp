// The restore worker and command with a stand-in database client and the fake service
// manager: what is put back where, the rotation of the user files, and that bad archives and
// failures change nothing.
#include "panel/core/Restore.h"

#include "tests/panel/BackupTestSupport.h"
#include "tests/support/FakeServiceControl.h"

#include <gtest/gtest.h>

#include <minizip/zip.h>
#include <zlib.h>

using namespace backuptest;

namespace {

struct Item {
    std::string name;
    std::string content;
    uint32_t mode = 0100644; // Unix type and permissions
};

void MakeZip(const std::string& path, const std::vector<Item>& items) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& it : items) {
        zip_fileinfo zi{};
        zi.dosDate = (45u << 25) | (3u << 21) | (14u << 16);
        zi.external_fa = it.mode << 16 | ((it.mode & 0170000) == 0040000 ? 0x10 : 0);
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, it.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, 6, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                          nullptr, 0, 0x0314, 0x800, 0),
                  ZIP_OK);
        if (!it.content.empty())
            zipWriteInFileInZip(zf, it.content.data(), static_cast<unsigned>(it.content.size()));
        zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

const char* kClientOk = R"SH(printf '%s\n' "$@" > "$0.args"
cat > "$0.stdin"
)SH";
const char* kClientFails = R"SH(cat > /dev/null
echo "ERROR 1064 (42000) at line 3: You have an error in your SQL syntax" >&2
exit 1
)SH";

const std::string kInvalidBox = "File %s is a invalid backup file, please select another one";
const std::string kStartFailureBox =
    "Failed to start Tessar Host Data Services, please check whether you have the permission";
const std::string kDoneBox = "The backup data have been restored";

std::string Invalid(const std::string& file) {
    std::string s = kInvalidBox;
    return s.replace(s.find("%s"), 2, file);
}

class RestoreTest : public ::testing::Test {
protected:
    StagedFolder staged;
    testsupport::FakeServiceControl services;
    th::QueueDispatcher ui;
    std::string client = staged.prog + "bin/mysql";
    std::string res = staged.prog + "resources/";
    std::string archive = staged.dir / "in.tshbackup";
    int registered = 0;

    void SetUp() override {
        th::SetDispatcher(&ui);
        services.Add("tshdata", SERVICE_RUNNING);
        WriteScript(client, kClientOk);
        WriteFile(res + ".ver", "old-ver");
        WriteFile(res + "userdata/old.txt", "old user file");
        WriteFile(res + "userdata/sub/deep.txt", "deep");
    }
    void TearDown() override {
        TNWTaskThread::WaitAll();
        th::SetDispatcher(nullptr);
    }

    struct Outcome {
        bool ok = false;
        std::vector<std::string> events; // progress events and boxes, in order
        std::vector<ScriptedPrompt::Asked> asked;
    };
    // Runs the worker on its own thread, as the window does, and pumps the UI thread.
    Outcome Run(const std::string& file) {
        Outcome o;
        RecordingHost host(ui);
        ScriptedPrompt prompt(&host);
        panel::TRestoreThread worker;
        worker.FileName = file;
        worker.MainHanlde = &host;
        worker.Prompt = &prompt;
        worker.RegisterServices = [this] {
            ++registered;
            services.Add("tshdata", SERVICE_STOPPED);
        };
        worker.ServicePollInterval = std::chrono::milliseconds(1);
        worker.ServiceStartLimit = std::chrono::milliseconds(2000);
        bool finished = false;
        std::thread t([&] {
            o.ok = worker.Execute();
            std::lock_guard lock(m_);
            finished = true;
        });
        ui.RunUntil([&] {
            std::lock_guard lock(m_);
            return finished;
        });
        t.join();
        ui.ProcessPending();
        o.events = host.Events();
        o.asked = prompt.asked;
        return o;
    }
    // Everything under resources/, to compare before and after.
    std::map<std::string, std::string> Site() { return Tree(res); }
    std::mutex m_;
};

TEST_F(RestoreTest, PutsBackDatabaseVerAndUserFilesKeepingTheOldOnes) {
    MakeZip(archive, {{"backup.sql", "CREATE TABLE t (a int);"},
                      {".ver", "new-ver"},
                      {"userdata\\a/b.txt", "bee"},
                      {"userdata\\照片/x.png", "png"},
                      {"userdata\\e.txt", ""},
                      {"userdata/empty/", "", 0040755},
                      {"other/ignored.txt", "not used"}});
    auto before = Tree(res + "userdata");
    Outcome o = Run(archive);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(ReadAll(client + ".args"), "--user=root\n--port=58581\ntessarhost\n");
    EXPECT_EQ(ReadAll(client + ".stdin"), "CREATE TABLE t (a int);");
    EXPECT_EQ(ReadAll(res + ".ver"), "new-ver");
    EXPECT_EQ(Tree(res + "userdata"),
              (std::map<std::string, std::string>{
                  {"a/b.txt", "bee"}, {"照片/x.png", "png"}, {"e.txt", ""}}));
    EXPECT_TRUE(fs::is_directory(res + "userdata/empty"));
    EXPECT_EQ(Tree(res + "userdata.1"), before);
    EXPECT_EQ(o.events, (std::vector<std::string>{"show", "box " + kDoneBox, "done"}));
    EXPECT_EQ(o.asked.at(0).kind, th::Prompt::Kind::Information);
    // Nothing of the work is left behind: no staging folder, no temporary files.
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(res))
        top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{".ver", "userdata", "userdata.1"}));
    EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(services.CallLog(), std::vector<std::string>{"State tshdata"});
}

TEST_F(RestoreTest, SecondRestoreRotatesAgain) {
    MakeZip(archive, {{"backup.sql", "1"}, {"userdata\\first.txt", "first"}});
    ASSERT_TRUE(Run(archive).ok);
    MakeZip(archive, {{"backup.sql", "2"}, {"userdata\\second.txt", "second"}});
    ASSERT_TRUE(Run(archive).ok);
    EXPECT_EQ(Tree(res + "userdata"),
              (std::map<std::string, std::string>{{"second.txt", "second"}}));
    EXPECT_EQ(Tree(res + "userdata.1"),
              (std::map<std::string, std::string>{{"first.txt", "first"}}));
}

TEST_F(RestoreTest, DumpOnlyArchiveLeavesVerAndUserFiles) {
    MakeZip(archive, {{"BACKUP.SQL", "upper case name"}});
    auto before = Site();
    Outcome o = Run(archive);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(ReadAll(client + ".stdin"), "upper case name");
    EXPECT_EQ(Site(), before);
    EXPECT_FALSE(fs::exists(res + "userdata.1"));
}

TEST_F(RestoreTest, WithoutUserFilesBeforeNoOlderGenerationIsMade) {
    fs::remove_all(res + "userdata");
    MakeZip(archive, {{"backup.sql", "x"}, {"userdata\\n.txt", "new"}});
    ASSERT_TRUE(Run(archive).ok);
    EXPECT_EQ(Tree(res + "userdata"), (std::map<std::string, std::string>{{"n.txt", "new"}}));
    EXPECT_FALSE(fs::exists(res + "userdata.1"));
}

TEST_F(RestoreTest, BadArchivesChangeNothing) {
    std::string good = staged.dir / "good.zip";
    MakeZip(good, {{"backup.sql", "x"}, {"userdata\\a.txt", std::string(50000, 'a')}});
    std::string goodBytes = ReadAll(good);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"not a ZIP", [](const std::string& p) { WriteFile(p, "plain text, no archive"); }},
        {"empty file", [](const std::string& p) { WriteFile(p, ""); }},
        {"truncated ZIP",
         [&](const std::string& p) { WriteFile(p, goodBytes.substr(0, goodBytes.size() / 2)); }},
        {"no dump",
         [](const std::string& p) {
             MakeZip(p, {{"userdata\\a.txt", "a"}});
         }},
        {"dump only in a subfolder",
         [](const std::string& p) {
             MakeZip(p, {{"x/backup.sql", "x"}, {"userdata\\a", "a"}});
         }},
        {"dump as a folder",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql/", "", 0040755}});
         }},
        {"parent entry",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"../evil", "evil"}});
         }},
        {"parent inside userdata",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"userdata\\..\\..\\evil", "evil"}});
         }},
        {"absolute entry",
         [&](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {staged.dir / "evil", "evil"}});
         }},
        {"drive entry",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"C:\\evil", "evil"}});
         }},
        {"device entry",
         [](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"userdata/CON", "c"}});
         }},
        {"link entry",
         [&](const std::string& p) {
             MakeZip(p, {{"backup.sql", "x"}, {"userdata/link", staged.dir.path(), 0120777}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = staged.dir / (std::string(c.what) + ".zip");
        c.make(file);
        auto before = Site();
        services.ClearCalls();
        Outcome o = Run(file);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.events, std::vector<std::string>{"box " + Invalid(file)});
        ASSERT_EQ(o.asked.size(), 1u);
        EXPECT_EQ(o.asked[0].kind, th::Prompt::Kind::Information);
        EXPECT_EQ(Site(), before);
        EXPECT_FALSE(fs::exists(client + ".args")) << "the database client ran";
        EXPECT_TRUE(services.CallLog().empty());
        EXPECT_FALSE(fs::exists(staged.dir / "evil"));
        EXPECT_FALSE(fs::exists(staged.prog + "evil"));
        EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    }
}

TEST_F(RestoreTest, FailuresAfterTheStartChangeNothingAndSaySo) {
    std::string damaged = staged.dir / "damaged.zip";
    MakeZip(damaged, {{"backup.sql", "x"}, {"userdata\\big.txt", std::string(200000, 'b')}});
    std::string bytes = ReadAll(damaged);
    size_t at = bytes.find("userdata\\big.txt") + 16 + 40; // inside its compressed data
    bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
    WriteFile(damaged, bytes);
    std::string conflict = staged.dir / "conflict.zip";
    MakeZip(conflict, {{"backup.sql", "x"}, {"userdata\\a", "file"}, {"userdata\\a/b", "under"}});
    MakeZip(archive, {{"backup.sql", "bad sql"}, {".ver", "new"}, {"userdata\\n.txt", "new"}});

    struct Case {
        const char* what;
        std::string file;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"database client fails", archive, [&] { WriteScript(client, kClientFails); },
         "You have an error in your SQL syntax"},
        {"database client missing", archive, [&] { fs::remove(client); },
         "Cannot start the database client"},
        {"damaged entry", damaged, [] {}, "damaged"},
        {"file and folder of one name", conflict, [] {}, "could not be restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteScript(client, kClientOk);
        c.prepare();
        auto before = Site();
        Outcome o = Run(c.file);
        EXPECT_FALSE(o.ok);
        ASSERT_EQ(o.events.size(), 3u);
        EXPECT_EQ(o.events[0], "show");
        EXPECT_EQ(o.events[1], "done");
        EXPECT_NE(o.events[2].find(c.message), std::string::npos) << o.events[2];
        EXPECT_EQ(o.asked.at(0).kind, th::Prompt::Kind::Error);
        EXPECT_EQ(Site(), before);
        EXPECT_FALSE(fs::exists(res + "userdata.1"));
        EXPECT_EQ(staged.TempLeftovers(), std::vector<std::string>{});
    }
}

TEST_F(RestoreTest, DatabaseServiceIsStartedAndWaitedFor) {
    MakeZip(archive, {{"backup.sql", "x"}});
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool ok;
        std::vector<std::string> calls;
        int registered;
    };
    const std::vector<Case> cases = {
        {"running", [] {}, true, {"State tshdata"}, 0},
        {"stopped",
         [&] { services.SetState("tshdata", SERVICE_STOPPED); },
         true,
         {"State tshdata", "Start tshdata", "State tshdata"},
         0},
        {"start-pending for a while",
         [&] {
             services.SetState("tshdata", SERVICE_STOPPED);
             services.Script("tshdata").startPendingQueries = 3;
         },
         true,
         {"State tshdata", "Start tshdata", "State tshdata", "State tshdata", "State tshdata",
          "State tshdata"},
         0},
        {"not registered",
         [&] {
             services.SetState("tshdata", SERVICE_STOPPED);
             services.Delete("tshdata");
         },
         true,
         {"State tshdata", "Start tshdata", "State tshdata"},
         1},
        {"start refused",
         [&] {
             services.SetState("tshdata", SERVICE_STOPPED);
             services.Script("tshdata").failStart = true;
         },
         false,
         {"State tshdata", "Start tshdata"},
         0},
        {"dies while starting",
         [&] {
             services.SetState("tshdata", SERVICE_STOPPED);
             services.Script("tshdata").startPendingQueries = 1;
             services.Script("tshdata").stateAfterStart = SERVICE_STOPPED;
         },
         false,
         {"State tshdata", "Start tshdata", "State tshdata", "State tshdata"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services.Script("tshdata") = {};
        services.Add("tshdata", SERVICE_RUNNING);
        c.prepare();
        services.ClearCalls();
        registered = 0;
        fs::remove(client + ".args");
        auto before = Site();
        Outcome o = Run(archive);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(registered, c.registered);
        EXPECT_EQ(services.CallLog(), c.calls);
        if (!c.ok) {
            EXPECT_EQ(o.events,
                      (std::vector<std::string>{"show", "done", "box " + kStartFailureBox}));
            EXPECT_EQ(o.asked.at(0).kind, th::Prompt::Kind::Error);
            EXPECT_FALSE(fs::exists(client + ".args"));
            EXPECT_EQ(Site(), before);
        }
    }
}

TEST_F(RestoreTest, CommandAsksFirstThenOpensTheFile) {
    MakeZip(archive, {{"backup.sql", "x"}, {"userdata\\n.txt", "new"}});
    struct Case {
        const char* what;
        std::deque<th::Prompt::Answer> answers;
        std::optional<std::string> file;
        size_t dialogs;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"no to the question", {th::Prompt::Answer::No}, archive, 0, false},
        {"dialog cancelled", {th::Prompt::Answer::Yes}, std::nullopt, 1, false},
        {"file chosen", {th::Prompt::Answer::Yes}, archive, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingHost host(ui);
        ScriptedPrompt prompt(&host);
        prompt.answers = c.answers;
        prompt.fileName = c.file;
        panel::RestoreCommand(host, prompt, [] {});
        TNWTaskThread::WaitAll();
        ui.ProcessPending();
        ASSERT_GE(prompt.asked.size(), 1u);
        EXPECT_EQ(prompt.asked[0].kind, th::Prompt::Kind::Confirmation);
        EXPECT_EQ(prompt.asked[0].text, "Are you sure to restore to a backup? the new data will "
                                        "be cleared, we recommend you backup first.");
        EXPECT_EQ(prompt.asked[0].buttons, th::Prompt::Buttons::YesNo);
        ASSERT_EQ(prompt.dialogs.size(), c.dialogs);
        if (c.dialogs) {
            EXPECT_EQ(prompt.dialogs[0],
                      "open Please Select the Tessar Host backup file for restore|Tessar Host "
                      "backup file(*.tshbackup, *.zip)|*.tshbackup;*.zip");
        }
        EXPECT_EQ(fs::exists(res + "userdata/n.txt"), c.restored);
        if (c.restored) {
            EXPECT_EQ(host.Events().back(), "done");
        }
    }
}

} // namespace
