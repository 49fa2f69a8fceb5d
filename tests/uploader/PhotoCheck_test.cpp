// The photo check: file names to login values, the reply rules, batches against the exam-site
// peer, and the check's final step through the wizard.
#include "uploader/core/PhotoCheck.h"

#include "common/Tasks.h"
#include "tests/support/PhotoSite.h"
#include "tests/support/ScriptedPrompt.h"
#include "uploader/core/PhotoWizard.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraAnswers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::PeerAnswer;
using testsupport::PhotoSite;
using uploader::TNwPhotoFolder;

namespace {
// Expected both from a single reply with an empty data array and from a whole run in which one
// batch finds nobody.
const char* const kNoStudents = "您图片文件所设置的登录字段值不存在于考生信息中，没有找到任何学生，"
                                "请检查文件名是否为考生登录字段的值";
const char* const kCheckTask = "students.uploadPhotoCheckUpload";

// Flattens each column to "label/id", so one vector comparison covers the labels, the ids and
// their order, and a failure prints readable text. An id that could not be read shows up as -1.
std::vector<std::string> Labels(const std::vector<TNwStudentField>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields)
        out.push_back(f.labl + "/" + std::to_string(f.Sfid));
    return out;
}

std::vector<std::string> Values(const TNwStudentWithPhoto& s) {
    std::vector<std::string> out;
    for (const auto& f : s.Fields)
        out.push_back(f.Value);
    return out;
}

