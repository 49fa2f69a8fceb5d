/*
 * Checks the steps that -install and -uninstall run: filling the configuration templates,
 * generating passwords, registering the services, opening the firewall and reserving ports. Pure
 * text functions are tested with tables of inputs, while the steps run on temporary folders, a
 * fake service control and shell scripts that stand in for the firewall tools. The fixtures
 * redirect process-wide state such as the program folder, the memory file and PATH before a step
 * runs, and put it back afterwards. Many steps return the line shown to the administrator, so the
 * tests compare that text as well as the effect on files and calls.
 */
#include "panel/core/CommandLine.h"
#include "panel/core/Provisioning.h"

#include "common/KeyValueUtility.h"
#include "common/Paths.h"
#include "common/ServiceControl.h"
#include "common/Shell.h"
#include "common/SystemInfo.h"
#include "tests/support/FakeServiceControl.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Creates the missing parent folders and replaces an existing file whole, which lets a test write
// the same path again to start from a new state.
void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PoolSize, FromAvailableMemory) {
    // The results fit 80 percent of the memory, rounded up, in MiB below 1 GiB and in GiB from
    // there on. One byte under 1 GiB gives 819.2 and so 820M, and 6 GiB gives 4.8 and so 5G. For
    // 2.5 GiB the product is exactly 2, so a rounding error upwards would show as 3G. Zero is a
    // readable value and takes the floor, unlike nullopt.
    const std::pair<std::optional<uint64_t>, const char*> cases[] = {
        {500 * MiB, "480M"}, // raised to the 600 MiB floor first
        {600 * MiB, "480M"},
        {600 * MiB + 1, "481M"},
        {1000 * MiB, "800M"},
        {GiB - 1, "820M"},
        {GiB, "1G"},
        {2 * GiB, "2G"},
        {2 * GiB + GiB / 2, "2G"},
        {6 * GiB, "5G"},
        {8 * GiB + GiB / 2, "7G"},
        {16 * GiB, "13G"},
        {0, "480M"},
        {std::nullopt, "512M"}, // memory status unreadable
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(bytes ? std::to_string(*bytes) : std::string("unreadable"));
        EXPECT_EQ(panel::PoolSizeText(bytes), text);
    }
}

TEST(Placeholders, ExactCaseSensitiveEveryOccurrence) {
    const std::string folder = "/srv/Exam Rooms/考试 1/";
    EXPECT_EQ(panel::RootPath(folder), "/srv/Exam Rooms/考试 1");
    EXPECT_EQ(panel::RootPath("/"), "");
    EXPECT_EQ(
        panel::FillHttpdConf("A \"{#rootpath#}/www\" {#rootpath#}\n{#ROOTPATH#} {#rootpath}\n",
                             folder),
        "A \"/srv/Exam Rooms/考试 1/www\" /srv/Exam Rooms/考试 1\n{#ROOTPATH#} {#rootpath}\n");
    EXPECT_EQ(panel::FillDataIni("b=%basedir%\nd=%datadir%\np=%poolsize%\nB=%BASEDIR% %basedir%\n",
                                 folder, "2G"),
              "b=/srv/Exam Rooms/考试 1/\nd=/srv/Exam Rooms/考试 1/data/\np=2G\n"
              "B=%BASEDIR% /srv/Exam Rooms/考试 1/\n");
    // A replacement that contains its own placeholder is not replaced again.
    EXPECT_EQ(panel::ReplaceAll("xx", "x", "xx"), "xxxx");
}

// A quote in the folder is escaped the way each file's quoted values take it; what a file
// cannot carry is refused with a message naming the folder, never written as directives.
TEST(Placeholders, FolderCharactersAreQuotedOrRefused) {
    struct Case {
        std::string folder;
        std::optional<std::string> httpd, ini; // nullopt: refused
    };
    // The two formats differ. For httpd.conf a quote is escaped, while a backslash or a dollar
    // sign is refused; data.ini doubles the backslash and takes the dollar sign as it is. A line
    // break is refused for both, since the rest of the folder name would become a line of its own.
    const std::vector<Case> cases = {
        {"/srv/a\"b/", "\"/srv/a\\\"b\"", "\"/srv/a\\\"b/\""},
        {"/srv/a'#b/", "\"/srv/a'#b\"", "\"/srv/a'#b/\""},
        {"/srv/a\\b/", std::nullopt, "\"/srv/a\\\\b/\""},
        {"/srv/a$b/", std::nullopt, "\"/srv/a$b/\""},
        {"/srv/${HOME}/", std::nullopt, "\"/srv/${HOME}/\""},
        {"/srv/a\"\nInclude /tmp/x\n/", std::nullopt, std::nullopt},
        {"/srv/a\rb/", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // Turns a refusal into nullopt so that it can be compared with the table, and checks its
        // message on the way. An exception that is not a runtime_error passes through and fails
        // the test.
        auto run = [](auto fn) -> std::optional<std::string> {
            try {
                return fn();
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("move the program folder"), std::string::npos)
                    << e.what();
                return std::nullopt;
            }
        };
        // The placeholder stands inside quotes here because the escaping is meant for a quoted
        // value. The httpd result also loses the folder's last slash, the ini result keeps it.
        EXPECT_EQ(run([&] { return panel::FillHttpdConf("\"{#rootpath#}\"", c.folder); }), c.httpd);
        EXPECT_EQ(run([&] { return panel::FillDataIni("\"%basedir%\"", c.folder, "1G"); }), c.ini);
    }
}

