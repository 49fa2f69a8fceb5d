/*
 * Matches the photo files of a folder to examinees known to the web application and finds out, for
 * each examinee, whether a usable image is there. RunPhotoCheck drives it: file names become login
 * values, these are posted in batches, InterpretPhotoCheck turns each reply into examinees, and
 * CheckPhotoFiles then looks at the files on disk. The batches share one set of columns, built
 * from the first successful reply and used to lay out the rows of later ones, so replies are read
 * one after another. A failed batch ends the check and drops the examinees gathered so far.
 */
#include "uploader/core/PhotoCheck.h"

#include "common/Helpers.h"
#include "common/SystemInfo.h"
#include "common/Text.h"
#include "common/Tr.h"
#include "uploader/core/HttpClient.h"
#include "uploader/core/Logger.h"
#include "uploader/core/PhotoReplies.h"
#include "uploader/core/Session.h"
#include "uploader/core/VraAnswers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;

namespace uploader {
namespace {
const char* const kCtx = "PhotoCheck";

bool EndsWith(const std::string& s, const char* tail) {
    // Bytes are compared as they are, so the caller lowers the name first. The size test must come
    // before the subtraction, which would wrap around for a name shorter than the tail.
    std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The value of key "v<sfid>" as the list shows it: texts as they are, JSON null as "null"
// (the list shows that empty), other values in their JSON form.
std::string CellValue(const json& row, int32_t sfid) {
    // Sfid 3 reads the key "v3". A row without the key gives an empty cell, not an error.
    auto it = row.find("v" + std::to_string(sfid));
    if (it == row.end())
        return {};
    // Shown in the table and the output as it is read: never raw server text.
    if (it->is_string())
        return vra::ShownText(it->get<std::string>());
    // The replace handler substitutes invalid UTF-8, where the default one would throw;
    // InterpretPhotoCheck promises not to throw. The number 12 becomes "12".
    return vra::ShownText(it->dump(-1, ' ', false, json::error_handler_t::replace));
}
} // namespace

const char* const PhotoTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

std::string NewPhotoToken() {
    return RandomString(12, PhotoTokenAlphabet);
}

bool IsPhotoFileName(const std::string& name) {
    std::string l = th::Lower(name);
    return EndsWith(l, ".jpg") || EndsWith(l, ".jpeg") || EndsWith(l, ".png");
}

bool NaturalNameLess(const std::string& a, const std::string& b) {
    // Plain ASCII tests keep the order independent of the locale; the bytes of multibyte
    // characters pass through lower unchanged.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compare the runs as numbers of any length: leading zeros off, then the longer
            // run is the larger, then digit by digit.
            size_t ie = i, je = j;
            while (ie < a.size() && digit(a[ie]))
                ++ie;
            while (je < b.size() && digit(b[je]))
                ++je;
            size_t is = i, js = j;
            // Stops one digit before the end of the run, so "000" still leaves "0" to compare.
            while (is + 1 < ie && a[is] == '0')
                ++is;
            while (js + 1 < je && b[js] == '0')
                ++js;
            // With the zeros gone, length alone decides: in st2 and st10 the runs have 1 and 2
            // digits, so st2 comes first.
            if (ie - is != je - js)
                return ie - is < je - js;
            // The runs are equally long here, so comparing them as text gives their numeric order.
            if (int c = a.compare(is, ie - is, b, js, je - js); c != 0)
                return c < 0;
            // Equal numbers may differ in length (7 and 007), so each index jumps to the end of
            // its own run.
            i = ie;
            j = je;
            continue;
        }
        // Unsigned, so that bytes above 127 sort after ASCII whether or not char is signed on the
        // platform.
        const unsigned char ca = static_cast<unsigned char>(lower(a[i]));
        const unsigned char cb = static_cast<unsigned char>(lower(b[j]));
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left comes first: a1 before a1b.
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    // Equal to a person (A1 and a01): any fixed order will do.
    return a < b;
}

std::vector<std::string> ListPhotoFiles(const std::string& folder) {
    std::vector<std::string> names;
    // This form of the iterator throws when the folder cannot be read, which RunPhotoCheck
    // catches. The error code below covers single entries: one whose type cannot be told is
    // skipped and the listing goes on.
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        std::error_code ec;
        if (!e.is_regular_file(ec))
            continue;
        std::string name = e.path().filename().string();
        if (IsPhotoFileName(name))
            names.push_back(std::move(name));
    }
    // The directory's own order is arbitrary; batches and the list follow the names.
    std::sort(names.begin(), names.end(), NaturalNameLess);
    return names;
}