// A multiset keeps repeats, so an id sent twice is not hidden. The loop also runs when pos equals
// the length: "a," yields "a" and an empty entry, and an empty string yields one empty entry, so
// stray commas show up as well.
std::multiset<std::string> Split(const std::string& ids) {
    std::multiset<std::string> out;
    size_t pos = 0;
    while (pos <= ids.size()) {
        size_t comma = ids.find(',', pos);
        out.insert(ids.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}
} // namespace

TEST(PhotoNames, LoginValuesAndTheImageFilter) {
    // The login value loses the directory, the last extension and the outer spaces, and Latin
    // letters become lower case. Just the last dot counts: "a.b.jpg" gives "a.b", and
    // "photo.jpg.txt" is no photo although its login value is "photo.jpg". Inner spaces stay, and
    // a bare "jpg" has no extension at all.
    struct Case {
        std::string name;
        bool photo;
        std::string login;
    } cases[] = {
        {"A01.JPG", true, "a01"},
        {"a02.png", true, "a02"},
        {"b.jpeg", true, "b"},
        {"B.JpEg", true, "b"},
        {"notes.txt", false, "notes"},
        {"a.b.jpg", true, "a.b"},
        {" 139 0001 .png", true, "139 0001"},
        {"/some/Folder.X/C.PNG", true, "c"},
        {"photo.jpg.txt", false, "photo.jpg"},
        {"gif.gif", false, "gif"},
        {"jpg", false, "jpg"},
        {"张三.jpg", true, "张三"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uploader::IsPhotoFileName(c.name), c.photo) << c.name;
        // The login value is defined for names that are not photos too, so callers have to apply
        // the image filter themselves.
        EXPECT_EQ(uploader::PhotoLoginValue(c.name), c.login) << c.name;
    }
    EXPECT_EQ(uploader::JoinIds({"a", "b", "c"}), "a,b,c");
    EXPECT_EQ(uploader::JoinIds({}), "");
}

TEST(PhotoNames, FolderIsListedByNameAsAPersonReadsIt) {
    // Each case: the files of a folder in the order they were written, then the listing.
    struct Case {
        const char* what;
        // Runs of digits compare by value, so st9 comes before st10. When values are equal, the
        // rest of the name decides: st00001.jpg precedes st1a.jpg because '.' sorts before 'a'. A
        // full tie such as st02 and st2 puts the leading zero first, and names differing just in
        // case fall back to byte order, so the listing does not depend on the order of writing.
        std::vector<std::string> written, listed;
    } cases[] = {
        {"case does not count",
         {"b.jpg", "C.jpeg", "a2.jpg", "B1.JPG", "A.png"},
         {"A.png", "a2.jpg", "b.jpg", "B1.JPG", "C.jpeg"}},
        {"numbers by value, whatever their length",
         {"st10.jpg", "st9.jpg", "st100.jpg", "st00001.jpg", "st2.jpg", "st02.jpg", "st1a.jpg"},
         {"st00001.jpg", "st1a.jpg", "st02.jpg", "st2.jpg", "st9.jpg", "st10.jpg", "st100.jpg"}},
        {"runs of digits longer than any integer",
         {"139000000000000000000002.jpg", "13900000000000000000001.jpg", "9.jpg"},
         {"9.jpg", "13900000000000000000001.jpg", "139000000000000000000002.jpg"}},
        {"the same name in two cases keeps one fixed order",
         {"st1.jpg", "ST1.jpg", "St1.JPG"},
         {"ST1.jpg", "St1.JPG", "st1.jpg"}},
        {"letters, digits and other characters",
         {"张三.jpg", "a-1.png", "a.png", "a1.png", "_b.png"},
         {"_b.png", "a-1.png", "a.png", "a1.png", "张三.jpg"}},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps the names of one case out of the next listing. The
        // case with three spellings of st1.jpg needs a file system that tells upper and lower case
        // apart.
        testsupport::TempDir dir;
        for (const auto& n : c.written)
            std::ofstream(dir / n) << n;
        // Lies in each folder and appears in no expected list, so the image filter is tested along
        // with the order.
        std::ofstream(dir / "notes.txt") << "not a photo";
        EXPECT_EQ(uploader::ListPhotoFiles(dir.path()), c.listed) << c.what;
    }
}

TEST(PhotoNames, TokenIsTwelveCharactersOfTheAlphabet) {
    std::string a = uploader::NewPhotoToken(), b = uploader::NewPhotoToken();
    EXPECT_EQ(a.size(), 12u);
    // npos means that no character falls outside the alphabet. The comparison of two tokens below
    // then rules out a constant value.
    EXPECT_EQ(a.find_first_not_of(uploader::PhotoTokenAlphabet), std::string::npos);
    EXPECT_NE(a, b);
}

// PhotoFileOf prefers .png, then .jpg, and falls back to .jpeg without looking whether that file
// exists. A non-empty result is therefore no proof of a file: "missing" still yields missing.jpeg.
TEST(PhotoNames, PhotoFileRule) {
    testsupport::TempDir dir;
    for (const char* n : {"both.png", "both.jpg", "j.jpg", "j.jpeg", "UP.JPG", "a.b.jpg", "e.jpeg"})
        std::ofstream(dir / n) << "x";
    // A directory that carries the preferred extension: it has to be passed over, which leads the
    // lookup for "dir" on to the .jpeg fallback.
    std::filesystem::create_directory(dir / "dir.png");
    std::filesystem::create_directory(dir / "sub");
    // This file really exists, so the empty answer for "sub/in" comes from the separator in the
    // login value and not from a failed lookup.
    std::ofstream(dir / "sub/in.png") << "x";
    TNwPhotoFolder folder(dir.path());
    struct Case {
        std::string login, file; // "" file: refused
    } cases[] = {
        {"both", "both.png"},
        {"j", "j.jpg"},
        {"up", "UP.JPG"},            // same name in another case
        {"a.b", "a.b.jpg"},          // a dot inside the login value
        {"e", "e.jpeg"},             // neither .png nor .jpg
        {"missing", "missing.jpeg"}, // the last candidate is not tested
        {"dir", "dir.jpeg"},         // a folder named like a photo is no photo
        {"sub/in", ""},              // values from the server never leave the folder
        {"../photos/x", ""},
        {"..", ""},
        {".", ""},
    };
    for (const auto& c : cases) {
        std::string got = folder.PhotoFileOf(c.login);
        // A refusal is the empty string itself, not the folder path with nothing appended, so the
        // two cases are built separately.
        EXPECT_EQ(got, c.file.empty() ? "" : dir.path() + c.file) << c.login;
    }
}

TEST(PhotoCheckReply, Rules) {
    // A column with sfid N takes its value from the key "vN", and ids may come as numbers or as
    // strings. An sfid of "x" becomes -1 and so reads "v-1", where null turns into the text
    // "null"; a missing key gives an empty value. A reply with a status other than ok or error is
    // no failure and simply brings no students.
    struct Case {
        const char* what;
        std::string body;
        bool failed;
        std::string msg;
        // Columns can be filled although the reply fails: with no examinees, or an examinee
        // without sid, the fields were already taken over. A field without label leaves no columns
        // at all. The picture column with id 0 is put in front unless the reply has its own.
        std::vector<std::string> labels; // columns after the reply
        std::vector<std::string> first;  // values of the first examinee
        std::string login;               // its loginSfidValue
        int sid = 0;
        // With zero here, the expected first values, login and sid are not compared, so the
        // failing rows leave them blank.
        size_t count = 0;
    } cases[] = {
        {"photo column in front",
         R"({"status":"ok","loginSfid":3,"fields":[{"label":"姓名","sfid":"2"},{"label":"手机","sfid":3}],
             "data":[{"sid":7,"v2":"张三","v3":"139"},{"sid":"8","v2":"李四","v3":"138"}]})",
         false,
         "",
         {"头像/0", "姓名/2", "手机/3"},
         {"", "张三", "139"},
         "139",
         7,
         2},
        {"own photo column kept",
         R"({"status":"ok","loginSfid":3,"fields":[{"label":"照片","sfid":0},{"label":"手机","sfid":"3"}],
             "data":[{"sid":7,"v0":"p.png","v3":"139"}]})",
         false,
         "",
         {"照片/0", "手机/3"},
         {"p.png", "139"},
         "139",
         7,
         1},
        {"null, missing and odd values",
         R"({"status":"ok","loginSfid":"3","fields":[{"label":"姓名","sfid":"x"},{"label":"手机","sfid":3},{"label":"班级","sfid":4}],
             "data":[{"sid":"abc","v-1":null,"v3":139}]})",
         false,
         "",
         {"头像/0", "姓名/-1", "手机/3", "班级/4"},
         {"", "null", "139", ""},
         "139",
         -1,
         1},
        {"no examinees",
         R"({"status":"ok","loginSfid":3,"fields":[{"label":"手机","sfid":3}],"data":[]})",
         true,
         kNoStudents,
         {"头像/0", "手机/3"},
         {},
         "",
         0,
         0},
        {"refusal",
         R"({"status":"error","error":"会话已过期"})",
         true,
         "会话已过期",
         {},
         {},
         "",
         0,
         0},
        {"not JSON",
         "<html>oops</html>",
         true,
         vra::BadAnswerText("<html>oops</html>"),
         {},
         {},
         "",
         0,
         0},
        {"not an object", "[1,2]", true, vra::BadAnswerText("[1,2]"), {}, {}, "", 0, 0},
        {"other status", R"({"status":"pending"})", false, "", {}, {}, "", 0, 0},
        {"no loginSfid",
         R"({"status":"ok","fields":[],"data":[]})",
         true,
         vra::MissingFieldText("loginSfid"),
         {},
         {},
         "",
         0,
         0},
        {"no fields",
         R"({"status":"ok","loginSfid":3,"data":[{"sid":1}]})",
         true,
         vra::MissingFieldText("fields"),
         {},
         {},
         "",
         0,
         0},
        {"field without label",
         R"({"status":"ok","loginSfid":3,"fields":[{"sfid":3}],"data":[]})",
         true,
         vra::MissingFieldText("fields.label"),
         {},
         {},
         "",
         0,
         0},
        {"examinee without sid",
         R"({"status":"ok","loginSfid":3,"fields":[{"label":"手机","sfid":3}],"data":[{"v3":"1"}]})",
         true,
         vra::MissingFieldText("data.sid"),
         {"头像/0", "手机/3"},
         {},
         "",
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needs to be new for each case, since columns that are already filled are not rebuilt
        // from a later reply.
        TNwPhotoColumns columns;
        auto b = uploader::InterpretPhotoCheck(c.body, columns);
        EXPECT_EQ(b.failed, c.failed);
        EXPECT_EQ(b.msg, c.msg);
        EXPECT_EQ(Labels(columns.Fields), c.labels);
        // Has to be fatal, because the checks below read students[0].
        ASSERT_EQ(b.students.size(), c.count);
        if (c.count) {
            EXPECT_EQ(Values(b.students[0]), c.first);
            EXPECT_EQ(b.students[0].loginSfidValue, c.login);
            EXPECT_EQ(b.students[0].Sid, c.sid);
            EXPECT_EQ(columns.LoginSfid, 3);
        }
    }
}