// A program folder whose path holds a blank and non-ASCII characters.
class ProgramFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Ends with a slash, which the tests rely on when they append "conf/..." directly.
        folder = dir.path() + "Tessar Host 考试/";
        std::filesystem::create_directories(folder);
        th::SetProgramFolder(folder);
    }
    // Both settings outlive the fixture, so they are cleared here; otherwise a later test would
    // work on a folder that is already deleted.
    void TearDown() override {
        th::SetProgramFolder("");
        th::SetMemInfoFile("");
    }
    testsupport::TempDir dir;
    std::string folder;
};

TEST_F(ProgramFolder, PreparesBothFilesInPlace) {
    Write(folder + "conf/httpd.conf", "ServerRoot \"{#rootpath#}\"\nX {#rootpath#}{#rootpath#}\n");
    Write(folder + "conf/data.ini", "datadir=\"%datadir%\"\ninit=%basedir%conf/i.sql\n"
                                    "innodb_buffer_pool_size=%poolsize%\n");
    ::chmod((folder + "conf/data.ini").c_str(), 0640);
    // 2097152 kB is 2 GiB, of which 80 percent is 1.6, giving 2G. Had MemTotal been used, 16000000
    // kB would give 13G, so the expected value also shows which line is read.
    Write(dir / "meminfo", "MemTotal: 16000000 kB\nMemAvailable:    2097152 kB\n");
    th::SetMemInfoFile(dir / "meminfo");

    PrepareHttpdConf();
    PrepareDataIni();

    // The folder without its final slash, which is the form {#rootpath#} is replaced with.
    const std::string root = folder.substr(0, folder.size() - 1);
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/httpd.conf"),
              "ServerRoot \"" + root + "\"\nX " + root + root + "\n");
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/data.ini"),
              "datadir=\"" + folder + "data/\"\ninit=" + folder +
                  "conf/i.sql\ninnodb_buffer_pool_size=2G\n");
    EXPECT_TRUE(std::filesystem::is_directory(folder + "data"));
    struct stat st {};
    ASSERT_EQ(::stat((folder + "conf/data.ini").c_str(), &st), 0);
    // The mode set before the run has to survive the rewriting of the file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Beside them only their templates, kept as they were.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder + "conf"),
                            std::filesystem::directory_iterator()),
              4);
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/httpd.conf.in"),
              "ServerRoot \"{#rootpath#}\"\nX {#rootpath#}{#rootpath#}\n");

    // A second run renders again from the templates.
    th::SetMemInfoFile(dir / "missing-meminfo");
    PrepareHttpdConf();
    PrepareDataIni();
    // The first run left no placeholder in data.ini, so 512M can only come from rendering
    // data.ini.in again, this time with the memory unreadable.
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/data.ini"),
              "datadir=\"" + folder + "data/\"\ninit=" + folder +
                  "conf/i.sql\ninnodb_buffer_pool_size=512M\n");
}

// A program folder that was moved and installed again gets its new paths.
TEST_F(ProgramFolder, MovedFolderIsRenderedAgain) {
    // Only the templates exist at the start, so the first run has to create both finished files.
    Write(folder + "conf/httpd.conf.in", "ServerRoot \"{#rootpath#}\"\n");
    Write(folder + "conf/data.ini.in", "datadir=\"%datadir%\"\n");
    PrepareHttpdConf();
    PrepareDataIni();
    const std::string moved = dir.path() + "moved/";
    // The finished files move along and still name the old folder. The next run must overwrite
    // them from the templates instead of taking them as done.
    std::filesystem::rename(folder, moved);
    th::SetProgramFolder(moved);
    PrepareHttpdConf();
    PrepareDataIni();
    EXPECT_EQ(testsupport::ReadFile(moved + "conf/httpd.conf"),
              "ServerRoot \"" + moved.substr(0, moved.size() - 1) + "\"\n");
    EXPECT_EQ(testsupport::ReadFile(moved + "conf/data.ini"), "datadir=\"" + moved + "data/\"\n");
    // Filled in place by an older panel, without a template: said, and left alone.
    std::filesystem::remove(moved + "conf/httpd.conf.in");
    EXPECT_NE(PrepareHttpdConf().find("has no template"), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(moved + "conf/httpd.conf"),
              "ServerRoot \"" + moved.substr(0, moved.size() - 1) + "\"\n");
}

