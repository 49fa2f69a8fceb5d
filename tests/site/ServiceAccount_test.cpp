// The backend's switch from root to the web server's account: which account, the user files
// given to it without following what the account planted there, and the switch itself.
// Root only (as the service runs when the stack is started by root).
#include "site/core/ServiceAccount.h"
#include "site/core/SiteError.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ServiceAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        const passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        nobody = {pw->pw_name, pw->pw_uid, pw->pw_gid};
    }

    static uid_t OwnerOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_uid;
    }

    testsupport::TempDir dir;
    site::ServiceAccount nobody;
};

TEST_F(ServiceAccountTest, AccountIsTheFolderOwnerOrWwwData) {
    struct Case {
        const char* what;
        uid_t owner;
        std::string expected;
    };
    const Case cases[] = {
        {"root's folder", 0, "www-data"},
        {"an account's folder", nobody.uid, "nobody"},
        {"an owner without a name", 54321, "www-data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir / "program";
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        site::ServiceAccount a = site::WebAccountFor(folder);
        EXPECT_EQ(a.name, c.expected);
        const passwd* pw = ::getpwnam(c.expected.c_str());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(a.uid, pw->pw_uid);
        EXPECT_EQ(a.gid, pw->pw_gid);
    }
    EXPECT_THROW(site::WebAccountFor(dir / "missing"), site::SiteError);
}

// What the account may have planted in its folder: a link to a file or folder outside, a
// second name of a file outside, a named pipe. None of them leads the walk out of the tree.
TEST_F(ServiceAccountTest, GiveTreeTakesTheTreeButNothingItLeadsTo) {
    const std::string outside = dir / "outside";
    const std::string tree = dir / "userdata";
    fs::create_directories(outside + "/folder");
    std::ofstream(outside + "/secret") << "root's";
    std::ofstream(outside + "/folder/file") << "root's";
    fs::create_directories(tree + "/media/7/deeper");
    std::ofstream(tree + "/a.mp3") << "a";
    std::ofstream(tree + "/media/7/b.mp4") << "b";
    fs::create_symlink(outside + "/secret", tree + "/link");
    fs::create_symlink(outside + "/folder", tree + "/media/linked-folder");
    fs::create_hard_link(outside + "/secret", tree + "/second-name");
    ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0600), 0);

    site::GivenTree given = site::GiveTree(tree, nobody.uid, nobody.gid);
    // The folder, a.mp3, media, media/7, media/7/deeper, media/7/b.mp4.
    EXPECT_EQ(given.changed, 6u);
    EXPECT_EQ(given.skipped, 4u);
    for (const char* p : {"", "/a.mp3", "/media", "/media/7", "/media/7/deeper", "/media/7/b.mp4"})
        EXPECT_EQ(OwnerOf(tree + p), nobody.uid) << p;
    for (const std::string& p : {outside + "/secret", outside + "/folder", outside + "/folder/file",
                                 tree + "/link", tree + "/media/linked-folder"})
        EXPECT_EQ(OwnerOf(p), 0u) << p;

    // Given already: nothing changes the second time.
    given = site::GiveTree(tree, nobody.uid, nobody.gid);
    EXPECT_EQ(given.changed, 0u);
    EXPECT_EQ(given.skipped, 4u);

    // A folder that is missing is made.
    given = site::GiveTree(dir / "new/userdata", nobody.uid, nobody.gid);
    EXPECT_EQ(given.changed, 1u);
    EXPECT_EQ(OwnerOf(dir / "new/userdata"), nobody.uid);
}

TEST_F(ServiceAccountTest, DropLeavesNoWayBackToRoot) {
    const std::string secret = dir / "secret";
    std::ofstream(secret) << "root's";
    ::chmod(secret.c_str(), 0600);
    ::chmod(dir.path().c_str(), 0755);
    // In a child: the switch is for good.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 0;
        try {
            site::DropTo(nobody);
            uid_t r, e, s;
            ::getresuid(&r, &e, &s);
            if (r != nobody.uid || e != nobody.uid || s != nobody.uid)
                code = 2;
            else if (::setuid(0) == 0 || ::setgid(0) == 0)
                code = 3;
            else if (::prctl(PR_GET_DUMPABLE) != 0)
                code = 4;
            else if (::open(secret.c_str(), O_RDONLY) >= 0)
                code = 5;
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 threw, 2 ids, 3 root regained, 4 dumpable, 5 read";

    // Asked to run as root, it refuses before changing anything.
    EXPECT_THROW(site::DropTo({"root", 0, 0}), site::SiteError);
    EXPECT_EQ(::geteuid(), 0u);
}

} // namespace