TEST(PhotoCheckReply, ColumnsAreBuiltOncePerVisit) {
    TNwPhotoColumns columns;
    auto first = uploader::InterpretPhotoCheck(
        R"({"status":"ok","loginSfid":3,"fields":[{"label":"手机","sfid":3}],"data":[{"sid":1,"v3":"a"}]})",
        columns);
    ASSERT_FALSE(first.failed);
    // A later reply with other fields (and none at all) still fills the same columns.
    auto later = uploader::InterpretPhotoCheck(
        R"({"status":"ok","loginSfid":3,"data":[{"sid":2,"v3":"b","v9":"z"}]})", columns);
    ASSERT_FALSE(later.failed) << later.msg;
    EXPECT_EQ(Labels(columns.Fields), (std::vector<std::string>{"头像/0", "手机/3"}));
    EXPECT_EQ(Values(later.students.at(0)), (std::vector<std::string>{"", "b"}));
}

class PhotoCheckRun : public ::testing::Test {
protected:
    // The check sends the session along, so the login has to come before any run.
    void SetUp() override { site_.Login(); }

    uploader::TNwPhotoCheckResult Run(const std::string& token = "tok123456789") {
        return uploader::RunPhotoCheck(site_.folder, token, {}, *site_.http);
    }

    PhotoSite site_;
};

