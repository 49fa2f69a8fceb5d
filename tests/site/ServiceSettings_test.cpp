// The servers' limits from conf/web.json and conf/proxy.json: the named keys, the older names
// still honoured, and values refused.
#include "site/core/ServiceSettings.h"
#include "site/core/SiteError.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Writes a web.json and a proxy.json into a temporary directory, loads them through
// LoadServiceSettings and compares the resulting fields, or the SiteError thrown, with what each
// case expects. Both files are rewritten on every call, so one directory serves a whole table of
// cases and no key carries over from the case before. Each stream is a temporary that closes at
// the end of its statement, which puts the text in the file before the load reads it.
site::ServiceSettings From(const testsupport::TempDir& dir, const std::string& web,
                           const std::string& proxy = "{}") {
    std::ofstream(dir / "web.json") << web;
    std::ofstream(dir / "proxy.json") << proxy;
    return site::LoadServiceSettings(dir / "web.json", dir / "proxy.json");
}

site::FileServiceOptions FilesFrom(const testsupport::TempDir& dir, const std::string& web) {
    return From(dir, web).files;
}

TEST(ServiceSettings, FileServiceLimits) {
    testsupport::TempDir dir;
    // Expected values for absent keys come from a default-constructed object, so changing a
    // default needs no edit here.
    const site::FileServiceOptions defaults;
    struct Case {
        const char* web;
        int transfers, tokenMs, perAddress, waiting, queued, queueMs;
    };
    // Rows are positional, in the order of the fields above. With fileMaxConnections 7 alone
    // maxTransfers is 7; with fileMaxTransfers 9 beside it, 9 wins.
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
    EXPECT_THROW(FilesFrom(dir, R"({"fileMaxPerAddress": 0})"), site::SiteError);
}

// The web port's limits: both kinds of field, the waiting requests' older place in proxy.json
// that web.json overrides, and values refused with the key named.
TEST(ServiceSettings, WebServerLimits) {
    testsupport::TempDir dir;
    const site::WebServerOptions defaults;
    // The two proxy.json keys land in fields of other names: connectTimeoutMs in
    // upstreamConnectTimeoutMs, maxConnections in maxQueued.
    auto w = From(dir, R"({"headTimeoutMs": 4000, "maxHeadBytes": 32768, "threads": 8})",
                  R"({"connectTimeoutMs": 700, "maxConnections": 40})")
                 .web;
    EXPECT_EQ(w.headTimeoutMs, 4000);
    EXPECT_EQ(w.maxHeadBytes, 32768u);
    EXPECT_EQ(w.threads, 8);
    EXPECT_EQ(w.upstreamConnectTimeoutMs, 700);
    EXPECT_EQ(w.maxQueued, 40);
    // Named in neither file, so it keeps its default.
    EXPECT_EQ(w.maxBodyBytes, defaults.maxBodyBytes);
    EXPECT_EQ(From(dir, R"({"maxQueued": 9})", R"({"maxConnections": 40})").web.maxQueued, 9);

    struct Bad {
        const char* web;
        const char* message;
    };
    // 4294967297 is 2^32 + 1: its low 32 bits are 1, so a check for a positive value made after
    // narrowing would accept it.
    const Bad bad[] = {
        {R"({"threads": 0})", "\"threads\" must be a positive whole number"},
        {R"({"threads": -3})", "\"threads\" must be a positive whole number"},
        {R"({"headTimeoutMs": 2.5})", "\"headTimeoutMs\" must be a positive whole number"},
        {R"({"maxHeadFields": "100"})", "\"maxHeadFields\" must be a positive whole number"},
        // Past the field's range: once cut to a small or negative number.
        {R"({"threads": 4294967297})", "\"threads\" is too large"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.web);
        try {
            From(dir, b.web);
            // Reached only when nothing was thrown; it records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "taken";
        } catch (const site::SiteError& e) {
            // A substring match, so the message may carry more text around the expected part.
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    // A size field takes what an int could not.
    EXPECT_EQ(From(dir, R"({"maxBodyBytes": 5000000000})").web.maxBodyBytes, 5000000000u);
}

} // namespace
