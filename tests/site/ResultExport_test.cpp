// CSV of result tables as spreadsheet programs open it: a byte order mark for the Chinese,
// quoted texts, numbers as numbers, nothing that a spreadsheet would run as a formula.
#include "site/core/ResultExport.h"

#include <gtest/gtest.h>

namespace {

using site::ExportCell;

TEST(ResultExport, CsvQuotesTextsKeepsNumbersAndDefusesFormulas) {
    site::ExportSheet s;
    s.name = "Scores";
    s.headers = {"姓名", "Score", "Note"};
    s.rows = {
        {ExportCell::Str("张三"), ExportCell::Num(7.5), ExportCell::Str("say \"hi\", then go")},
        {ExportCell::Str("=1+2"), ExportCell::Num(0.125), ExportCell{}},
        {ExportCell::Str("+cmd"), ExportCell::Num(-1), ExportCell::Str("-x")},
        {ExportCell::Str("@SUM(A1)"), ExportCell::Num(12), ExportCell::Str("\tlead")},
        {ExportCell::Str("a=b"), ExportCell::Num(1e6), ExportCell::Str("line\nbreak")},
    };
    EXPECT_EQ(site::CsvOf(s), "\xEF\xBB\xBF\"姓名\",\"Score\",\"Note\"\r\n"
                              "\"张三\",7.5,\"say \"\"hi\"\", then go\"\r\n"
                              "\"'=1+2\",0.125,\r\n"
                              "\"'+cmd\",-1,\"'-x\"\r\n"
                              "\"'@SUM(A1)\",12,\"'\tlead\"\r\n"
                              "\"a=b\",1000000,\"line\nbreak\"\r\n");
}

} // namespace