TEST_F(PhotoCheckRun, MatchesTheImageFilesOfTheFolder) {
    // "zz" has no photo, so it must not be among the students of the result. The other names
    // differ in case on purpose: ids go out in lower case, while the result keeps the spelling of
    // the server.
    site_.SetStudents({"A01", "a02", "b", "zz"});
    for (const char* n : {"A01.JPG", "a02.png", "b.jpeg", "notes.txt"})
        site_.WritePhoto(n, n);
    // A folder with an image extension; if it were taken for a photo, "sub" would turn up among
    // the ids sent.
    std::filesystem::create_directory(site_.folder + "/sub.jpg");

    auto r = Run();
    ASSERT_TRUE(r.success) << r.msg;
    auto reqs = site_.peer->Requests(kCheckTask);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Split(reqs[0].Field("ids")), (std::multiset<std::string>{"a01", "a02", "b"}));
    // The fields in their order: ids, the session token's field, the page's token.
    EXPECT_EQ(reqs[0].FieldNames(),
              (std::vector<std::string>{"ids", site_.peer->Account().sessiontoken, "token"}));
    EXPECT_EQ(reqs[0].Field("token"), "tok123456789");
    EXPECT_TRUE(reqs[0].sessionValid);
    EXPECT_EQ(Labels(r.columns.Fields), (std::vector<std::string>{"头像/0", "姓名/2", "手机/3"}));
    EXPECT_EQ(r.columns.LoginSfid, 3);
    std::set<std::string> logins;
    for (const auto& s : r.Students)
        logins.insert(s.loginSfidValue);
    EXPECT_EQ(logins, (std::set<std::string>{"A01", "a02", "b"}));

    TNwPhotoFolder folder(site_.folder);
    // The lookup from a server value back to a file has to work across case, because the wizard
    // finds the photo of a student this way.
    EXPECT_EQ(folder.PhotoFileOf("A01"), site_.folder + "/A01.JPG");
    EXPECT_EQ(folder.PhotoFileOf("b"), site_.folder + "/b.jpeg");
}

