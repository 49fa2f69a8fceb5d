/*
 * Checks how the configuration, state, runtime, temporary and program folders are derived from the
 * environment and from overrides. Folder results are expected to end in a slash, so callers can
 * append a name directly. Environment variables belong to the whole process, so the tests change
 * them through an EnvGuard that restores them.
 */
#include "common/Paths.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace {
// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Remembers only the value found at the first call for a name; later calls in a loop would
    // otherwise save a test value as the original. A null value unsets the variable.
    void Set(const char* name, const char* value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        // Runs on leaving the scope, also after a failed fatal assertion. An empty optional means
        // the variable was not set before.
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(Paths, XdgFoldersAndTheirFallbacks) {
    EnvGuard env;
    env.Set("HOME", "/home/tester");
    struct Case {
        // Empty, unset and relative values all lead to the same fallback below HOME, and a slash
        // is added only where it is missing.
        const char* value; // of the XDG variable; a relative one is ignored
        std::string config, state;
    } cases[] = {
        {"/x/y", "/x/y/", "/x/y/"},
        {"/x/y/", "/x/y/", "/x/y/"},
        {"relative", "/home/tester/.config/", "/home/tester/.local/state/"},
        {"", "/home/tester/.config/", "/home/tester/.local/state/"},
        {nullptr, "/home/tester/.config/", "/home/tester/.local/state/"},
    };
    for (const auto& c : cases) {
        env.Set("XDG_CONFIG_HOME", c.value);
        env.Set("XDG_STATE_HOME", c.value);
        EXPECT_EQ(th::ConfigHome(), c.config);
        EXPECT_EQ(th::StateHome(), c.state);
    }
}

TEST(Paths, RuntimeAndTemporaryFoldersArePrivate) {
    EnvGuard env;
    testsupport::TempDir tmp;
    env.Set("TMPDIR", tmp.path().c_str());
    // With this variable unset, the runtime folder must be made below TMPDIR, open to its owner
    // alone.
    env.Set("XDG_RUNTIME_DIR", nullptr);
    const std::string runtime = th::RuntimeDir();
    EXPECT_EQ(runtime.rfind(tmp.path(), 0), 0u) << runtime;
    EXPECT_EQ(runtime.back(), '/');
    EXPECT_EQ(Mode(runtime), 0700u);

    // The same prefix twice must still give two folders.
    const std::string a = th::MakeTempDir("t-"), b = th::MakeTempDir("t-");
    EXPECT_NE(a, b);
    EXPECT_EQ(Mode(a), 0700u);
    const std::string f = th::MakeTempFile(a, "f-");
    EXPECT_EQ(f.rfind(a + "f-", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_regular_file(f));
    EXPECT_EQ(Mode(f), 0600u);
    // The parent folder is not created on demand.
    EXPECT_THROW(th::MakeTempFile(tmp / "missing", "f-"), std::system_error);

    env.Set("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(th::RuntimeDir(), "/run/user/4242/");
}

TEST(Paths, ProgramFolderEndsInASlashAndCanBeSet) {
    std::string real = th::ProgramFolder();
    EXPECT_EQ(real.back(), '/');
    // Looks for this test's own executable, so renaming the test program means changing this name.
    EXPECT_TRUE(std::filesystem::exists(real + "common_Paths_test"));
    // Given without a slash, to show that one is added.
    th::SetProgramFolder("/opt/tessar");
    EXPECT_EQ(th::ProgramFolder(), "/opt/tessar/");
    th::SetProgramFolder("");
    EXPECT_EQ(th::ProgramFolder(), real);
}
} // namespace