// -install prints one line per step, also for a step it skips.
TEST_F(ProgramFolder, StepsSayWhatTheyDidOrSkipped) {
    // With data.ini present and httpd.conf absent, one step reports its work and the other its
    // skip. Once httpd.conf is written below, the same web server step reports that it wrote the
    // file.
    Write(folder + "conf/data.ini", "p=%poolsize%\n");
    th::SetMemInfoFile(dir / "missing-meminfo");
    EXPECT_EQ(PrepareHttpdConf(), "Web server: " + folder + "conf/httpd.conf not found (skipped)");
    EXPECT_EQ(PrepareDataIni(),
              "Database server: wrote " + folder + "conf/data.ini (buffer pool 512M)");
    Write(folder + "conf/httpd.conf", "X {#rootpath#}\n");
    EXPECT_EQ(PrepareHttpdConf(), "Web server: wrote " + folder + "conf/httpd.conf");
    EXPECT_NE(DisableErrorReportingDialog().find("(skipped)"), std::string::npos);
}

// The database's root account and the cache server each get a generated password in a file
// only its owner reads, named for the backend in conf/backend.json; a second install keeps it.
TEST_F(ProgramFolder, PasswordsAreGeneratedPrivateAndNamedForTheBackend) {
    // Ties a password file in conf to its section in backend.json and to the step that creates
    // both, so one loop covers the two steps.
    struct Case {
        const char* file;
        const char* section;
        std::function<std::string()> step;
    };
    const Case cases[] = {{"dbpassword", "database", PrepareDatabasePassword},
                          {"redispassword", "redis", PrepareCachePassword}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::remove(folder + "conf/" + c.file);
        // The section already holds a port and there is a key outside it. Both must still be there
        // after the step, which proves that passwordFile is merged in and the rest is not
        // replaced.
        Write(folder + "conf/backend.json",
              std::string("{\"listen\": \"0.0.0.0:5858\", \"") + c.section + "\": {\"port\": 1}}");
        EXPECT_NE(c.step().find("generated"), std::string::npos);
        const std::string file = folder + "conf/" + c.file;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        const std::string password = testsupport::ReadFile(file);
        ASSERT_EQ(password.size(), 33u);
        // The file is 32 letters or digits and one closing character outside that set, 33 in all.
        // The first character not in the set must therefore be at index 32; a stray symbol in the
        // password would give a smaller index.
        EXPECT_EQ(password.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  32u);
        auto json = nlohmann::json::parse(testsupport::ReadFile(folder + "conf/backend.json"));
        // The full path is stored, not the bare file name.
        EXPECT_EQ(json[c.section]["passwordFile"], file);
        EXPECT_EQ(json[c.section]["port"], 1);
        EXPECT_EQ(json["listen"], "0.0.0.0:5858");

        // The second run finds the password file and must leave its content alone.
        EXPECT_NE(c.step().find("kept"), std::string::npos);
        EXPECT_EQ(testsupport::ReadFile(file), password);

        // An array has no place for a named section. The step has to throw and leave the file as
        // it found it.
        Write(folder + "conf/backend.json", "[1, 2]");
        EXPECT_THROW(c.step(), std::runtime_error);
        EXPECT_EQ(testsupport::ReadFile(folder + "conf/backend.json"), "[1, 2]");
        // A link in the file's place that leads nowhere is neither kept nor followed.
        std::filesystem::remove(file);
        std::filesystem::create_symlink(dir / "elsewhere", file);
        Write(folder + "conf/backend.json", "{}");
        // For a link that leads nowhere, a check that follows links says the file does not exist,
        // and a plain write would then create the target. The step must fail before that, and
        // before backend.json names the file.
        EXPECT_THROW(c.step(), std::runtime_error);
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
        EXPECT_EQ(testsupport::ReadFile(folder + "conf/backend.json"), "{}");
    }
    EXPECT_NE(GeneratePassword(), GeneratePassword());
    // Both in one backend.json, each under its own section.
    std::filesystem::remove(folder + "conf/dbpassword");
    // The loop ends with a dangling link under each name and with "{}" in backend.json. Removing
    // takes away the link itself, so both steps now start without a password file.
    std::filesystem::remove(folder + "conf/redispassword");
    PrepareDatabasePassword();
    PrepareCachePassword();
    auto json = nlohmann::json::parse(testsupport::ReadFile(folder + "conf/backend.json"));
    EXPECT_EQ(json["database"]["passwordFile"], folder + "conf/dbpassword");
    EXPECT_EQ(json["redis"]["passwordFile"], folder + "conf/redispassword");
    EXPECT_NE(testsupport::ReadFile(folder + "conf/dbpassword"),
              testsupport::ReadFile(folder + "conf/redispassword"));
}