TEST_F(PhotoCheckRun, FolderWithoutImagesAsksNothing) {
    site_.WritePhoto("notes.txt", "x");
    site_.WritePhoto("photo.gif", "x");
    auto r = Run();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.msg, "目录:" + site_.folder +
                         " 下不存在png 或jpg图片，照片要求是以登录值命名的jpg和png图片，"
                         "不支持其他格式，请检查后再试");
    // The refusal is decided locally: without a single image there is nothing to ask, so the
    // server sees no check request.
    EXPECT_EQ(site_.peer->Count(kCheckTask), 0u);
}

TEST_F(PhotoCheckRun, ThousandTwoHundredPhotosGoInBatchesOfFiveHundred) {
    site_.SetStudents(site_.WritePhotos(1200));
    auto r = Run();
    ASSERT_TRUE(r.success) << r.msg;
    auto reqs = site_.peer->Requests(kCheckTask);
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<size_t> sizes;
    std::multiset<std::string> all;
    for (const auto& q : reqs) {
        auto ids = Split(q.Field("ids"));
        sizes.push_back(ids.size());
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
    EXPECT_EQ(all.size(), 1200u);
    // The multiset count shows that nothing was lost and the set count that nothing was repeated;
    // together they prove that each photo went out once across the three batches.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 1200u);
    ASSERT_EQ(r.Students.size(), 1200u);
    for (const auto& s : r.Students)
        ASSERT_EQ(Labels(s.Fields), (std::vector<std::string>{"头像/0", "姓名/2", "手机/3"}));
}

TEST_F(PhotoCheckRun, BatchesAndTheListFollowTheNames) {
    // Written in an order of their own, so the directory's order is not the names'.
    std::vector<std::string> ids;
    for (int i = 0; i < 1200; ++i)
        ids.push_back("st" + std::to_string(i));
    // 7 and 1200 have no common factor, so k * 7 % 1200 reaches each index exactly once in a
    // scattered order: 0, 7, 14 and so on, then 4 for k = 172.
    for (int k = 0; k < 1200; ++k)
        site_.WritePhoto(ids[static_cast<size_t>((k * 7) % 1200)] + ".jpg", "x");
    site_.SetStudents(ids);
    auto r = Run();
    ASSERT_TRUE(r.success) << r.msg;
    std::string sent;
    // Glues the batches together in the order the peer received them. Comparing this one string
    // checks the order inside the batches and across their borders, with st2 before st10.
    for (const auto& q : site_.peer->Requests(kCheckTask))
        sent += (sent.empty() ? "" : ",") + q.Field("ids");
    EXPECT_EQ(sent, uploader::JoinIds(ids));
    ASSERT_EQ(r.Students.size(), 1200u);
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(r.Students[i].loginSfidValue, ids[i]) << i;
}

TEST_F(PhotoCheckRun, ASecondBatchWithoutExamineesFailsTheWholeCheck) {
    // 600 photos make a batch of 500 and one of 100, so the second request is the one that finds
    // nobody.
    site_.WritePhotos(600);
    // The peer copies handlers, so the count lives outside.
    auto n = std::make_shared<std::atomic<int>>(0);
    site_.peer->SetHandler(kCheckTask, [n](const testsupport::PeerRequest&) {
        // The old value is tested, so the first request alone gets an examinee. The shared pointer
        // gives all copies of the handler the same counter and keeps it alive as long as one of
        // them exists.
        if ((*n)++ == 0)
            return PeerAnswer::Json(
                json{{"status", "ok"},
                     {"loginSfid", 3},
                     {"fields", json::array({{{"label", "手机"}, {"sfid", 3}}})},
                     {"data", json::array({{{"sid", 1}, {"v3", "x"}}})}}
                    .dump());
        return PeerAnswer::Json(R"({"status":"ok","loginSfid":3,"fields":[],"data":[]})");
    });
    auto r = Run();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.msg, kNoStudents);
    // The examinee from the successful first batch is thrown away too: a failed check returns no
    // partial list.
    EXPECT_TRUE(r.Students.empty());
    EXPECT_EQ(site_.peer->Count(kCheckTask), 2u);
}

