// Backup and restore from the window of an account that is not root, for a stack the system
// keeps: through pkexec (a stand-in on PATH that runs the program, or refuses as polkit does),
// with the archive passing through the program's standard output and input.
#include "common/Shell.h"
#include "common/Tasks.h"
#include "panel/core/AuthorisedCommands.h"
#include "tests/panel/BackupTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
using namespace backuptest;

// Two shell scripts stand in for the real programs: pkexec in the tools folder and tessarhost in
// the staged program folder. Both leave their traces as files (pkexec.calls, tessarhost.received),
// which the tests read back after Run returns.
class Authorised : public testing::Test {
protected:
    void SetUp() override {
        th::SetDispatcher(&ui);
        th::SetShellOpenHandler([this](const std::string& t) { opened.push_back(t); });
        // The call is logged before the deny file is looked for, so a refused call is logged too.
        // Creating or removing that file switches the refusal on and off without rewriting the
        // script.
        WriteScript(tools + "pkexec", "echo \"$*\" >> '" + staged.dir / "pkexec.calls" +
                                          "'\n[ -e '" + staged.dir / "deny" +
                                          "' ] && exit 126\nexec \"$@\"\n");
        // The program as root would run it: the archive on standard output, the restore's
        // archive from standard input.
        WriteScript(
            staged.prog + "tessarhost",
            "[ -e \"$0.fail\" ] && { echo 'mysqldump: server has gone away' >&2; exit 1; }\n"
            "case \"$1 $2\" in\n"
            "'-backup -') echo 'Backuping Database' >&2; echo 'Packaging' >&2;"
            " printf 'PK archive bytes'; exit 0;;\n"
            "'-restore -') cat > \"$0.received\"; echo 'Restoring'; "
            "echo 'Restore data successfully'; exit 0;;\n"
            "esac\nexit 3\n");
        oldPath = std::getenv("PATH");
        setenv("PATH", (tools + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        // Tasks that are still running may use PATH, the dispatcher and the open handler, so they
        // have to end before any of these is put back. The last two refer to this fixture and must
        // not outlive it.
        TNWTaskThread::WaitAll();
        setenv("PATH", oldPath.c_str(), 1);
        th::SetShellOpenHandler({});
        th::SetDispatcher(nullptr);
    }
    void Run(void (*command)(panel::ProgressHost&, th::Prompt&), RecordingHost& host,
             ScriptedPrompt& prompt) {
        command(host, prompt);
        // Waiting comes first so that whatever the tasks posted is already queued when
        // ProcessPending delivers it. The other way round, late events would be missing from the
        // host's list.
        TNWTaskThread::WaitAll();
        ui.ProcessPending();
    }

    // Must stay above tools, whose initialiser reads staged.dir: members are initialised in the
    // order they are declared.
    StagedFolder staged;
    std::string tools = staged.dir / "tools/";
    std::string oldPath;
    th::QueueDispatcher ui;
    std::vector<std::string> opened;
};

TEST_F(Authorised, BackupWrittenByThisAccountFromTheProgramsOutput) {
    RecordingHost host(ui);
    // Yes also answers the closing question about viewing the file, which is why a folder is
    // opened at the end. BoxesInto puts the boxes into the host's own event list, so their order
    // among the progress events is checked too.
    ScriptedPrompt prompt(th::Prompt::Answer::Yes, BoxesInto(host));
    // Given without an extension: the archive is expected at site.tshbackup, so the command has to
    // add it.
    prompt.saveNames = {staged.dir / "saved/site"};
    fs::create_directories(staged.dir / "saved");
    Run(&panel::AuthorisedBackupCommand, host, prompt);
    EXPECT_EQ(testsupport::ReadFile(staged.dir / "saved/site.tshbackup"), "PK archive bytes");
    EXPECT_FALSE(fs::exists(staged.dir / "saved/site.tshbackup.part"));
    // The script appends one line a call, so comparing the whole file also proves that pkexec ran
    // exactly once.
    EXPECT_EQ(testsupport::ReadFile(staged.dir / "pkexec.calls"),
              staged.prog + "tessarhost -backup -\n");
    EXPECT_EQ(host.Events(),
              (std::vector<std::string>{
                  "show", "progress Backuping Database 0 marquee", "progress Packaging 0 marquee",
                  "done", "box Backup data successfully, Will you want to view the file?"}));
    EXPECT_EQ(opened, std::vector<std::string>{staged.dir / "saved"});
}

// Refused, failed, or no pkexec at all: a box says which, and no file (not even a part) stays.
TEST_F(Authorised, BackupFailuresLeaveNoFile) {
    struct Case {
        const char* what;
        std::string setup; // a file to create: the refusal, the failure
        bool noPkexec;
        const char* box;
    } cases[] = {
        {"refused", staged.dir / "deny", false,
         "box The backup needs an administrator's authorisation, which was not given. Members "
         "of the group tessarhost need no password."},
        {"failed", staged.prog + "tessarhost.fail", false,
         "box The backup failed:\nmysqldump: server has gone away"},
        {"no pkexec", "", true,
         "box The backup needs an administrator's authorisation, and pkexec (Debian package "
         "pkexec) cannot be run."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty setup means that there is no file to create, as in the case without pkexec.
        if (!c.setup.empty())
            WriteFile(c.setup, "");
        // PATH becomes this one folder, without the tools folder or the old value, so no pkexec
        // can be found.
        if (c.noPkexec)
            setenv("PATH", (staged.dir / "nothing").c_str(), 1);
        RecordingHost host(ui);
        ScriptedPrompt prompt(th::Prompt::Answer::No, BoxesInto(host));
        prompt.saveNames = {staged.dir / "site.tshbackup"};
        Run(&panel::AuthorisedBackupCommand, host, prompt);
        EXPECT_FALSE(fs::exists(staged.dir / "site.tshbackup"));
        EXPECT_FALSE(fs::exists(staged.dir / "site.tshbackup.part"));
        ASSERT_FALSE(host.Events().empty());
        // Only the last event is compared, since progress may be reported before the failure.
        EXPECT_EQ(host.Events().back(), c.box);
        // The next case needs a clean start: a deny file left here would turn the "failed" case
        // into another refusal.
        if (!c.setup.empty())
            fs::remove(c.setup);
        setenv("PATH", (tools + ":" + oldPath).c_str(), 1);
    }
}

TEST_F(Authorised, RestoreFeedsTheArchiveToTheProgram) {
    // The explicit length carries the text past its embedded zero: 19 characters as written, plus
    // the literal's own closing zero, make 20 bytes. A restore that treated the archive as text
    // would lose the end.
    WriteFile(staged.dir / "old.tshbackup", std::string("PK\x03\x04 old site\0bytes", 20));
    RecordingHost host(ui);
    ScriptedPrompt prompt(th::Prompt::Answer::Yes, BoxesInto(host));
    prompt.openNames = {staged.dir / "old.tshbackup"};
    Run(&panel::AuthorisedRestoreCommand, host, prompt);
    EXPECT_EQ(testsupport::ReadFile(staged.prog + "tessarhost.received"),
              testsupport::ReadFile(staged.dir / "old.tshbackup"));
    ASSERT_FALSE(host.Events().empty());
    EXPECT_EQ(host.Events().front(), "box Are you sure to restore to a backup? the new data will "
                                     "be cleared, we recommend you backup first.");
    EXPECT_EQ(host.Events().back(), "box Restoring\nRestore data successfully");

    // A file this account cannot open never reaches the program.
    RecordingHost again(ui);
    ScriptedPrompt prompt2(th::Prompt::Answer::Yes, BoxesInto(again));
    prompt2.openNames = {staged.dir / "missing.tshbackup"};
    // The first restore has already logged a call. Without removing the log, the check below would
    // find that old call.
    fs::remove(staged.dir / "pkexec.calls");
    Run(&panel::AuthorisedRestoreCommand, again, prompt2);
    EXPECT_FALSE(fs::exists(staged.dir / "pkexec.calls"));
    EXPECT_NE(again.Events().back().find("missing.tshbackup: No such file"), std::string::npos)
        << again.Events().back();
}

} // namespace
