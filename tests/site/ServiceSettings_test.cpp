// The file service's limits from conf/web.json: the named keys, and the older name of the
// transfer slots still honoured.
#include "site/core/ServiceSettings.h"
#include "site/core/SiteError.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Each stream is a temporary that closes at the end of its statement, so both files are complete
// before they are loaded. Opening web.json truncates it, which lets one folder serve case after
// case.
site::FileServiceOptions FilesFrom(const testsupport::TempDir& dir, const std::string& web) {
    std::ofstream(dir / "web.json") << web;
    std::ofstream(dir / "proxy.json") << "{}";
    return site::LoadServiceSettings(dir / "web.json", dir / "proxy.json").files;
}

TEST(ServiceSettings, FileServiceLimits) {
    testsupport::TempDir dir;
    // Expected values for keys left out come from a default-constructed object, so changing a
    // default needs no change here.
    const site::FileServiceOptions defaults;
    struct Case {
        const char* web;
        int transfers, tokenMs, perAddress, waiting, queued, queueMs;
    };
    // The older key alone sets the transfers to 7; with both present, fileMaxTransfers wins and
    // gives 9. The last case sets the other five limits and leaves transfers at the default.
    const Case cases[] = {
        {"{}", defaults.maxTransfers, defaults.tokenTimeoutMs, defaults.maxPerAddress,
         defaults.maxWaiting, defaults.maxQueued, defaults.queueWaitMs},
        {R"({"fileMaxConnections": 7})", 7, defaults.tokenTimeoutMs, defaults.maxPerAddress,
         defaults.maxWaiting, defaults.maxQueued, defaults.queueWaitMs},
        {R"({"fileMaxConnections": 7, "fileMaxTransfers": 9})", 9, defaults.tokenTimeoutMs,
         defaults.maxPerAddress, defaults.maxWaiting, defaults.maxQueued, defaults.queueWaitMs},
        {R"({"fileTokenTimeoutMs": 1500, "fileMaxPerAddress": 4, "fileMaxWaiting": 100,
             "fileMaxQueued": 10, "fileQueueWaitMs": 2500})",
         defaults.maxTransfers, 1500, 4, 100, 10, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.web);
        auto f = FilesFrom(dir, c.web);
        EXPECT_EQ(f.maxTransfers, c.transfers);
        EXPECT_EQ(f.tokenTimeoutMs, c.tokenMs);
        EXPECT_EQ(f.maxPerAddress, c.perAddress);
        EXPECT_EQ(f.maxWaiting, c.waiting);
        EXPECT_EQ(f.maxQueued, c.queued);
        EXPECT_EQ(f.queueWaitMs, c.queueMs);
    }
    // Zero is refused with an error instead of being read as "no limit" or replaced by the
    // default.
    EXPECT_THROW(FilesFrom(dir, R"({"fileMaxPerAddress": 0})"), site::SiteError);
}

} // namespace