TEST_F(PhotoCheckRun, FailingBatchStopsTheRest) {
    // 1100 photos would need three batches. The first answer, "pending", is no failure and lets
    // the run go on; the second refuses, so the third batch is never asked.
    site_.WritePhotos(1100);
    site_.peer->QueueAnswer(kCheckTask, PeerAnswer::Json(R"({"status":"pending"})"));
    site_.peer->QueueAnswer(kCheckTask, PeerAnswer::Json(R"({"status":"error","error":"拒绝"})"));
    auto r = Run();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.msg, "拒绝");
    EXPECT_EQ(site_.peer->Count(kCheckTask), 2u);
}

TEST_F(PhotoCheckRun, NoAnswerIsANetworkError) {
    site_.WritePhotos(3);
    site_.peer->Stop();
    auto r = Run();
    EXPECT_FALSE(r.success);
    // rfind from position 0 is a test for the prefix. The text behind it comes from the network
    // layer and is left open.
    EXPECT_EQ(r.msg.rfind("网络错误：", 0), 0u) << r.msg;
}

// The check through the wizard: what the page sees on the UI thread.
class PhotoCheckWizard : public testsupport::PhotoWizardTest {
protected:
    // Drives the UI loop until the check has ended, and returns false when the limit runs out
    // first. The null test lets the wait end when there is no wizard any more.
    bool WaitIdle() {
        return ui_.RunUntil([&] { return !wizard_ || !wizard_->checking(); }, 30000);
    }
};

TEST_F(PhotoCheckWizard, MissingFolderIsRefusedBeforeAnyTask) {
    for (std::string folder : {site_.folder + "/nope", std::string(), site_.folder + "/x.jpg"}) {
        // Written just before its own pass, so that the path exists but names a regular file.
        if (folder.ends_with("x.jpg"))
            site_.WritePhoto("x.jpg", "x"); // a file is no folder
        prompt_.Clear();
        wizard_->checkPhoto(folder);
        EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{"目录不存在，请重新选择"}) << folder;
    }
    // Not even "check-running" was raised, so the refusal comes before the indicator starts.
    EXPECT_TRUE(view_.events.empty());
    EXPECT_FALSE(wizard_->checking());
}

TEST_F(PhotoCheckWizard, SuccessShowsTheStudentsAndKeepsTheColumns) {
    site_.SetStudents({"a01", "a.b"});
    site_.WritePhoto("A01.JPG", "1");
    site_.WritePhoto("a.b.jpg", "2");
    // Has to be read now: init() further down replaces it, and the request is compared with the
    // token the visit had when it checked.
    std::string token = wizard_->Token();
    wizard_->checkPhoto(site_.folder);
    EXPECT_TRUE(wizard_->checking());
    ASSERT_TRUE(WaitIdle());
    // The indicator stops before the students are shown; the page relies on this order of events.
    EXPECT_EQ(view_.events, (std::vector<std::string>{"check-running", "check-idle", "students"}));
    EXPECT_TRUE(prompt_.Texts().empty());
    EXPECT_EQ(wizard_->Students().size(), 2u);
    EXPECT_EQ(wizard_->LoginSfid(), 3);
    EXPECT_EQ(Labels(view_.fields), (std::vector<std::string>{"头像/0", "姓名/2", "手机/3"}));
    EXPECT_EQ(wizard_->Folder(), site_.folder);
    // Compared as a set, since the order of the files is not the point here. "A01.JPG" shows that
    // the student "a01" led to the file as it is spelled on disk.
    std::set<std::string> files(view_.photoFiles.begin(), view_.photoFiles.end());
    EXPECT_EQ(files, (std::set<std::string>{site_.folder + "/A01.JPG", site_.folder + "/a.b.jpg"}));
    EXPECT_EQ(site_.peer->Requests(kCheckTask).at(0).Field("token"), token);

    // init: a new visit with a new token and nothing kept.
    wizard_->init();
    EXPECT_NE(wizard_->Token(), token);
    EXPECT_EQ(wizard_->Token().size(), 12u);
    EXPECT_TRUE(wizard_->Students().empty());
    EXPECT_TRUE(wizard_->Fields().empty());
    EXPECT_EQ(wizard_->LoginSfid(), 0);
}