// The same fallback as PoolSizeText gives for nullopt, here through the whole step from the memory
// file to the finished data.ini.
TEST_F(ProgramFolder, UnreadableMemoryGives512M) {
    Write(folder + "conf/data.ini", "innodb_buffer_pool_size=%poolsize%\n");
    th::SetMemInfoFile(dir / "missing-meminfo");
    PrepareDataIni();
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/data.ini"), "innodb_buffer_pool_size=512M\n");
}

// SetUp makes only the program folder. Skipping must not leave an empty conf folder behind as a
// side effect.
TEST_F(ProgramFolder, MissingHttpdConfIsSkipped) {
    EXPECT_NO_THROW(PrepareHttpdConf());
    EXPECT_FALSE(std::filesystem::exists(folder + "conf/httpd.conf"));
    EXPECT_FALSE(std::filesystem::exists(folder + "conf"));
}

// Unlike a missing httpd.conf, a missing data.ini is an error, and the message has to give the
// full path.
TEST_F(ProgramFolder, MissingDataIniRaisesNamingTheFile) {
    try {
        PrepareDataIni();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(folder + "conf/data.ini"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder + "data")); // made before the read
    EXPECT_FALSE(std::filesystem::exists(folder + "conf/data.ini"));
}

TEST_F(ProgramFolder, UnwritableConfLeavesTheFileAsItWas) {
    // Permission bits do not stop root, so the write would succeed and the expected exception
    // would not come.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    Write(folder + "conf/data.ini", "p=%poolsize%\n");
    ::chmod((folder + "conf").c_str(), 0555);
    // The folder is read-only but data.ini itself is not, so writing straight into it would
    // succeed. The exception shows that the step needs to create a file in conf first, and the
    // placeholder is still there afterwards for another attempt. The mode is set back so that the
    // folder can be emptied.
    EXPECT_THROW(PrepareDataIni(), std::runtime_error);
    ::chmod((folder + "conf").c_str(), 0755);
    EXPECT_EQ(testsupport::ReadFile(folder + "conf/data.ini"), "p=%poolsize%\n");
}

// The folder contains blanks and non-ASCII characters. Splitting each command line with the
// launcher's function must give every path back as one argument, without its quotes.
TEST(StackServices, CommandLinesSplitBackIntoTheLaunchersArguments) {
    const std::string folder = "/srv/Exam Rooms/考试 1/";
    auto services = panel::StackServices(folder);
    // An assertion that ends the test, because the loop below reads four entries by index.
    ASSERT_EQ(services.size(), 4u);
    struct Expected {
        const char* name;
        const char* display;
        uint16_t port;
        std::vector<std::string> argv;
    };
    const std::string bin = folder + "bin/", conf = folder + "conf/";
    const Expected expected[] = {
        {"tshservice",
         "Tessar Host Http Services",
         58580,
         {bin + "tessarhostservice", "-k", "runservice"}},
        {"tshdata",
         "Tessar Host Data Services",
         58581,
         {bin + "tessarhostdata", "--defaults-file=" + conf + "data.ini", "tshdata"}},
        {"tshredis",
         "Tessar Host Redis Services",
         58582,
         {bin + "tshredis", "--service-run", "--service-name", "tshredis", "--port", "58582"}},
        {"vrabackend",
         "Tessar Host backend task service",
         5858,
         {bin + "winsvs", "-config", conf + "backend.json", "-webconfig", conf + "web.json",
          "-proxyconfig", conf + "proxy.json"}},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(services[i].name, expected[i].name);
        EXPECT_EQ(services[i].displayName, expected[i].display);
        // These are the ports at which a service counts as ready. All four also lie in the list of
        // reserved ports, 5858,15858,58580-58582, so changing one here concerns that list too.
        EXPECT_EQ(services[i].readinessPort, expected[i].port);
        EXPECT_EQ(th::SplitCommandLine(services[i].commandLine), expected[i].argv);
    }
}

// Fixes the exact text, which the splitting test cannot do. Paths are quoted even when they hold
// no blank, and in --defaults-file= the quote opens after the equals sign, in the middle of the
// argument.
TEST(StackServices, CommandLinesHaveTheTablesForm) {
    auto s = panel::StackServices("/opt/th/");
    EXPECT_EQ(s[0].commandLine, "\"/opt/th/bin/tessarhostservice\" -k runservice");
    EXPECT_EQ(s[1].commandLine,
              "\"/opt/th/bin/tessarhostdata\" --defaults-file=\"/opt/th/conf/data.ini\" tshdata");
    EXPECT_EQ(s[2].commandLine,
              "\"/opt/th/bin/tshredis\" --service-run --service-name tshredis --port 58582");
    EXPECT_EQ(s[3].commandLine, "\"/opt/th/bin/winsvs\" -config \"/opt/th/conf/backend.json\" "
                                "-webconfig \"/opt/th/conf/web.json\" -proxyconfig "
                                "\"/opt/th/conf/proxy.json\"");
}

