/*
 * Checks splitting and quoting of command lines, running programs with and without waiting, and
 * handing targets to an opener. The string tests are pure tables, while the others start real
 * child processes and judge them by exit code, by files written into a temporary folder and by the
 * children listed in /proc. The dispatcher and the open handler are process-wide, so a test that
 * installs one takes it out again before it ends. The tests of unwaited programs poll, since the
 * effect may come after the call has returned.
 */
#include "common/Shell.h"
#include "common/Tasks.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

// Children of this process, zombies included: a zombie never leaves this list.
int ChildCount() {
    int count = 0;
    DIR* dir = opendir("/proc");
    while (dirent* e = readdir(dir)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // Entries that are not processes have no such line, and a process can end between readdir
        // and the open; both are skipped. /proc/self does pass, but its parent is not this
        // process, so it is not counted.
        if (!std::getline(stat, line))
            continue;
        // The program name stands in parentheses and may itself hold blanks or a ')', so parsing
        // starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid && ppid == getpid())
            ++count;
    }
    closedir(dir);
    return count;
}

// Tries up to 200 times with 50 ms between tries, about ten seconds, and once more at the end. The
// predicate runs repeatedly, so it must bear being called again.
template <class Pred> bool Eventually(Pred pred) {
    for (int i = 0; i < 200; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

struct SplitCase {
    const char* line;
    Args args;
};

class SplitCommandLineCases : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineCases, Splits) {
    EXPECT_EQ(th::SplitCommandLine(GetParam().line), GetParam().args) << GetParam().line;
}

// Backslashes are special only in front of a quote, where each pair gives one backslash and an odd
// one left over makes the quote literal. So three and a quote give \" as text, two and a quote
// give one backslash and open quoting, and a\\b keeps both. Blank input gives no arguments at all,
// yet an explicit "" gives an empty one, and an unclosed quote runs to the end of the line.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandLineCases,
    testing::Values(
        SplitCase{"", {}}, SplitCase{"   \t ", {}}, SplitCase{"prog", {"prog"}},
        SplitCase{"  prog  ", {"prog"}}, SplitCase{"prog a\tb   c", {"prog", "a", "b", "c"}},
        SplitCase{R"("/opt/exam dir/bin/tshredis" --port 58582)",
                  {"/opt/exam dir/bin/tshredis", "--port", "58582"}},
        SplitCase{R"("C:\Program Files\app.exe" -a)", {R"(C:\Program Files\app.exe)", "-a"}},
        // The program name knows no escapes and ends at its closing quote.
        SplitCase{R"(dir\sub\ x)", {R"(dir\sub\)", "x"}},
        SplitCase{R"("a b"c d)", {"a b", "c", "d"}}, SplitCase{R"(p "a b" c)", {"p", "a b", "c"}},
        SplitCase{R"(p a"b c"d)", {"p", "ab cd"}}, SplitCase{R"(p "" x "")", {"p", "", "x", ""}},
        SplitCase{R"(p a\\b a\b\)", {"p", R"(a\\b)", R"(a\b\)"}},
        SplitCase{R"(p a\"b)", {"p", R"(a"b)"}}, SplitCase{R"(p a\\\"b)", {"p", R"(a\"b)"}},
        SplitCase{R"(p a\\"b c")", {"p", R"(a\b c)"}},
        SplitCase{R"(p "C:\dir\\" next)", {"p", R"(C:\dir\)", "next"}},
        SplitCase{R"(p "C:\dir\" next)", {"p", R"(C:\dir" next)"}},
        // A doubled quote inside quotes is a literal quote and also ends the quoting.
        SplitCase{R"(p "a""b" c)", {"p", R"(a"b c)"}},
        SplitCase{R"(p "a""b c)", {"p", R"(a"b)", "c"}}, SplitCase{R"(p """" x)", {"p", R"(" x)"}},
        SplitCase{R"(p "unterminated arg)", {"p", "unterminated arg"}},
        SplitCase{"\"/tmp/考试 目录/程序\" \"ü ñ\" 名字", {"/tmp/考试 目录/程序", "ü ñ", "名字"}}));

TEST(QuoteArgument, RoundTripsThroughSplit) {
    const Args args = {"plain",  "a b",         "",        "a\"b",          R"(a\b)",
                       R"(t\)",  R"(t space\)", R"(\")",   R"(\\"x\\)",     "考试 目录",
                       "tab\tx", "\"\"",        "new\nln", "--opt=\"v w\"", "x\\\\ y\\"};
    // The first word is parsed by the program name's own rules, so a plain name goes first and the
    // quoted values are all read as arguments.
    Args expected = {"prog"};
    expected.insert(expected.end(), args.begin(), args.end());
    // Quoting only where needed and forced quoting may produce different lines, but both must
    // split back into the same list.
    for (bool always : {false, true}) {
        std::string line = "prog";
        for (const auto& a : args)
            line += " " + th::QuoteArgument(a, always);
        EXPECT_EQ(th::SplitCommandLine(line), expected) << line;
    }
    EXPECT_EQ(th::QuoteArgument("plain"), "plain");
    EXPECT_EQ(th::QuoteArgument("plain", true), "\"plain\"");
    EXPECT_EQ(th::QuoteArgument("a b"), "\"a b\"");
}

TEST(ShellExecuteAndWait, ExitCodesAndFailures) {
    testsupport::TempDir dir;
    // A failed start gives -1 whether or not the caller waits, so a missing program is not
    // mistaken for one that is still running.
    EXPECT_EQ(ShellExecuteAndWait("open", dir / "missing", "", "", th::kShowHidden, true), -1);
    EXPECT_EQ(ShellExecuteAndWait("open", dir / "missing", "", "", th::kShowHidden, false), -1);
    EXPECT_EQ(ShellExecuteAndWait("open", "", "", "", th::kShowHidden, true), -1);
    EXPECT_EQ(ShellExecuteAndWait("open", "/bin/sh", "-c \"exit 3\"", "", th::kShowHidden, true),
              3);
    // A bare name without a slash is looked up in PATH.
    EXPECT_EQ(ShellExecuteAndWait("open", "sh", "-c \"exit 0\"", "", th::kShowHidden, true), 0);
    // A working folder that does not exist fails the call instead of running the program somewhere
    // else.
    EXPECT_EQ(
        ShellExecuteAndWait("open", "/bin/sh", "-c true", dir / "no-folder", th::kShowHidden, true),
        -1);
}

TEST(ShellExecuteAndWait, ParametersAreSplitNotInterpretedByAShell) {
    testsupport::TempDir dir;
    // The script prints each argument in brackets. The word sh after it fills $0, so "$@" starts
    // at "a b". Were another shell to read this line, it would expand $HOME, strip the single
    // quotes and run touch x as a command of its own.
    std::string params =
        R"(-c "printf '[%s]' \"$@\" > out.txt" sh "a b" $HOME "q\"uote" 'single' ;touch x)";
    // The temporary folder is the working folder, so out.txt lands there, and so would x.
    EXPECT_EQ(ShellExecuteAndWait("open", "/bin/sh", params, dir.path(), th::kShowHidden, true), 0);
    EXPECT_EQ(testsupport::ReadFile(dir / "out.txt"),
              R"([a b][$HOME][q"uote]['single'][;touch][x])");
    struct stat st {};
    EXPECT_NE(::stat((dir / "x").c_str(), &st), 0);
}

TEST(ShellExecuteAndWait, WithoutWaitReportsStillActiveAndLeavesNoZombie) {
    // The count cannot tell one child from another, so it must start at zero for the checks below
    // to mean anything.
    ASSERT_EQ(ChildCount(), 0);
    EXPECT_EQ(ShellExecuteAndWait("open", "/bin/sh", "-c \"sleep 1; exit 3\"", "", th::kShowHidden,
                                  false),
              th::kStillActive);
    EXPECT_EQ(ChildCount(), 1);
    // A finished child stays in /proc until its parent collects it. The test never does so itself,
    // so reaching zero shows that the code under test did.
    EXPECT_TRUE(Eventually([] { return ChildCount() == 0; }))
        << "the finished child stays a zombie";
}

TEST(ShellExecuteAndWait, WaitingOnTheUiThreadKeepsHandlingItsQueue) {
    th::QueueDispatcher dispatcher;
    th::SetDispatcher(&dispatcher);
    bool handled = false;
    int childrenSeen = 0;
    // Posted before the child starts and never pumped by the test, so this step can run only from
    // inside the waiting call.
    dispatcher.Post([&] {
        handled = true;
        childrenSeen = ChildCount(); // the child still runs while the queue is served
    });
    EXPECT_EQ(ShellExecuteAndWait("open", "/bin/sh", "-c \"sleep 1.5; exit 4\"", "",
                                  th::kShowHidden, true),
              4);
    // The dispatcher is a local object; the global pointer has to go before it does.
    th::SetDispatcher(nullptr);
    EXPECT_TRUE(handled);
    EXPECT_EQ(childrenSeen, 1);
}

TEST(ShellOpen, GoesToTheHandlerOrToXdgOpen) {
    Args opened;
    th::SetShellOpenHandler([&](const std::string& t) { opened.push_back(t); });
    ShellOpen("http://127.0.0.1:5858/index.php?a=1&b=2");
    ShellOpen("mailto:someone@example.invalid");
    th::SetShellOpenHandler(nullptr);
    EXPECT_EQ(opened,
              (Args{"http://127.0.0.1:5858/index.php?a=1&b=2", "mailto:someone@example.invalid"}));

    // Without a handler the target goes to xdg-open as one argument; a stand-in records it.
    // As root it goes through runuser to the desktop user behind sudo, never to a root browser.
    testsupport::TempDir dir;
    const bool root = ::geteuid() == 0;
    std::ofstream(dir / (root ? "runuser" : "xdg-open"))
        << "#!/bin/sh\nIFS='|'; printf '%s|%s' \"$#\" \"$*\" > \"$0.tmp\"\nmv \"$0.tmp\" "
           "\"$0.out\"\n";
    const std::string out = dir / (root ? "runuser.out" : "xdg-open.out");
    ::chmod((dir / (root ? "runuser" : "xdg-open")).c_str(), 0755);
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    // Root needs a desktop user to act for. With both variables unset there is none, and 65534 has
    // to resolve to a user name for runuser.
    if (root) {
        ::unsetenv("PKEXEC_UID");
        ::unsetenv("SUDO_UID");
        EXPECT_FALSE(th::CanOpenOnDesktop());
        ::setenv("SUDO_UID", "65534", 1); // nobody
        EXPECT_TRUE(th::CanOpenOnDesktop());
    } else {
        EXPECT_TRUE(th::CanOpenOnDesktop());
    }
    // The blanks and the semicolon must arrive inside a single argument. The leading count proves
    // it: 1 for xdg-open, and 8 through runuser, where the target is the eighth.
    ShellOpen("/tmp/a file; rm -rf x");
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("SUDO_UID");
    EXPECT_TRUE(Eventually([&] { return !testsupport::ReadFile(out).empty(); }));
    EXPECT_EQ(testsupport::ReadFile(out),
              root ? "8|-u|nobody|--|env|XDG_RUNTIME_DIR=/run/user/65534|DBUS_SESSION_BUS_ADDRESS="
                     "unix:path=/run/user/65534/bus|xdg-open|/tmp/a file; rm -rf x"
                   : "1|/tmp/a file; rm -rf x");
}

// Values from the settings store and config.ini reach the opener: one that begins with "-"
// would be read as an option, so only web and mail addresses (and, for ShellOpen, absolute
// paths) are handed over.
TEST(ShellOpen, OnlyWebAddressesAndAbsolutePathsAreOpened) {
    // The flag web is expected from IsWebAddress and ShellOpenWebAddress, and openable from
    // IsOpenableTarget and ShellOpen.
    struct Case {
        std::string target;
        bool web, openable;
    };
    // The scheme is matched without regard to case and needs something after it that does not
    // begin with "-". A line break is refused in addresses and paths alike; a space is refused in
    // an address, although the test above opens a path that has some.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:5858/x", true, true},
        {"HTTPS://example.invalid/", true, true},
        {"mailto:support@example.invalid", true, true},
        {"/home/admin/backups", false, true},
        {"--help", false, false},
        {"-display=:1", false, false},
        {"mailto:--help", false, false},
        {"http://-x", false, false},
        {"file:///etc/shadow", false, false},
        {"javascript:alert(1)", false, false},
        {"www.example.invalid", false, false},
        {"http://", false, false},
        {"mailto:", false, false},
        {"http://a b", false, false},
        {"http://a\nb", false, false},
        {"/tmp/a\nb", false, false},
        {"", false, false},
    };
    Args opened;
    th::SetShellOpenHandler([&](const std::string& t) { opened.push_back(t); });
    for (const auto& c : cases) {
        // The check and the opener are tested side by side, so that a target the check refuses
        // can't still reach the handler.
        EXPECT_EQ(th::IsWebAddress(c.target), c.web) << c.target;
        EXPECT_EQ(th::IsOpenableTarget(c.target), c.openable) << c.target;
        opened.clear();
        ShellOpen(c.target);
        EXPECT_EQ(opened.size(), c.openable ? 1u : 0u) << c.target;
        opened.clear();
        ShellOpenWebAddress(c.target);
        EXPECT_EQ(opened.size(), c.web ? 1u : 0u) << c.target;
    }
    th::SetShellOpenHandler(nullptr);
}

} // namespace