TEST_F(PhotoCheckWizard, FailuresStopTheIndicatorAndShowTheMessage) {
    struct Case {
        const char* what;
        PeerAnswer answer;
        std::string msg;
    } cases[] = {
        {"refused", PeerAnswer::Json(R"({"status":"error","error":"没有权限"})"), "没有权限"},
        {"reply without keys", PeerAnswer::Json(R"({"status":"ok"})"),
         vra::MissingFieldText("loginSfid")},
        {"no examinees", PeerAnswer::Json(R"({"status":"ok","loginSfid":1,"fields":[],"data":[]})"),
         kNoStudents},
    };
    site_.WritePhotos(2);
    // The same wizard is used throughout without init(), so each pass also shows that a failed
    // check leaves it able to start another. Events and prompts are cleared because they pile up
    // in the fixture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view_.events.clear();
        prompt_.Clear();
        site_.peer->QueueAnswer(kCheckTask, c.answer);
        wizard_->checkPhoto(site_.folder);
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(view_.events, (std::vector<std::string>{"check-running", "check-idle"}));
        EXPECT_EQ(prompt_.Texts(), std::vector<std::string>{c.msg});
        // The request runs as a task, but the message has to be brought back to the UI thread
        // before it is shown.
        EXPECT_TRUE(prompt_.Questions().at(0).onUiThread);
    }
    // No network at all.
    view_.events.clear();
    prompt_.Clear();
    // Comes last because the peer stays down from here on, and the cases above need its answers.
    site_.peer->Stop();
    wizard_->checkPhoto(site_.folder);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(view_.events, (std::vector<std::string>{"check-running", "check-idle"}));
    ASSERT_EQ(prompt_.Texts().size(), 1u);
    EXPECT_EQ(prompt_.Texts()[0].rfind("网络错误：", 0), 0u);
}

TEST_F(PhotoCheckWizard, LateResultOfAnEarlierVisitIsDropped) {
    site_.SetStudents(site_.WritePhotos(3));
    // An error is used as the late answer because it would be easy to notice: if it got through,
    // it would raise a prompt in the new visit.
    PeerAnswer slow = PeerAnswer::Json(R"({"status":"error","error":"迟到的回答"})");
    slow.delay = 500ms;
    site_.peer->QueueAnswer(kCheckTask, slow);
    wizard_->checkPhoto(site_.folder);
    // Makes sure the request is really under way before the visit ends; otherwise init() could run
    // before there is a late result to drop.
    ASSERT_TRUE(site_.peer->WaitForRequests(kCheckTask, 1));
    wizard_->init(); // the user left and came back
    EXPECT_FALSE(wizard_->checking());
    // First the task has to end, then whatever it queued for the UI thread has to run. Without
    // both steps, or in the other order, the checks below could pass merely because the result had
    // not arrived yet.
    TNWTaskThread::WaitAll();
    ui_.ProcessPending();
    // The old visit does not even report "check-idle"; init() has already reset checking() by
    // itself.
    EXPECT_EQ(view_.events, std::vector<std::string>{"check-running"});
    EXPECT_TRUE(prompt_.Texts().empty());

    // The new visit checks as usual.
    wizard_->checkPhoto(site_.folder);
    // The delayed answer was used up by the first request, so this check gets the normal reply
    // with three students.
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(view_.events.back(), "students");
    EXPECT_EQ(wizard_->Students().size(), 3u);
}

TEST_F(PhotoCheckWizard, WizardGoneBeforeTheResult) {
    site_.SetStudents(site_.WritePhotos(2));
    PeerAnswer slow = PeerAnswer::Json(R"({"status":"error","error":"x"})");
    slow.delay = 300ms;
    site_.peer->QueueAnswer(kCheckTask, slow);
    wizard_->checkPhoto(site_.folder);
    ASSERT_TRUE(site_.peer->WaitForRequests(kCheckTask, 1));
    // Destroys the wizard while the peer still holds back its answer. The view and the prompt
    // belong to the fixture and live on, so they can show that nothing reached them afterwards.
    wizard_.reset();
    TNWTaskThread::WaitAll();
    ui_.ProcessPending();
    EXPECT_EQ(view_.events, std::vector<std::string>{"check-running"});
    EXPECT_TRUE(prompt_.Texts().empty());
}