class Services : public ::testing::Test {
protected:
    // The folder need not exist, as the tests only compare the command lines built from it.
    void SetUp() override { th::SetProgramFolder("/opt/th/"); }
    void TearDown() override { th::SetProgramFolder(""); }
    // The test framework builds the fixture anew for each test, so every test gets its own fake.
    testsupport::FakeServiceControl fake;
};

TEST_F(Services, RegisterCreatesOnlyTheMissingOnesInOrder) {
    fake.Add("tshdata", th::kServiceRunning, "\"/elsewhere/bin/tessarhostdata\"");
    RegisterStackServices();
    // Each service is asked for first and created only if it is missing, so tshdata has a State
    // entry and no Create.
    EXPECT_EQ(fake.CallLog(),
              (std::vector<std::string>{"State tshservice", "Create tshservice", "State tshdata",
                                        "State tshredis", "Create tshredis", "State vrabackend",
                                        "Create vrabackend"}));
    // The existing one is not touched, even though it points elsewhere.
    EXPECT_EQ(fake.Get("tshdata")->commandLine, "\"/elsewhere/bin/tessarhostdata\"");
    EXPECT_EQ(fake.Get("tshdata")->state, th::kServiceRunning);
    auto web = fake.Get("tshservice");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->displayName, "Tessar Host Http Services");
    EXPECT_EQ(web->commandLine, "\"/opt/th/bin/tessarhostservice\" -k runservice");
    EXPECT_EQ(web->readinessPort, std::optional<uint16_t>(58580));
    EXPECT_EQ(fake.Get("vrabackend")->readinessPort, std::optional<uint16_t>(5858));
}

TEST_F(Services, RegisterGoesOnWhenCreateFails) {
    fake.FailCreate();
    EXPECT_EQ(RegisterStackServices(), "Service tshservice: could not be registered\n"
                                       "Service tshdata: could not be registered\n"
                                       "Service tshredis: could not be registered\n"
                                       "Service vrabackend: could not be registered");
    // State and Create for each of the four services make 8 calls, so a failed Create does not end
    // the loop.
    EXPECT_EQ(fake.CallLog().size(), 8u);
}

TEST_F(Services, RegisterAndRemoveSayWhatTheyDid) {
    fake.Add("tshdata", th::kServiceRunning);
    EXPECT_EQ(RegisterStackServices(),
              "Service tshservice: registered (Tessar Host Http Services)\n"
              "Service tshdata: already registered (skipped)\n"
              "Service tshredis: registered (Tessar Host Redis Services)\n"
              "Service vrabackend: registered (Tessar Host backend task service)");
    // Takes one service away directly, so that the removal has a missing one to report between
    // those it removes.
    fake.Delete("tshredis");
    EXPECT_EQ(RemoveStackServices(), "Service tshservice: removed\n"
                                     "Service tshdata: removed\n"
                                     "Service tshredis: not registered (skipped)\n"
                                     "Service vrabackend: removed");
}

TEST_F(Services, RemoveOnAComputerWithoutThemAsksForEach) {
    // Stop and Delete are tried even when State knows no such service, which makes three calls for
    // each of four names. The loop below checks that every Stop and Delete was answered with
    // false.
    RemoveStackServices();
    const std::vector<std::string> expected = {
        "State tshservice", "Stop tshservice",  "Delete tshservice", "State tshdata",
        "Stop tshdata",     "Delete tshdata",   "State tshredis",    "Stop tshredis",
        "Delete tshredis",  "State vrabackend", "Stop vrabackend",   "Delete vrabackend"};
    EXPECT_EQ(fake.CallLog(), expected);
    for (const auto& c : fake.Calls())
        EXPECT_TRUE(c.op == "State" || c.result == "false") << c.op << " " << c.name;
}

TEST_F(Services, RemoveStopsThenDeletesEach) {
    fake.Add("tshservice", th::kServiceRunning);
    // A service that is already stopped has to be deleted like the running ones.
    fake.Add("tshdata", th::kServiceStopped);
    fake.Add("tshredis", th::kServiceRunning);
    fake.Add("vrabackend", th::kServiceRunning);
    RemoveStackServices();
    for (const char* name : {"tshservice", "tshdata", "tshredis", "vrabackend"})
        EXPECT_FALSE(fake.Exists(name)) << name;
}