std::string PhotoLoginValue(const std::string& path) {
    std::string name = th::Lower(path);
    // The folders go first, so that a dot in a folder name is not taken for the start of the
    // extension. "/x/B.1/A01.v2.JPG" becomes "a01.v2.jpg" and then "a01.v2".
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return th::Trim(name);
}

std::string JoinIds(const std::vector<std::string>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        out += ids[i];
    }
    return out;
}

TNwPhotoFolder::TNwPhotoFolder(std::string folder) : folder_(std::move(folder)) {
    // Errors end the listing without throwing, leaving the names read so far. Entries of every
    // kind are stored; PhotoFileOf tests for a regular file when it looks one up. Of names that
    // differ only in case, the first one listed is kept.
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // An exact spelling wins over one that differs only in case.
        names_.try_emplace(th::Lower(name), name);
    }
}

std::string TNwPhotoFolder::Path(const std::string& name) const {
    // No second slash after a folder that ends in one. CheckPhotoFiles compares full paths as
    // text, so both lookups must build them here.
    if (!folder_.empty() && folder_.back() == '/')
        return folder_ + name;
    return folder_ + "/" + name;
}

std::string TNwPhotoFolder::PhotoFileOf(const std::string& loginValue) const {
    // Tested before a path is built. A NUL is refused too, because the system would end the path
    // there and open another name. CheckPhotoFiles reads the empty result as "no photo file".
    if (loginValue.find('/') != std::string::npos || loginValue.find('\0') != std::string::npos ||
        loginValue == "." || loginValue == "..")
        return {};
    auto find = [&](const char* ext) -> std::string {
        std::string exact = loginValue + ext;
        std::error_code ec;
        // The disk is asked at lookup time, so a file removed since the listing, or a directory
        // called a01.png, does not count.
        if (fs::is_regular_file(Path(exact), ec))
            return exact;
        auto it = names_.find(th::Lower(exact));
        if (it != names_.end() && fs::is_regular_file(Path(it->second), ec))
            return it->second;
        return {};
    };
    // The order is the preference: with a01.png and a01.jpg both present, the PNG is taken. The
    // text CheckPhotoFiles puts in photoChoice states this order and must change with it.
    for (const char* ext : {".png", ".jpg"})
        if (std::string name = find(ext); !name.empty())
            return Path(name);
    // No test for the last candidate; where the file differs in case only, its real name.
    auto it = names_.find(th::Lower(loginValue + ".jpeg"));
    // The file may not exist; PhotoFileProblem then reports that it cannot be read.
    return Path(it != names_.end() ? it->second : loginValue + ".jpeg");
}

std::vector<std::string> TNwPhotoFolder::PhotoFilesOf(const std::string& loginValue) const {
    std::vector<std::string> out;
    const std::string wanted = th::Lower(loginValue);
    // Goes through the whole listing, since one login value can have several files: A01.JPG and
    // a01.png both stand for "a01".
    for (const auto& [lower, name] : names_)
        if (IsPhotoFileName(name) && PhotoLoginValue(name) == wanted)
            out.push_back(Path(name));
    // The map has no order of its own; sorting gives the message about unused files a fixed one.
    std::sort(out.begin(), out.end());
    return out;
}

namespace {
bool LooksLikeJpeg(const unsigned char* p, size_t n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[2] != 0xFF)
        return false;
    // Walk the segments up to the frame header that gives the image's size.
    size_t i = 2;
    // Four bytes must remain for the marker and the length read below.
    while (i + 4 <= n) {
        if (p[i] != 0xFF)
            return false;
        unsigned char marker = p[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        // The length is big-endian and counts its own two bytes, so less than 2 is malformed. FF
        // E0 00 10 at offset 2 gives 16, and the next marker is expected at 2 + 2 + 16 = 20.
        size_t len = (static_cast<size_t>(p[i + 2]) << 8) | p[i + 3];
        if (len < 2)
            return false;
        // The three markers left out lie in the same range but do not start a frame, so their
        // bytes must not be read as a size.
        bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // The size ends at offset 8 from the marker, hence nine bytes. A length of 8 covers
            // itself, the precision, height, width and the component count.
            if (i + 9 > n || len < 8)
                return false;
            // Height comes before width: 02 58 03 20 is 600 high and 800 wide.
            unsigned height = (p[i + 5] << 8) | p[i + 6];
            unsigned width = (p[i + 7] << 8) | p[i + 8];
            return width > 0 && height > 0;
        }
        if (marker == 0xDA || marker == 0xD9) // image data or end before any frame header
            return false;
        i += 2 + len;
    }
    return false;
}

