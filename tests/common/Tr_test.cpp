/*
 * Checks that texts pass unchanged unless a translator is installed, and printf-style formatting;
 * the translator is process-wide, so the test removes it again.
 */
#include "common/Tr.h"

#include <gtest/gtest.h>

TEST(Tr, IdentityUntilATranslatorIsInstalled) {
    EXPECT_EQ(th::Tr("ctx", "登录"), "登录");
    th::SetTranslator([](const char*, const char* s) { return std::string("EN:") + s; });
    EXPECT_EQ(th::Tr("ctx", "登录"), "EN:登录");
    th::SetTranslator(nullptr);
    EXPECT_EQ(th::Tr("ctx", "x"), "x");
}

TEST(Tr, FormatsLikePrintf) {
    EXPECT_EQ(th::Format("%d个文件上传失败", 3), "3个文件上传失败");
    EXPECT_EQ(th::Format("%s-%s", "a", ""), "a-");
    EXPECT_EQ(th::Format("%s", ""), "");
}