// Stand-ins for the firewall tools on PATH that record their arguments.
class Firewall : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // Copied into a string, because the setenv below may invalidate the pointer that getenv
        // returned.
        oldPath = path ? path : "";
        // PATH holds nothing but the temporary folder, so a real firewall tool cannot be found and
        // changed by accident. The scripts still run: they name /bin/sh in full and use only
        // commands built into the shell.
        setenv("PATH", dir.path().c_str(), 1);
    }
    void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }
    struct Answer {
        std::string args; // the call's arguments, as the tool receives them joined by blanks
        std::string output;
        int exit = 0;
    };
    // A tool that logs "name args..." and gives these answers (others: no output, exit 0).
    void Tool(const std::string& name, const std::vector<Answer>& answers) {
        // All tools append to the same file, so the log also shows the order of calls between
        // different tools.
        std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> '" + dir / "calls" + "'\n";
        auto quoted = [](std::string text) { // for the shell's single quotes
            // Each quote becomes four characters that close the quoted text, add a quote and open
            // it again. Moving on by 4 steps over them; otherwise the inserted quotes would be
            // found and replaced without end. In "it's" the quote at 2 is replaced and the search
            // goes on at 6, the s.
            for (size_t at = 0; (at = text.find('\'', at)) != std::string::npos; at += 4)
                text.replace(at, 1, "'\\''");
            return text;
        };
        // Answers are tried in order and the first match exits. The arguments go between single
        // quotes as they are, so they must contain none; only the output passes through quoted.
        for (const Answer& a : answers)
            script += "if [ \"$*\" = '" + a.args + "' ]; then printf '%s\\n' '" + quoted(a.output) +
                      "'; exit " + std::to_string(a.exit) + "; fi\n";
        Write(dir / name, script + "exit 0\n");
        ::chmod((dir / name).c_str(), 0755);
    }
    std::vector<std::string> Calls() {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::ReadFile(dir / "calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    testsupport::TempDir dir;
    std::string oldPath;
};

using Lines = std::vector<std::string>;
// The line as it appears in the log, with the tool's name in front. Where only the arguments are
// needed, the first 4 characters, "ufw ", are cut off.
const char* const kUfwAllow =
    "ufw allow proto tcp from any to any port 5858,15858 comment TessarHost";

// Both firewalls report that they are active, but the log must show calls to ufw alone. The name
// in c.added is what the removal gets to know which tool to undo.
TEST_F(Firewall, UfwActiveGetsTheRuleAndUninstallRemovesIt) {
    Tool("ufw", {{"status", "Status: active"}});
    Tool("firewall-cmd", {{"--state", "running"}});
    FirewallChange c = AddFirewallRule("/opt/th/bin/winsvs");
    EXPECT_EQ(c.line, "Firewall: allowed TCP ports 5858 and 15858 with ufw");
    EXPECT_EQ(c.added, "ufw");
    EXPECT_EQ(RemoveFirewallRule("/opt/th/bin/winsvs", c.added),
              "Firewall: removed the rule for TCP ports 5858 and 15858 from ufw");
    EXPECT_EQ(Calls(), (Lines{"ufw status", "ufw show added", kUfwAllow,
                              "ufw delete allow proto tcp from any to any port 5858,15858"}));
}

// ufw's "allow" for a rule that is there would replace its comment with ours, so a rule for the
// ports is looked for first; "Skipping" covers a ufw whose listing missed it.
TEST_F(Firewall, ARuleThatWasThereBeforeIsLeftToTheAdministrator) {
    const char* const header = "Added user rules (see 'ufw status' for running firewall):\n";
    // In the first three cases the listing shows the rule, whatever its comment, and no allow is
    // sent. In the last the listing is empty, so allow is sent and answered with "Skipping". All
    // four must leave added empty, so that the removal touches nothing.
    const struct {
        std::string shown; // what "ufw show added" lists
        Lines calls;
    } cases[] = {
        {std::string(header) + "ufw allow 5858,15858/tcp", {"ufw status", "ufw show added"}},
        {std::string(header) + "ufw allow 22/tcp\nufw allow 5858,15858/tcp comment 'exam server'",
         {"ufw status", "ufw show added"}},
        {std::string(header) + "ufw allow 5858,15858/tcp comment 'TessarHost'",
         {"ufw status", "ufw show added"}},
        {"", {"ufw status", "ufw show added", kUfwAllow}},
    };
    for (const auto& t : cases) {
        // The log is only ever appended to, so the calls of the case before have to go first.
        std::filesystem::remove(dir / "calls");
        Tool("ufw", {{"status", "Status: active"},
                     {"show added", t.shown},
                     {std::string(kUfwAllow).substr(4), "Skipping adding existing rule"}});
        FirewallChange c = AddFirewallRule("/opt/th/bin/winsvs");
        EXPECT_EQ(c.line, "Firewall: TCP ports 5858 and 15858 were already allowed with ufw")
            << t.shown;
        EXPECT_EQ(c.added, "") << t.shown;
        EXPECT_EQ(RemoveFirewallRule("/opt/th/bin/winsvs", c.added),
                  "Firewall: -install added no rule; nothing to remove (skipped)");
        EXPECT_EQ(Calls(), t.calls) << t.shown;
    }
}

// Other rules for one of the ports, or for both in another order, are not the rule -install adds.
TEST_F(Firewall, UfwRulesForOtherPortsDoNotCount) {
    // None of the listed lines may match: one port alone, both ports in reverse order, udp instead
    // of tcp, and a line behind a # sign. The allow call has no prepared answer and so succeeds
    // silently, which counts as added.
    Tool("ufw", {{"status", "Status: active"},
                 {"show added", "ufw allow 5858/tcp\nufw allow 15858,5858/tcp\n"
                                "ufw allow 5858,15858/udp\n# ufw allow 5858,15858/tcp"}});
    EXPECT_EQ(AddFirewallRule("/opt/th/bin/winsvs").added, "ufw");
}

TEST_F(Firewall, FirewalldRunningGetsANamedServiceWithBothPorts) {
    Tool("ufw", {{"status", "Status: inactive"}});
    Tool("firewall-cmd", {{"--state", "running"}});
    FirewallChange c = AddFirewallRule("/opt/th/bin/winsvs");
    EXPECT_EQ(c.added, "firewalld");
    RemoveFirewallRule("/opt/th/bin/winsvs", c.added);
    // firewalld keeps the permanent configuration apart from the running one. The named service is
    // therefore added for later starts and the two ports are opened directly for now, and the
    // removal has to undo both.
    EXPECT_EQ(Calls(),
              (Lines{"ufw status", "firewall-cmd --state",
                     "firewall-cmd --permanent --new-service=TessarHost",
                     "firewall-cmd --permanent --service=TessarHost --set-description=Tessar Host",
                     "firewall-cmd --permanent --service=TessarHost --add-port=5858/tcp",
                     "firewall-cmd --permanent --service=TessarHost --add-port=15858/tcp",
                     "firewall-cmd --permanent --add-service=TessarHost",
                     "firewall-cmd --add-port=5858/tcp --add-port=15858/tcp",
                     "firewall-cmd --remove-port=5858/tcp --remove-port=15858/tcp",
                     "firewall-cmd --permanent --remove-service=TessarHost",
                     "firewall-cmd --permanent --delete-service=TessarHost"}));
}

TEST_F(Firewall, NftablesInputThatDropsGetsOurRuleAndLosesItAgain) {
    const std::string chain = "table inet filter {\n chain input {\n  type filter hook input "
                              "priority filter; policy drop;\n }\n}";
    // The plain listing shows whether the input chain drops packets. The listing with -a adds the
    // handles, which is where our rule is looked for by its comment and where the removal gets its
    // number.
    Tool("nft", {{"list chain inet filter input", chain},
                 {"-a list chain inet filter input",
                  "  tcp dport { 5858, 15858 } accept comment \"TessarHost\" # handle 7"}});
    FirewallChange c = AddFirewallRule("/opt/th/bin/winsvs");
    // Our rule shows in the listing the stand-in gives, so a second -install adds nothing.
    EXPECT_EQ(c.line, "Firewall: TCP ports 5858 and 15858 were already allowed with nftables");
    // The tool is named outright, because c.added is empty after finding the rule already there.
    // The 7 in the delete command comes from "# handle 7" in the listing.
    EXPECT_EQ(RemoveFirewallRule("/opt/th/bin/winsvs", "nftables"),
              "Firewall: removed the rule for TCP ports 5858 and 15858 from nftables");
    EXPECT_EQ(Calls(),
              (Lines{"nft list chain inet filter input", "nft -a list chain inet filter input",
                     "nft -a list chain inet filter input",
                     "nft delete rule inet filter input handle 7"}));

    std::filesystem::remove(dir / "calls");
    // This script has no answer for the listing with handles, so it prints nothing and no rule of
    // ours is found. The rule is then inserted, which nft does at the head of the chain, before
    // rules that might drop the packet.
    Tool("nft", {{"list chain inet filter input", chain}});
    c = AddFirewallRule("/opt/th/bin/winsvs");
    EXPECT_EQ(c.added, "nftables");
    EXPECT_EQ(Calls(),
              (Lines{"nft list chain inet filter input", "nft -a list chain inet filter input",
                     "nft insert rule inet filter input tcp dport { 5858, 15858 } accept "
                     "comment \"TessarHost\""}));
}

// -install remembers what it added in the settings; -uninstall removes that and forgets it, and
// a second -uninstall finds nothing of ours.
TEST_F(Firewall, TheRealStepsRememberWhatTheyAdded) {
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    Tool("ufw", {{"status", "Status: active"}});
    std::vector<std::string> said;
    // Unlike the functions called above, these steps hand their line to the callback and keep the
    // tool's name in the settings themselves.
    panel::ProvisioningSteps steps =
        panel::RealSteps([&](const std::string& line) { said.push_back(line); });
    steps.addFirewallRule("/opt/th/bin/winsvs");
    EXPECT_EQ(th::SettingOr(panel::kFirewallKey, std::string()), "ufw");
    steps.removeFirewallRule("/opt/th/bin/winsvs");
    // The first removal has cleared the setting, so this one runs no tool and only says so.
    steps.removeFirewallRule("/opt/th/bin/winsvs");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(said, (Lines{"Firewall: allowed TCP ports 5858 and 15858 with ufw",
                           "Firewall: removed the rule for TCP ports 5858 and 15858 from ufw",
                           "Firewall: -install added no rule; nothing to remove (skipped)"}));
    EXPECT_EQ(Calls().size(), 4u); // status, show added, allow, one delete
}

// All three tools are installed but refuse or report that they are not running. Each is asked
// once, in the order ufw, firewalld, nftables, and no changing command may follow.
TEST_F(Firewall, NothingActiveNothingChanged) {
    Tool("ufw", {{"status", "ERROR: You need to be root to run this script", 1}});
    Tool("firewall-cmd", {{"--state", "not running", 252}});
    Tool("nft", {{"list chain inet filter input", "Error: No such file or directory", 1}});
    EXPECT_EQ(AddFirewallRule("/opt/th/bin/winsvs").added, "");
    EXPECT_EQ(Calls(),
              (Lines{"ufw status", "firewall-cmd --state", "nft list chain inet filter input"}));
}

TEST_F(Firewall, NoToolInstalledIsSaid) {
    EXPECT_EQ(AddFirewallRule("/opt/th/bin/winsvs").line,
              "Firewall: no active ufw or firewalld and no nftables input filter found; TCP ports "
              "5858 and 15858 left as they are (skipped)");
    EXPECT_FALSE(std::filesystem::exists(dir / "calls"));
}

} // namespace