bool LooksLikePng(const unsigned char* p, size_t n) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes hold the signature (8) and the whole first chunk: length 4, type 4, data 13,
    // checksum 4. The checksum is not verified.
    if (n < 33 || std::memcmp(p, sig, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
        return false;
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow a signed
    // int.
    auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(p[at]) << 24) | (static_cast<uint32_t>(p[at + 1]) << 16) |
               (static_cast<uint32_t>(p[at + 2]) << 8) | p[at + 3];
    };
    return be32(8) == 13 && be32(16) > 0 && be32(20) > 0;
}
} // namespace

std::string PhotoFileProblem(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return TH_TR(kCtx, "无法读取文件");
    std::vector<unsigned char> head(64 * 1024);
    // A file shorter than the buffer puts the stream in a failed state, which is normal here;
    // gcount tells how much arrived.
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    const size_t n = static_cast<size_t>(in.gcount());
    if (n == 0)
        return TH_TR(kCtx, "文件是空的");
    // The content decides, not the extension: a PNG image named .jpg passes.
    if (!LooksLikeJpeg(head.data(), n) && !LooksLikePng(head.data(), n))
        return TH_TR(kCtx, "文件不是有效的 JPEG 或 PNG 图片");
    return {};
}

void CheckPhotoFiles(const TNwPhotoFolder& folder, std::vector<TNwStudentWithPhoto>& students) {
    for (TNwStudentWithPhoto& s : students) {
        const std::string path = folder.PhotoFileOf(s.loginSfidValue);
        s.photoProblem = path.empty() ? TH_TR(kCtx, "没有照片文件") : PhotoFileProblem(path);
        auto all = folder.PhotoFilesOf(s.loginSfidValue);
        // photoChoice is written only in this case and otherwise keeps its value. For a01.png and
        // a01.jpg it names the first as used and the second as unused.
        if (all.size() > 1 && !path.empty()) {
            std::string others;
            for (const auto& f : all)
                if (f != path)
                    others += (others.empty() ? "" : ", ") + fs::path(f).filename().string();
            s.photoChoice = th::Format(TH_TR(kCtx, "使用 %s（PNG 优先于 JPG），未使用 %s").c_str(),
                                       fs::path(path).filename().string().c_str(), others.c_str());
        }
    }
}

TNwPhotoCheckBatch InterpretPhotoCheck(const std::string& body, TNwPhotoColumns& columns) {
    TNwPhotoCheckBatch out;
    // Clears the examinees already read, so a failed batch never carries a partial list.
    auto fail = [&](std::string msg) {
        out.failed = true;
        out.msg = std::move(msg);
        out.students.clear();
        return out;
    };
    photo::Reply reply = photo::ReadReply(body);
    if (reply.kind == photo::Reply::NotObject)
        return fail(vra::BadAnswerText(body));
    if (reply.kind == photo::Reply::Error)
        return fail(reply.error);
    if (reply.kind == photo::Reply::Other) {
        // Neither success nor refusal: nothing from this batch, and the check goes on.
        // Into the log, cleaned: the raw answer would reach the terminal as it is.
        LogLine(TLogger::TLogLevel::Warning, vra::BadAnswerText(body));
        return out;
    }
    const json& obj = reply.obj;
    auto loginSfid = photo::ReadInt32(obj, "loginSfid");
    if (!loginSfid)
        return fail(vra::MissingFieldText("loginSfid"));
    auto data = obj.find("data");
    if (data == obj.end() || !(data->is_array() || data->is_object() || data->is_null()))
        return fail(vra::MissingFieldText("data"));

    // Taken from every successful reply, unlike Fields, which stay as first built; later replies
    // need not carry "fields".
    columns.LoginSfid = *loginSfid;
    if (columns.Fields.empty()) {
        auto fields = obj.find("fields");
        if (fields == obj.end() || !fields->is_array())
            return fail(vra::MissingFieldText("fields"));
        // Built aside and moved over only when complete, so a malformed field leaves
        // columns.Fields empty for a later reply to fill.
        std::vector<TNwStudentField> built;
        for (const json& f : *fields) {
            auto label = f.is_object() ? photo::ReadText(f, "label") : std::nullopt;
            if (!label || !f.contains("sfid"))
                return fail(vra::MissingFieldText(!label ? "fields.label" : "fields.sfid"));
            // A sfid that is present but not readable as a number becomes -1 and the column stays.
            built.push_back({vra::ShownText(*label), photo::ReadInt32(f, "sfid").value_or(-1), {}});
        }
        bool havePhoto = std::any_of(built.begin(), built.end(),
                                     [](const TNwStudentField& f) { return f.Sfid == 0; });
        // The page needs a photo column; when the server lists none, one with Sfid 0 goes in
        // front.
        if (!havePhoto)
            built.insert(built.begin(), {TH_TR(kCtx, "头像"), 0, {}});
        columns.Fields = std::move(built);
    }
    // PHP hands out an empty list as [] and sometimes as {} or null.
    if (!data->is_array() || data->empty())
        return fail(TH_TR(kCtx, "您图片文件所设置的登录字段值不存在于考生信息中，没有找到任何学生，"
                                "请检查文件名是否为考生登录字段的值"));
    for (const json& row : *data) {
        if (!row.is_object() || !row.contains("sid"))
            return fail(vra::MissingFieldText("data.sid"));
        TNwStudentWithPhoto s;
        s.Sid = photo::ReadInt32(row, "sid").value_or(-1);
        for (const TNwStudentField& col : columns.Fields) {
            TNwStudentField f{col.labl, col.Sfid, CellValue(row, col.Sfid)};
            // With LoginSfid 3, a row holding "v3": "a01" gets the login value "a01", which later
            // leads to its photo file. If no column has that Sfid, the value stays empty.
            if (f.Sfid == columns.LoginSfid)
                s.loginSfidValue = f.Value;
            s.Fields.push_back(std::move(f));
        }
        out.students.push_back(std::move(s));
    }
    return out;
}