namespace {

TEST(ReservedPorts, ListsMergeAndGiveBackOnlyOurs) {
    struct Case {
        std::string list, change;
        bool add;
        std::string result;
    };
    // Lists come out sorted, with neighbouring ports joined: 58579 next to 58580-58582 becomes
    // 58579-58582. Removing cuts a range, so 58580-58590 keeps 58583-58590, and ports that are not
    // listed are ignored. In the last row the change is empty and only the reading counts: words,
    // a reversed range, a port above 65535 and trailing letters are dropped.
    const std::vector<Case> cases = {
        {"", panel::kReservedPorts, true, "5858,15858,58580-58582"},
        {"8080,58579", panel::kReservedPorts, true, "5858,8080,15858,58579-58582"},
        {"5858,15858,58580-58582", panel::kReservedPorts, true, "5858,15858,58580-58582"},
        {"1000-1002,58580-58590", panel::kReservedPorts, false, "1000-1002,58583-58590"},
        {"58580-58582", panel::kReservedPorts, false, ""},
        {" 9000 , junk,7-3,70000,1-2x", "", true, "9000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panel::ChangePortList(c.list, c.change, c.add), c.result) << c.list;
}

// Two files are involved: conf is read at boot and proc stands for the running kernel's list. The
// folder sysctl.d does not exist yet, so the step has to create it.
TEST(ReservedPorts, InstallKeepsThemForBootAndTakesThemNowRemovalGivesThemBack) {
    testsupport::TempDir dir;
    const std::string conf = dir / "sysctl.d/60-tessarhost.conf";
    const std::string proc = dir / "ip_local_reserved_ports";
    Write(proc, "8080\n");
    std::string said = ReserveStackPorts(conf, proc);
    EXPECT_NE(said.find("taken out of the ephemeral range now"), std::string::npos) << said;
    EXPECT_NE(testsupport::ReadFile(conf).find(
                  "net.ipv4.ip_local_reserved_ports = 5858,15858,58580-58582"),
              std::string::npos);
    // The port reserved by someone else, 8080, is merged into the running list but not written to
    // conf, which names only our own.
    EXPECT_EQ(testsupport::ReadFile(proc), "5858,8080,15858,58580-58582\n");

    said = ReleaseStackPorts(conf, proc);
    EXPECT_FALSE(std::filesystem::exists(conf)) << said;
    // Only our ports are taken out again, so the list is back to what it was before.
    EXPECT_EQ(testsupport::ReadFile(proc), "8080\n");

    // A read-only /proc/sys (a container): said, and the install goes on.
    said = ReserveStackPorts(conf, dir / "missing/ip_local_reserved_ports");
    // The folder "missing" does not exist, so the write fails even for root. The file for the next
    // boot must be written all the same.
    EXPECT_NE(said.find("(skipped)"), std::string::npos) << said;
    EXPECT_TRUE(std::filesystem::exists(conf));
}

} // namespace