TNwPhotoCheckResult RunPhotoCheck(const std::string& folder, const std::string& token,
                                  TNwPhotoColumns columns, HttpClient& http) {
    TNwPhotoCheckResult r;
    // Moved into the result first, so that a failure also returns the columns learned so far.
    r.columns = std::move(columns);
    auto fail = [&](std::string msg) {
        r.success = false;
        r.msg = std::move(msg);
        r.Students.clear();
        return r;
    };
    std::vector<std::string> names;
    try {
        names = ListPhotoFiles(folder);
    } catch (const fs::filesystem_error&) {
        return fail(th::Format(TH_TR(kCtx, "无法读取目录：%s").c_str(), folder.c_str()));
    }
    if (names.empty())
        return fail(th::Format(TH_TR(kCtx, "目录:%s 下不存在png 或jpg图片，照片要求是以登录值命名的"
                                           "jpg和png图片，不支持其他格式，请检查后再试")
                                   .c_str(),
                               folder.c_str()));
    std::vector<std::string> ids;
    ids.reserve(names.size());
    for (const std::string& n : names)
        ids.push_back(PhotoLoginValue(n));

    const std::string url = TaskURL("students.uploadPhotoCheckUpload");
    const std::string session = SessionInfo().sessionToken();
    // 1200 names go out as 500, 500 and 200; the min below keeps the last batch within the list.
    for (size_t i = 0; i < ids.size(); i += PhotoBatchSize) {
        std::vector<std::string> batch(ids.begin() + i,
                                       ids.begin() + std::min(ids.size(), i + PhotoBatchSize));
        FormData form;
        // The session token is the name of a form field here, with "1" as its value.
        form.Add("ids", JoinIds(batch)).Add(session, "1").Add("token", token);
        HttpResponse resp = http.Post(url, form, Resend::Once); // only reads
        // Checked from the outside in: no answer at all, then the HTTP status, and only then the
        // body.
        if (!resp.answered())
            return fail(photo::NetworkErrorText(resp.error));
        if (auto problem = vra::HttpStatusProblem(resp.status, resp.body); !problem.empty())
            return fail(problem);
        TNwPhotoCheckBatch b = InterpretPhotoCheck(resp.body, r.columns);
        if (b.failed)
            return fail(std::move(b.msg));
        for (auto& s : b.students)
            r.Students.push_back(std::move(s));
    }
    // Lists the folder afresh, once for all batches, so files changed during the requests are seen
    // as they are now.
    CheckPhotoFiles(TNwPhotoFolder(folder), r.Students);
    r.success = true;
    return r;
}
} // namespace uploader
