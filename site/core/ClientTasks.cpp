/*
 * Serves the teacher's desktop uploader: signs it in, stores a parsed question template as an
 * import, hands out upload tokens, and turns imports and examinee photos into live rows. An import
 * starts in StoreImport, gets its files through upload tokens, and ImportPage then copies it into
 * questions page by page. Each file passes through ClaimUpload, AcceptUploadSize and then
 * CommitUpload or AbortUpload, in that order. The cache holds sessions, unused tokens and wake-up
 * signals; the database holds imports, reservations and used space. Reservations tie the two paths
 * together, since an import or photo confirmation waits until the user's running transfers have
 * ended.
 */
#include "site/core/ClientTasks.h"

#include "site/core/Accounts.h"
#include "site/core/CrashPoint.h"
#include "site/core/Dashboard.h"
#include "site/core/Login.h"
#include "site/core/QuestionSearch.h"
#include "site/core/SiteError.h"
#include "site/core/Sweep.h"

#include "common/Helpers.h"
#include "common/Text.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace site {
namespace fs = std::filesystem;
using nlohmann::json;

// ---------------------------------------------------------------- helpers

WebAnswer JsonAnswer(json j, int status) {
    WebAnswer a;
    a.status = status;
    // The replace handler swaps invalid UTF-8 for the replacement character. With the default
    // handler one bad byte in a title or file name would make dump throw, and the whole answer
    // would be lost.
    a.body = j.dump(-1, ' ', false, json::error_handler_t::replace);
    return a;
}

WebAnswer ErrorAnswer(const std::string& error, int status) {
    return JsonAnswer(json{{"status", "error"}, {"error", error}}, status);
}

// The first entry of that name wins when the list holds several. The pointer leads into the list
// itself, so it may be used only while the list lives unchanged; null means absent, which differs
// from present but empty.
const std::string* FindValue(const std::vector<std::pair<std::string, std::string>>& list,
                             const std::string& name) {
    for (const auto& [n, v] : list)
        if (n == name)
            return &v;
    return nullptr;
}

// Draws each character separately from 36 letters and digits; the bound of 36 also leaves out the
// array's closing zero byte. sodium_init may be called repeatedly and answers a negative number
// only on failure.
std::string RandomToken(size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    if (sodium_init() < 0)
        throw SiteError("libsodium cannot start");
    std::string out(length, 'a');
    for (auto& ch : out)
        ch = alphabet[randombytes_uniform(36)];
    return out;
}

// Matches exactly what RandomToken can produce, so text of another length or alphabet is turned
// down before it becomes a cache key or a query parameter.
bool TokenShape(const std::string& s, size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](unsigned char ch) {
               return std::islower(ch) || std::isdigit(ch);
           });
}

// Visits every byte and gathers the differences in diff, so the time taken does not tell where two
// values of equal length part. Two empty values count as different: an unset secret must not match
// an empty input.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Answers 64 hexadecimal characters for the 32 hash bytes; the extra byte of the buffer holds the
// terminating zero that sodium_bin2hex writes.
std::string Sha256Hex(const std::string& data) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char hex[sizeof h * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, h, sizeof h);
    return hex;
}

// Folds titles that differ only in letter case or ASCII white space into one text, so that their
// hashes agree: a tab, "What", two blanks, "IS it" and a newline become "what is it". StoreImport
// hashes this form, so changing the folding would stop new imports from matching hashes already
// stored.
std::string NormaliseTitle(const std::string& title) {
    std::string out;
    bool blank = false;
    for (unsigned char ch : title) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v') {
            // A run of white space is only remembered here and written before the next visible
            // character. Leading blanks are dropped because out is still empty, trailing ones
            // because no character follows them.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += static_cast<char>(std::tolower(ch));
    }
    return out;
}

// Compares dotted versions number by number: "1.10" is not less than "1.9", since 10 exceeds 9,
// and "2" equals "2.0" after padding with zeros. An unreadable first version counts as less than
// anything, so a client that sends no proper version is treated as too old.
bool VersionLess(const std::string& a, const std::string& b) {
    auto parts = [](const std::string& v) -> std::optional<std::vector<long>> {
        std::vector<long> out;
        std::istringstream in(v);
        std::string p;
        while (std::getline(in, p, '.')) {
            // Nine digits at most keep the value below 1,000,000,000, which fits a long of 32
            // bits, so stol cannot overflow.
            if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), ::isdigit))
                return std::nullopt;
            out.push_back(std::stol(p));
        }
        if (out.empty())
            return std::nullopt;
        return out;
    };
    auto pa = parts(a), pb = parts(b);
    if (!pa)
        return true;
    if (!pb)
        return false;
    // The shorter list is filled with zeros first; otherwise the vector comparison would call {2}
    // less than {2, 0}.
    size_t n = std::max(pa->size(), pb->size());
    pa->resize(n, 0);
    pb->resize(n, 0);
    return *pa < *pb;
}

namespace {

// Stored files' types by the extension the file service gave them, from the built-in table:
// rows keep them, so they must not follow the machine's /etc/mime.types (Debian's says
// audio/x-wav; the rows and the built-in table, audio/wav).
const std::map<std::string, std::string>& StoredTypes() {
    // Built on first use and constant afterwards; the language makes this initialisation run once
    // even when several threads arrive together.
    static const std::map<std::string, std::string> types = [] {
        std::map<std::string, std::string> t;
        for (const char* ext :
             {"mp3", "mp4", "m4a", "wav", "png", "jpg", "jpeg", "gif", "ogg", "webm"})
            t.emplace(ext, BuiltInMimeType(ext));
        return t;
    }();
    return types;
}

// Shared by the SQL and the C++ lookup, so both answer the same type for an extension outside the
// table.
constexpr const char* kUnknownType = "application/octet-stream";

} // namespace

// The extension is what follows the name's last dot unless that dot begins the name; compared
// as bytes, as the map does.
std::string MimeOfStoredSql(const std::string& column) {
    // Takes the part after the last slash. The column text is pasted into the statement as it is,
    // so it must be a column name written in code, not a value from a request.
    const std::string name = "SUBSTRING_INDEX(" + column + ", '/', -1)";
    // LOCATE starts at the second character, so a dot that begins the name does not count: "a.png"
    // gives "png", while ".png" gives no extension and falls to the unknown type. The path class
    // in MimeOfStored treats such names alike.
    std::string sql = "CASE CAST(IF(LOCATE('.', " + name + ", 2) > 0, SUBSTRING_INDEX(" + name +
                      ", '.', -1), '') AS BINARY)";
    for (const auto& [ext, type] : StoredTypes())
        sql += " WHEN '" + ext + "' THEN '" + type + "'";
    return sql + " ELSE '" + kUnknownType + "' END";
}

// The C++ twin of MimeOfStoredSql; a change to one must be made in the other, or a file's type
// would depend on which of them was asked. "media/7/x.wav" is looked up as "wav", and the lookup
// minds letter case, so "WAV" is unknown.
std::string MimeOfStored(const std::string& storedPath) {
    std::string ext = fs::path(storedPath).extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    auto it = StoredTypes().find(ext);
    return it == StoredTypes().end() ? kUnknownType : it->second;
}

namespace {

// The most questions one request may ask for with the field "limit"; it bounds the rows that a
// single import transaction locks and copies.
constexpr size_t kPageMax = 1000;
constexpr size_t kMaxIds = 1000;
constexpr size_t kMaxIdBytes = 128;
// 64 times 1,048,576, that is 67,108,864 bytes; ParserFile's message names the same limit and has
// to change with it.
constexpr size_t kMaxTemplateBytes = 64u << 20;

// SQL NULL reads as 0. Text that is no number makes stoll throw, so this suits numeric columns
// only.
int64_t Int(const std::optional<std::string>& v) {
    return v ? std::stoll(*v) : 0;
}

// A missing field and an empty one both come back as an empty string; callers that must tell them
// apart use FindValue.
std::string Field(const WebRequest& r, const std::string& name) {
    const std::string* v = FindValue(r.fields, name);
    return v ? *v : std::string();
}

// A decimal field within [lo, hi]; absent fields take def when one is given.
int64_t IntField(const WebRequest& r, const std::string& name, int64_t lo, int64_t hi,
                 std::optional<int64_t> def = std::nullopt) {
    // The default covers only a field that is absent. One that is present but empty is refused
    // below like any other text that is no number.
    const std::string* v = FindValue(r.fields, name);
    if (!v) {
        if (def)
            return *def;
        throw SiteError("缺少字段“" + name + "”");
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must be consumed: "12a" stops before its end, and " 12" or "+12" does not
    // parse at all. A number beyond 64 bits sets ec, so it is refused instead of being cut to fit.
    bool ok = !v->empty() && ec == std::errc() && end == v->data() + v->size();
    if (!ok || n < lo || n > hi)
        throw SiteError("字段“" + name + "”必须是 " + std::to_string(lo) + " 到 " +
                        std::to_string(hi) + " 之间的整数");
    return n;
}

// Empty items vanish, so "a,,b," gives "a" and "b". Blanks around an item stay part of it.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Reads the question numbers the user chose to leave out, counted from 0 like the idx columns. The
// ordered set drops repeats and lets CopyPageItems jump straight to the page's first ignored
// number.
std::set<int64_t> IgnoreField(const WebRequest& r) {
    std::set<int64_t> out;
    for (const auto& s : SplitList(Field(r, "ignore"))) {
        // The limit of nine digits keeps stoll from overflowing.
        if (s.size() > 9 || !std::all_of(s.begin(), s.end(), ::isdigit))
            throw SiteError("字段“ignore”必须是用逗号分隔的题号");
        out.insert(std::stoll(s));
    }
    return out;
}

// ---------------------------------------------------------------- session

struct Session {
    int64_t userId = 0;
    // The session cookie's value; SessionKey turns it into the cache key under which Login stored
    // the session.
    std::string sid;
    int64_t generation = 0; // the account's authGeneration, carried into upload grants
};

std::string SessionKey(const std::string& sid) {
    return "sess:" + sid;
}

// The caller the access check admitted (session, account, its generation and upload right, the
// login's form field: all checked there).
Session RequireSession(SiteContext&, const WebRequest& r) {
    // User 0 stands for no admitted caller, so a route registered without the access check cannot
    // run a handler that needs an account.
    if (r.caller.user == 0)
        throw SiteError("invalid-session");
    return {r.caller.user, r.caller.sid, r.caller.generation};
}

// ---------------------------------------------------------------- tasks

WebAnswer Login(SiteContext& ctx, const WebRequest& r) {
    // The client's own token and version are checked before the account, so an unknown or outdated
    // client never reaches the password check. A missing "ver" field is empty and therefore counts
    // as too old in VersionLess.
    if (Field(r, "token") != ctx.config.clientToken)
        throw SiteError("invalid-client");
    if (VersionLess(Field(r, "ver"), ctx.config.minClientVersion))
        throw SiteError("need-new-version");
    std::string name = Field(r, "username");
    std::string password = Field(r, "password");
    if (name.empty() || password.empty())
        throw SiteError("请输入用户名和密码");
    // Oversized input gets the same words as a wrong password and does not reach the password
    // check at all.
    if (name.size() > 64 || password.size() > 1024)
        throw SiteError("用户名或密码错误");
    LoginCheck login = CheckLimitedLogin(ctx, name, password, r.remoteAddr);
    // A nonzero wait means too many failures came before. It is tested before the user, so the
    // caller learns how long to wait instead of reading "wrong password".
    if (login.waitSeconds)
        throw SiteError("密码错误次数过多，请 " + std::to_string(login.waitSeconds) + " 秒后再试");
    if (!login.user)
        throw SiteError("用户名或密码错误");
    // Points into login, which must stay alive and unchanged until the answer is built.
    const User* user = &*login.user;
    // The initial password is known to everybody: it opens only the dashboard's page that
    // replaces it.
    if (user->isAdmin && password == kInitialPassword)
        throw SiteError("请先在管理后台修改管理员的初始密码");
    if (!user->canUpload)
        throw SiteError("norights");
    // Three separate random values: sid identifies the session and leaves only in the cookie,
    // while field and publicId go out in the body. The body therefore does not reveal the value
    // that opens the session.
    std::string sid = RandomToken(32);
    std::string field = "st" + RandomToken(14);
    std::string publicId = RandomToken(16);
    // The account's generation is stored with the session and later copied into upload grants,
    // where GrantHolds compares it with the account's current one.
    ctx.cache.SetEx(SessionKey(sid),
                    json{{"user", user->id},
                         {"field", field},
                         {"publicId", publicId},
                         {"generation", user->authGeneration}}
                        .dump(),
                    ctx.config.sessionTtlSeconds);
    WebAnswer a = JsonAnswer(json{{"status", "ok"},
                                  {"sessionid", publicId},
                                  {"sessiontoken", field},
                                  {"spaceused", user->spaceUsed},
                                  {"spaceavailable", user->quotaBytes},
                                  {"name", user->name},
                                  {"headImg", ""},
                                  {"plan", user->isAdmin ? "admin" : "teacher"}});
    // HttpOnly hides the cookie from page scripts, and SameSite=Lax keeps browsers from attaching
    // it to POST requests that other sites start.
    a.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + sid +
                                             "; Path=/; HttpOnly; SameSite=Lax");
    return a;
}

// Lets the client keep its session alive during long work; it changes nothing but the lifetime of
// the cache entry.
WebAnswer Ticket(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    // The session's lifetime starts again; gone meanwhile, it is gone.
    if (!ctx.cache.Expire(SessionKey(s.sid), ctx.config.sessionTtlSeconds))
        throw SiteError("invalid-session");
    return JsonAnswer(json{{"status", "ok"}});
}

struct Import {
    std::string token;
    // The number of questions in the template, ignored and repeated ones included. Paging is
    // measured against it, so it must not shrink when the user leaves questions out.
    int64_t count = 0;
};

// The import the field "token" names, when it belongs to the session's user.
Import RequireImport(DbConnection& c, const Session& s, const WebRequest& r) {
    std::string token = Field(r, "token");
    // A malformed token, an unknown one and one that belongs to another user all give the same
    // error, so the caller cannot tell whether a token exists.
    if (!TokenShape(token, 32))
        throw SiteError("invalid-token");
    auto row = c.QueryOne("SELECT question_count FROM imports WHERE token = ? AND user_id = ?",
                          {token, s.userId});
    if (!row)
        throw SiteError("invalid-token");
    // Each call keeps the import alive; one left alone ends (Sweep.h).
    c.Exec("UPDATE imports SET last_activity = NOW() WHERE token = ?", {token});
    // The count comes from the row read above; the update in between touches only the time of last
    // activity.
    return {token, Int((*row)[0])};
}

WebAnswer ParserFile(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    const WebRequest::File* file = nullptr;
    // The loop does not stop at a match, so the last file sent under "questions" is used. The
    // pointer stays valid because the request outlives the handler.
    for (const auto& f : r.files)
        if (f.field == "questions")
            file = &f;
    if (!file)
        throw SiteError("请求中没有题目模板（字段“questions”）");
    if (file->content.size() > kMaxTemplateBytes)
        throw SiteError("模板文件超过上限（64 MB）");
    // Parsing runs before the transaction opens, so a large template does not hold a database
    // connection or locks while it is read.
    TemplateParse parse = ReadQuestionTemplate(file->content, file->fileName);
    json dups = json::array();
    // One transaction covers the import with its questions and expected files: a failure halfway
    // leaves no import that lacks some of them. StoreImport fills dups through the reference.
    std::string token =
        ctx.db.Transaction([&](DbConnection& c) { return StoreImport(c, s.userId, parse, dups); });
    std::string message;
    // The message is HTML, so the remarks are escaped, as they may quote text from the template.
    // Without remarks it stays empty, with no empty list in it.
    if (!parse.remarks.empty()) {
        message = "<ul>";
        for (const auto& remark : parse.remarks)
            message += "<li>" + HtmlEscape(remark) + "</li>";
        message += "</ul>";
    }
    return JsonAnswer(json{{"status", "ok"},
                           {"count", parse.questions.size()},
                           {"token", token},
                           {"message", message},
                           {"duplicates", dups}});
}

// Finds questions of the import whose title hash the user already has in the bank. Titles repeated
// within the template itself are reported by ParserFile through StoreImport.
WebAnswer CheckDuplicate(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    int64_t start = IntField(r, "start", 0, 1 << 30);
    int64_t limit = IntField(r, "limit", 1, kPageMax);
    std::set<int64_t> ignore = IgnoreField(r);
    auto c = ctx.db.Acquire();
    Import imp = RequireImport(*c, s, r);
    // The client asks page by page, but only the last page does the work and then answers for the
    // whole import. With 250 questions and a limit of 100, starts 0 and 100 give "continue", and
    // start 200 reaches 300 and gives "finished".
    if (start + limit < imp.count)
        return JsonAnswer(json{{"status", "ok"}, {"action", "continue"}});
    json dups = json::array();
    // EXISTS gives each item at most one row, however many questions in the bank share its title.
    // The hash was taken from the normalised title, so letter case and spacing do not hide a
    // match.
    for (const auto& row : c->Query("SELECT i.idx, i.title FROM import_items i WHERE i.token = ?"
                                    " AND EXISTS (SELECT 1 FROM questions q WHERE q.user_id = ?"
                                    " AND q.title_hash = i.title_hash) ORDER BY i.idx",
                                    {imp.token, s.userId})) {
        int64_t idx = Int(row[0]);
        if (!ignore.count(idx))
            dups.push_back({{"index", idx}, {"title", row[1].value_or("")}});
    }
    return JsonAnswer(json{{"status", "ok"}, {"action", "finished"}, {"duplicates", dups}});
}

// Lists the media files the import expects, grouped by question, leaving out the questions the
// user ignores. A file that has already arrived is listed again, since the query does not look at
// stored_path.
WebAnswer FetchNeedUploads(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    std::set<int64_t> ignore = IgnoreField(r);
    auto c = ctx.db.Acquire();
    Import imp = RequireImport(*c, s, r);
    json files = json::array();
    // No question has index -1, so the first row always opens a group. The grouping relies on
    // ORDER BY idx: unsorted rows would split one question into several groups.
    int64_t current = -1;
    for (const auto& row : c->Query("SELECT idx, client_name FROM import_files WHERE token = ?"
                                    " ORDER BY idx, position",
                                    {imp.token})) {
        int64_t idx = Int(row[0]);
        if (ignore.count(idx))
            continue;
        if (idx != current) {
            files.push_back({{"index", idx}, {"files", json::array()}});
            current = idx;
        }
        files.back()["files"].push_back(row[1].value_or(""));
    }
    return JsonAnswer(json{{"status", "ok"}, {"files", files}});
}

// ClaimUpload looks tokens up under this same prefix, for media and photos alike; the kind inside
// the stored JSON tells them apart.
constexpr const char* kUploadPrefix = "upl:";

// Gives one token for each media file of a question, in the order of their positions, which is
// also the order FetchNeedUploads lists the names in.
WebAnswer GetUploadToken(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    int64_t index = IntField(r, "index", 0, 1 << 30);
    int64_t size = IntField(r, "s", 0, INT64_MAX);
    auto c = ctx.db.Acquire();
    Import imp = RequireImport(*c, s, r);
    auto positions = c->Query("SELECT position FROM import_files WHERE token = ? AND idx = ?"
                              " ORDER BY position",
                              {imp.token, index});
    if (positions.empty())
        throw SiteError("第" + std::to_string(index + 1) + "题不需要媒体文件");
    // Only an early refusal: nothing is reserved here, so the space can be gone by the time the
    // transfer starts. AcceptUploadSize decides again under a lock and makes the reservation.
    int64_t left = SpaceLeft(*c, s.userId);
    if (size > left)
        throw SiteError("存储空间不足：需要 " + std::to_string(size) + " 字节，剩余 " +
                        std::to_string(std::max<int64_t>(left, 0)) + " 字节");
    json tokens = json::array();
    for (const auto& row : positions) {
        std::string token = RandomToken(32);
        // These names must match what ParseGrant reads for the kind "media"; a missing or renamed
        // one makes the token worthless when it is claimed.
        ctx.cache.SetEx(kUploadPrefix + token,
                        json{{"kind", "media"},
                             {"user", s.userId},
                             {"generation", s.generation},
                             {"import", imp.token},
                             {"index", index},
                             {"position", Int(row[0])}}
                            .dump(),
                        ctx.config.uploadTokenTtlSeconds);
        tokens.push_back({{"key", RandomToken(16)}, {"token", token}});
    }
    return JsonAnswer(json{{"status", "ok"}, {"tokens", tokens}});
}

// Indexes count from 0, users count from 1: index 0 is shown as question 1.
std::string Ordinal(int64_t index) {
    return "第" + std::to_string(index + 1) + "题";
}

// Rows of `columns` values each, inserted with as few statements as the server's packet size
// allows; every value bound. Answers the rows RETURNING gives, in the order of the values, when
// `returning` is set.
std::vector<DbRow> InsertRows(DbConnection& c, const std::string& head, size_t columns,
                              const std::vector<DbValue>& values,
                              const std::string& returning = {}) {
    // Well below the server's smallest usual max_allowed_packet (16 MiB).
    constexpr size_t kRowsPerStatement = 500, kBytesPerStatement = 4u << 20;
    std::vector<DbRow> out;
    // The values lie row after row in one flat list, so its length must be a multiple of columns;
    // the division would silently drop an incomplete last row. Zero columns give zero rows instead
    // of a division by zero.
    const size_t rows = columns ? values.size() / columns : 0;
    std::string group = "(";
    for (size_t i = 0; i < columns; ++i)
        group += i ? ", ?" : "?";
    group += ")";
    auto rowBytes = [&](size_t row) {
        size_t bytes = 0;
        for (size_t i = row * columns; i < (row + 1) * columns; ++i)
            if (auto* text = std::get_if<std::string>(&values[i]))
                bytes += text->size();
        // Numbers and the framing of each value are estimated at 8 bytes a column. The estimate
        // need not be exact, because the limit lies far below what the server accepts.
        return bytes + 8 * columns;
    };
    for (size_t first = 0; first < rows;) {
        // Starts with one row whatever its size, so a row above the limit goes alone and the loop
        // still advances. With nine columns and 1 MiB of text a row, each counts 1,048,648 bytes:
        // three fit under 4,194,304, a fourth would not.
        size_t n = 1, bytes = rowBytes(first);
        while (first + n < rows && n < kRowsPerStatement) {
            size_t more = rowBytes(first + n);
            if (bytes + more > kBytesPerStatement)
                break;
            bytes += more;
            ++n;
        }
        std::string sql = head + " VALUES ";
        // Room for each group with its separator, and for the RETURNING clause, so that a long
        // statement is built without repeated copying.
        sql.reserve(sql.size() + n * (group.size() + 2) + returning.size() + 12);
        for (size_t i = 0; i < n; ++i) {
            if (i)
                sql += ", ";
            sql += group;
        }
        std::vector<DbValue> params(values.begin() + static_cast<ptrdiff_t>(first * columns),
                                    values.begin() + static_cast<ptrdiff_t>((first + n) * columns));
        if (returning.empty()) {
            c.Exec(sql, params);
        } else {
            auto got = c.Query(sql + " RETURNING " + returning, params);
            // Callers match returned rows to their values by order, so a missing row would shift
            // all the later ones; it is treated as a failure instead.
            if (got.size() != n)
                throw SiteError("the database stored " + std::to_string(got.size()) + " of " +
                                std::to_string(n) + " rows");
            for (auto& row : got)
                out.push_back(std::move(row));
        }
        first += n;
    }
    return out;
}

// Copies the page's items [start, end) that are neither ignored nor imported yet into
// questions, and their files into the questions' media, on the server: the items do not travel
// here and back. Each question names its item (import_token, import_idx), by which the items
// learn their questions' ids. Throws, importing nothing, when a file of any of them is
// missing. Answers the number of questions made.
int64_t CopyPageItems(DbConnection& c, int64_t userId, const std::string& token, int64_t start,
                      int64_t end, const std::set<int64_t>& ignore) {
    std::string skipped; // the page's ignored items, for FIND_IN_SET
    // Only the ignored numbers within this page are sent: {3, 105, 110, 230} on the page from 100
    // to 200 gives "105,110". The end itself belongs to the next page.
    for (auto it = ignore.lower_bound(start); it != ignore.end() && *it < end; ++it)
        skipped += (skipped.empty() ? "" : ",") + std::to_string(*it);
    // The order follows the four placeholders of the condition below; both are used together in
    // several statements and must change together.
    const std::vector<DbValue> page = {token, start, end, skipped};
    // FIND_IN_SET answers 0 for a number that is not in the list, and for an empty list too, so a
    // page without ignored items keeps them all. A question_id of 0 marks an item not imported
    // yet.
    const std::string items = " i.token = ? AND i.idx >= ? AND i.idx < ?"
                              " AND FIND_IN_SET(i.idx, ?) = 0 AND i.question_id = 0";
    // Locked, the items and then their files: a file sent again at the same moment must not
    // remove what these questions take.
    std::set<int64_t> taken;
    for (const auto& row : c.Query(
             "SELECT i.idx FROM import_items i WHERE" + items + " ORDER BY i.idx FOR UPDATE", page))
        taken.insert(Int(row[0]));
    // Everything on the page is ignored or already imported, which is a valid outcome and counts
    // as no new questions.
    if (taken.empty())
        return 0;
    bool media = false;
    std::optional<int64_t> incomplete;
    for (const auto& f : c.Query("SELECT idx, stored_path IS NULL FROM import_files"
                                 " WHERE token = ? AND idx >= ? AND idx < ?"
                                 " ORDER BY idx, position FOR UPDATE",
                                 {token, start, end})) {
        const int64_t idx = Int(f[0]);
        // Files of ignored or already imported questions are passed over, so their missing uploads
        // do not hold up the rest of the page.
        if (!taken.count(idx))
            continue;
        media = true;
        // The rows come in order of idx, so the first gap found is the lowest question that lacks
        // a file; the message names that one only.
        if (Int(f[1]) && !incomplete)
            incomplete = idx;
    }
    // Nothing has been written to questions yet. The exception leaves the caller's transaction,
    // which takes back the page's row as well, so the same page can be sent again once the files
    // are there.
    if (incomplete) {
        std::string title, missing;
        for (const auto& f : c.Query("SELECT i.title, f.client_name FROM import_files f"
                                     " JOIN import_items i ON i.token = f.token AND i.idx = f.idx"
                                     " WHERE f.token = ? AND f.idx = ? AND f.stored_path IS NULL"
                                     " ORDER BY f.position",
                                     {token, *incomplete})) {
            title = f[0].value_or("");
            missing += (missing.empty() ? "" : ", ") + f[1].value_or("");
        }
        throw SiteError(Ordinal(*incomplete) + "（" + title + "）的媒体文件没有上传完成：" +
                        missing + "。请重新上传，本页题目均未导入");
    }
    // The user's id goes first because its placeholder stands in the SELECT list, ahead of those
    // in the WHERE clause.
    std::vector<DbValue> withUser = {userId};
    withUser.insert(withUser.end(), page.begin(), page.end());
    const uint64_t made =
        c.Exec("INSERT INTO questions (user_id, title, title_hash, type, options, answer,"
               " analysis, import_token, import_idx)"
               " SELECT ?, i.title, i.title_hash, i.type, i.options, i.answer, i.analysis,"
               " i.token, i.idx FROM import_items i WHERE" +
                   items + " ORDER BY i.idx",
               withUser);
    // The locked items and the new questions must agree in number; a difference would leave some
    // items without a question, so the whole page is given up.
    if (made != taken.size())
        throw SiteError("the database made " + std::to_string(made) + " of " +
                        std::to_string(taken.size()) + " questions");
    // The statement's ids are all at least the first one it reports, whatever the server's
    // steps and other sessions' inserts: the new questions are found from there on by their
    // key, and each finds its item by the item's key.
    const std::vector<DbValue> fresh = {static_cast<int64_t>(c.LastInsertId()), token, start, end,
                                        skipped};
    // Begins with the table name and no keyword, because it is used after FROM as well as after
    // UPDATE.
    const std::string itsItem =
        " questions q JOIN import_items i ON i.token = q.import_token AND i.idx = q.import_idx";
    // Repeats the item condition, including question_id = 0. It finds the new questions only while
    // their items are still unmarked, so the statement that sets question_id has to come last.
    const std::string fromFirst = " WHERE q.id >= ? AND" + items;
    // Skipped when none of the page's items has a file. The type is worked out by the server from
    // the path's extension, so the rows need not be fetched to fill it in.
    if (media)
        c.Exec("INSERT INTO question_media (question_id, position, stored_path, mime, size,"
               " name) SELECT q.id, f.position, f.stored_path, " +
                   MimeOfStoredSql("f.stored_path") + ", f.size, f.client_name FROM" + itsItem +
                   " JOIN import_files f ON f.token = i.token AND f.idx = i.idx" + fromFirst +
                   " ORDER BY q.id, f.position",
               fresh);
    IndexQuestions(
        c, " JOIN import_items i ON i.token = q.import_token AND i.idx = q.import_idx" + fromFirst,
        fresh);
    // Marks the items as imported and must stay behind the media and index steps: after it,
    // fromFirst matches none of them.
    c.Exec("UPDATE" + itsItem + " SET i.question_id = q.id" + fromFirst, fresh);
    return static_cast<int64_t>(made);
}

// One key per user, shared by the waiting and the signalling side; a signal wakes for any upload
// of that user, not for a particular file.
std::string UploadEndedKey(int64_t user) {
    return "upload-ended:" + std::to_string(user);
}

// The uploader asks for the import (or the photo confirmation) as soon as it has sent the last
// byte, while the file service may still be storing it: transfers of this user that are under
// way (reserved, neither stored nor broken off) are waited for, for a while.
void WaitForUploadsOf(SiteContext& ctx, int64_t user) {
    using clock = std::chrono::steady_clock;
    // A steady clock, so changing the machine's time neither lengthens nor cuts the 30 seconds.
    const auto deadline = clock::now() + std::chrono::seconds(30);
    for (;;) {
        {
            // The inner block returns the connection before the wait below. Held for up to 30
            // seconds it would be missing for the very commits this loop is waiting for.
            auto c = ctx.db.Acquire();
            auto live = c->QueryOne("SELECT COUNT(*) FROM upload_reservations"
                                    " WHERE user_id = ? AND expires_at > NOW()",
                                    {user});
            if (!live || Int((*live)[0]) == 0)
                return;
        }
        // Giving up is not an error here: the caller goes on, and its own check reports the files
        // or photos that are still missing.
        if (clock::now() >= deadline)
            return;
        // The reservations decide, not the signal. After each wait they are counted again, so a
        // leftover signal costs one more query and a lost one only some delay.
        ctx.cache.WaitFor(UploadEndedKey(user), 2);
    }
}

// Wakes a waiter of WaitForUploadsOf; a failure here only makes it wait longer.
void SignalUploadEnded(SiteContext& ctx, int64_t user) noexcept {
    try {
        ctx.cache.Signal(UploadEndedKey(user), "1", 60);
    } catch (const std::exception&) {
    }
}

// Imports one page of questions in a single transaction and answers how many it made. The row in
// import_pages, keyed by token and start, makes the call repeatable: the same page sent twice is
// imported once. The client goes on with the next start until the action is "finished".
WebAnswer ImportPage(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    int64_t start = IntField(r, "start", 0, 1 << 30);
    int64_t limit = IntField(r, "limit", 1, kPageMax);
    IntField(r, "eid", INT32_MIN, INT32_MAX, 0); // exams are not linked here yet
    std::set<int64_t> ignore = IgnoreField(r);
    Import imp;
    {
        // The connection is returned before the wait that follows, as the import's check needs it
        // only for a moment.
        auto c = ctx.db.Acquire();
        imp = RequireImport(*c, s, r);
    }
    WaitForUploadsOf(ctx, s.userId);
    // The same arithmetic as in CheckDuplicate: the page that reaches or passes the import's
    // question count is the last. The client must therefore send the pages in order, for this one
    // also marks the import as imported.
    const char* action = start + limit >= imp.count ? "finished" : "continue";
    int64_t count = 0;
    try {
        count = ctx.db.Transaction([&](DbConnection& c) {
            // Discarded meanwhile (the dashboard): nothing of it is imported. Locked for
            // writing at once, as the last page marks it imported: two shared locks waiting to
            // become that deadlocked.
            if (!c.QueryOne("SELECT 1 FROM imports WHERE token = ? FOR UPDATE", {imp.token}))
                throw SiteError("invalid-token");
            // The page's row first: a second request for the same page waits here for the
            // first and then finds it done.
            c.Exec("INSERT INTO import_pages (token, start, count) VALUES (?, ?, 0)",
                   {imp.token, start});
            const int64_t n = CopyPageItems(c, s.userId, imp.token, start, start + limit, ignore);
            // The row was inserted with 0 to claim the page; the real number is filled in before
            // the commit, so other requests do not see the provisional one.
            c.Exec("UPDATE import_pages SET count = ? WHERE token = ? AND start = ?",
                   {n, imp.token, start});
            if (std::string(action) == "finished")
                c.Exec("UPDATE imports SET state = 'imported' WHERE token = ?", {imp.token});
            return n;
        });
    } catch (const DbError& e) {
        // The page was already imported, for instance when the client lost the first answer and
        // asks again. If the first request made 98 questions, the repeat reads 98 from
        // import_pages and answers the same. Other database errors pass on.
        if (!e.DuplicateKey())
            throw;
        auto c = ctx.db.Acquire();
        auto row = c->QueryOne("SELECT count FROM import_pages WHERE token = ? AND start = ?",
                               {imp.token, start});
        count = row ? Int((*row)[0]) : 0;
    }
    return JsonAnswer(json{{"status", "ok"}, {"action", action}, {"count", count}});
}

// ---- examinee photos

std::string VisitField(const WebRequest& r) {
    // The photo calls use the field "token" for the visit, a label the client chooses, of 1 to 64
    // bytes. It is not looked up anywhere; it only ties the photos sent on one visit to their
    // confirmation.
    std::string visit = Field(r, "token");
    if (visit.empty() || visit.size() > 64)
        throw SiteError("invalid-token");
    return visit;
}

std::vector<std::string> IdsField(const WebRequest& r) {
    std::vector<std::string> ids = SplitList(Field(r, "ids"));
    // The count also bounds the placeholders of the query in ExamineesByLogin, which adds one for
    // each id.
    if (ids.size() > kMaxIds)
        throw SiteError("每次最多 " + std::to_string(kMaxIds) + " 名考生");
    for (const auto& id : ids)
        if (id.size() > kMaxIdBytes)
            throw SiteError("考生登录值超过 128 字节");
    return ids;
}

struct Examinee {
    int64_t id = 0;
    std::string login, name, className;
};

// Examinees whose login is among ids (the column's collation ignores case).
std::vector<Examinee> ExamineesByLogin(DbConnection& c, const std::vector<std::string>& ids) {
    // Without ids the statement would read "IN ()", which is a syntax error in SQL.
    if (ids.empty())
        return {};
    // Only placeholders are added to the text; the ids themselves are bound. Unknown logins simply
    // give no row, so callers must look for what is missing themselves.
    std::string sql = "SELECT id, login, name, class_name FROM examinees WHERE login IN (";
    std::vector<DbValue> params;
    for (size_t i = 0; i < ids.size(); ++i) {
        sql += i ? ", ?" : "?";
        params.emplace_back(ids[i]);
    }
    sql += ") ORDER BY id";
    std::vector<Examinee> out;
    for (const auto& row : c.Query(sql, params))
        out.push_back({Int(row[0]), row[1].value_or(""), row[2].value_or(""), row[3].value_or("")});
    return out;
}

// Photos that arrived for an examinee on one visit, the newest first.
struct ArrivedPhoto {
    int64_t id = 0;
    std::string storedPath;
    int64_t size = 0;
};

// Locks the rows it reads, so it belongs inside a transaction. The descending order matters:
// PhotoComplete takes the first as the photo to keep and treats the rest as replaced.
std::vector<ArrivedPhoto> ArrivedPhotos(DbConnection& c, int64_t examinee, int64_t user,
                                        const std::string& visit) {
    std::vector<ArrivedPhoto> out;
    for (const auto& row : c.Query("SELECT id, stored_path, size FROM photo_uploads"
                                   " WHERE examinee_id = ? AND user_id = ? AND visit = ?"
                                   " ORDER BY id DESC FOR UPDATE",
                                   {examinee, user, visit}))
        out.push_back({Int(row[0]), row[1].value_or(""), Int(row[2])});
    return out;
}

// An examinee's current photo and whose storage it counts against.
struct CurrentPhoto {
    // Empty when the examinee has no photo yet; size and user then mean nothing.
    std::optional<std::string> storedPath;
    // The user is the account that uploaded the photo, which may differ from the one that replaces
    // it now.
    int64_t size = 0, user = 0;
};

// An examinee that no longer exists gives the same result as one without a photo, so the caller
// has nothing to release.
CurrentPhoto CurrentPhotoOf(DbConnection& c, int64_t examinee) {
    auto row = c.QueryOne("SELECT photo_path, photo_size, photo_user FROM examinees WHERE id = ?",
                          {examinee});
    if (!row)
        return {};
    return {(*row)[0], Int((*row)[1]), Int((*row)[2])};
}

WebAnswer PhotoCheck(SiteContext& ctx, const WebRequest& r) {
    // Called for their checks only; they throw when there is no session or the visit is malformed.
    RequireSession(ctx, r);
    VisitField(r);
    auto ids = IdsField(r);
    auto c = ctx.db.Acquire();
    json data = json::array();
    for (const auto& e : ExamineesByLogin(*c, ids))
        data.push_back({{"sid", e.id}, {"v1", e.login}, {"v2", e.name}, {"v3", e.className}});
    // The labels belong to the values in data by number: v1 is the login under sfid 1, v2 the
    // name, v3 the class. loginSfid points to the first, so reordering one list means reordering
    // the other.
    json fields = json::array({{{"label", "登录名"}, {"sfid", "1"}},
                               {{"label", "姓名"}, {"sfid", "2"}},
                               {{"label", "班级"}, {"sfid", "3"}}});
    return JsonAnswer(json{{"status", "ok"}, {"loginSfid", 1}, {"fields", fields}, {"data", data}});
}

WebAnswer PhotoGetToken(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    std::string visit = VisitField(r);
    auto ids = IdsField(r);
    auto c = ctx.db.Acquire();
    // Keyed by the lower-case login, because the database finds logins regardless of case: an id
    // "AB01" must meet the row "ab01".
    std::map<std::string, int64_t> byLogin;
    for (const auto& e : ExamineesByLogin(*c, ids))
        byLogin[th::Lower(e.login)] = e.id;
    json data = json::array();
    for (const auto& id : ids) {
        auto it = byLogin.find(th::Lower(id));
        // Unknown ids are left out of the answer without an error; the client sees from the ids it
        // gets back which ones may upload.
        if (it == byLogin.end())
            continue;
        std::string token = RandomToken(32);
        // ParseGrant reads these names for the kind "photo". The visit travels in the grant, so
        // that CommitUpload files the photo under the visit that asked for it.
        ctx.cache.SetEx(kUploadPrefix + token,
                        json{{"kind", "photo"},
                             {"user", s.userId},
                             {"generation", s.generation},
                             {"examinee", it->second},
                             {"visit", visit}}
                            .dump(),
                        ctx.config.uploadTokenTtlSeconds);
        // Answers the id as the client wrote it, not as the database spells it, so the client can
        // match it to its own list.
        data.push_back({{"id", id}, {"key", RandomToken(16)}, {"token", token}});
    }
    return JsonAnswer(json{{"status", "ok"}, {"data", data}});
}

// Makes the photos that arrived on this visit the examinees' current ones. All or nothing: an
// id without an arrived photo refuses the whole call.
WebAnswer PhotoComplete(SiteContext& ctx, const WebRequest& r) {
    Session s = RequireSession(ctx, r);
    std::string visit = VisitField(r);
    auto ids = IdsField(r);
    // Done before the transaction opens, as a commit under way needs the same user's row and could
    // not finish while this one held it.
    WaitForUploadsOf(ctx, s.userId);
    ctx.db.Transaction([&](DbConnection& c) {
        std::map<std::string, int64_t> byLogin;
        for (const auto& e : ExamineesByLogin(c, ids))
            byLogin[th::Lower(e.login)] = e.id;
        std::string missing;
        std::vector<std::pair<int64_t, std::vector<ArrivedPhoto>>> todo;
        std::set<int64_t> seen;
        for (const auto& id : ids) {
            auto it = byLogin.find(th::Lower(id));
            std::vector<ArrivedPhoto> uploads;
            if (it != byLogin.end())
                uploads = ArrivedPhotos(c, it->second, s.userId, visit);
            // An unknown login and a known one without an arrived photo end up in the same list,
            // in the order the client sent them.
            if (uploads.empty()) {
                missing += (missing.empty() ? "" : ", ") + id;
                continue;
            }
            // The same examinee may be named twice, say as "ab01" and "AB01". Handling it once
            // matters, because a second round would release the space of the photo just chosen.
            if (seen.insert(it->second).second)
                todo.emplace_back(it->second, std::move(uploads));
        }
        // Thrown before the first change, once all ids have been looked at, so the message names
        // every missing photo.
        if (!missing.empty())
            throw SiteError("以下考生的照片没有上传完成：" + missing + "。未做任何更改");
        for (const auto& [eid, uploads] : todo) {
            CurrentPhoto old = CurrentPhotoOf(c, eid);
            if (old.storedPath) {
                // The space goes back to the account that uploaded the old photo. GREATEST keeps
                // the sum from falling below zero.
                c.Exec("UPDATE users SET space_used = GREATEST(space_used - ?, 0) WHERE id = ?",
                       {old.size, old.user});
                MarkRemoved(c, *old.storedPath);
            }
            // The newest photo of the visit. Its size was already added to the user's space when
            // the upload was committed, so nothing is added here.
            const ArrivedPhoto& chosen = uploads.front();
            c.Exec("UPDATE examinees SET photo_path = ?, photo_size = ?, photo_user = ?"
                   " WHERE id = ?",
                   {chosen.storedPath, chosen.size, s.userId, eid});
            // Earlier photos of the same visit were replaced before they counted.
            for (size_t i = 1; i < uploads.size(); ++i) {
                c.Exec("UPDATE users SET space_used = GREATEST(space_used - ?, 0) WHERE id = ?",
                       {uploads[i].size, s.userId});
                MarkRemoved(c, uploads[i].storedPath);
            }
            // Once the rows are gone, a second confirmation of the same visit finds no photo and
            // is refused unless new ones arrive.
            c.Exec("DELETE FROM photo_uploads WHERE examinee_id = ? AND user_id = ? AND visit = ?",
                   {eid, s.userId, visit});
        }
    });
    // Committed: the replaced photos are marked, so nothing here may still have to run.
    CrashPoint("photo-confirmed");
    return JsonAnswer(json{{"status", "ok"}});
}

// ---- uploads

// What an upload token grants, as the cache keeps it.
struct Grant {
    std::string kind; // "media" or "photo"
    int64_t user = 0;
    int64_t generation = 0; // the account's authGeneration when the token was given
    // media: the file of an import's question
    std::string importToken;
    // Stay at -1 for a photo, a value no stored file has.
    int64_t index = -1, position = -1;
    // photo: an examinee's photo on a visit of the photo page
    int64_t examinee = 0;
    std::string visit;
};

// Accepts only an object with all the fields its kind needs, each of the right type; anything else
// gives nothing instead of a half-filled grant. With exceptions turned off, text that is no JSON
// parses to a discarded value, which is not an object.
std::optional<Grant> ParseGrant(const std::string& stored) {
    json j = json::parse(stored, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    Grant g;
    try {
        g.kind = j.at("kind").get<std::string>();
        g.user = j.at("user").get<int64_t>();
        g.generation = j.at("generation").get<int64_t>();
        if (g.kind == "media") {
            g.importToken = j.at("import").get<std::string>();
            g.index = j.at("index").get<int64_t>();
            g.position = j.at("position").get<int64_t>();
        } else if (g.kind == "photo") {
            g.examinee = j.at("examinee").get<int64_t>();
            g.visit = j.at("visit").get<std::string>();
        } else {
            return std::nullopt;
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return g;
}

// For the steps after ClaimUpload, which has already parsed this same text; a failure now means
// the grant was altered on the way, hence an exception and not a quiet refusal.
Grant ReadGrant(const UploadGrant& g) {
    auto grant = ParseGrant(g.opaque);
    if (!grant)
        throw SiteError("upload grant is damaged");
    return *grant;
}

// Whether the account still has the upload right it had when the token was given (no new
// password, no right taken away since). With `lock`, the user's row stays locked to the end of
// the transaction: that orders concurrent reservations and commits of the same user.
bool GrantHolds(DbConnection& c, const Grant& g, bool lock) {
    auto row =
        c.QueryOne(std::string("SELECT can_upload, auth_generation FROM users WHERE id = ?") +
                       (lock ? " FOR UPDATE" : ""),
                   {g.user});
    // A deleted account has no row and so holds no right.
    return row && Int((*row)[0]) != 0 && Int((*row)[1]) == g.generation;
}

constexpr const char* kRightGone = "the upload right of this account was taken away or its "
                                   "password changed; the upload is refused";

// Recognises a file by its first bytes and answers the extension to store it under, or an empty
// string when nothing matches. A file that cannot be opened or is very short just yields fewer
// bytes, so each test checks the length first.
std::string Sniff(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    std::string h(head, static_cast<size_t>(in.gcount()));
    if (h.size() >= 8 && h.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        return "png";
    if (h.size() >= 3 && h.compare(0, 3, "\xff\xd8\xff") == 0)
        return "jpg";
    // In the MP4 family the first four bytes are the length of the first box and its type follows,
    // which is why the comparison starts at offset 4.
    if (h.size() >= 8 && h.compare(4, 4, "ftyp") == 0)
        return "mp4";
    if (h.size() >= 3 && h.compare(0, 3, "ID3") == 0)
        return "mp3";
    // An MP3 without an ID3 tag begins with a frame whose first 11 bits are all set: for 0xFF
    // 0xFB, 0xFB & 0xE0 is 0xE0. A JPEG cannot be mistaken for it, since 0xD8 & 0xE0 is 0xC0.
    if (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xff &&
        (static_cast<unsigned char>(h[1]) & 0xe0) == 0xe0)
        return "mp3";
    return "";
}

// The ending of the client's name when it is a plain one ([a-z0-9]{1,5}), else "bin".
std::string ClientExtension(const std::string& clientName) {
    // "Talk.MP3" gives "mp3", "a.tar.gz" gives "gz"; "notes" and "notes." give "bin". The result
    // becomes part of a path on disk, so it can hold neither a dot nor a slash.
    size_t dot = clientName.rfind('.');
    if (dot == std::string::npos)
        return "bin";
    std::string ext = th::Lower(clientName.substr(dot + 1));
    bool plain = !ext.empty() && ext.size() <= 5 &&
                 std::all_of(ext.begin(), ext.end(),
                             [](unsigned char ch) { return std::islower(ch) || std::isdigit(ch); });
    return plain ? ext : "bin";
}

} // namespace

// Ties the task names the client sends to their handlers. Login alone is registered without the
// upload right, since it is what creates the session; the other handlers rely on that access check
// having filled in the caller.
void AddClientRoutes(RouteTable& t) {
    constexpr Access kUpload = Access::Upload;
    t.Add({.method = "POST", .task = "clientapi.login", .handler = &Login});
    t.Add({.method = "POST", .task = "clientapi.ticket", .access = kUpload, .handler = &Ticket});
    // The one route that takes a file in its body, hence its own size limit and body mode.
    t.Add({.method = "POST",
           .task = "importquestion.parserfile",
           .access = kUpload,
           .maxBody = kTemplateBody,
           .body = BodyMode::File,
           .handler = &ParserFile});
    t.Add({.method = "POST",
           .task = "importquestion.checkHaveDuplicate",
           .access = kUpload,
           .handler = &CheckDuplicate});
    t.Add({.method = "POST",
           .task = "importquestion.fetchneeduploads",
           .access = kUpload,
           .handler = &FetchNeedUploads});
    t.Add({.method = "POST",
           .task = "importquestion.getUploadToken",
           .access = kUpload,
           .handler = &GetUploadToken});
    t.Add({.method = "POST",
           .task = "importquestion.import",
           .access = kUpload,
           .handler = &ImportPage});
    t.Add({.method = "POST",
           .task = "students.uploadPhotoCheckUpload",
           .access = kUpload,
           .handler = &PhotoCheck});
    t.Add({.method = "POST",
           .task = "students.uploadPhotoGetToken",
           .access = kUpload,
           .handler = &PhotoGetToken});
    t.Add({.method = "POST",
           .task = "students.uploadPhotoComplete",
           .access = kUpload,
           .handler = &PhotoComplete});
}

// Writes an import with its questions and the names of the files they need, and answers its new
// token. It opens no transaction of its own, so the caller must provide one to keep the three
// tables in step.
std::string StoreImport(DbConnection& c, int64_t userId, const TemplateParse& parse, json& dups) {
    std::string token = RandomToken(32);
    c.Exec("INSERT INTO imports (token, user_id, question_count) VALUES (?, ?, ?)",
           {token, userId, static_cast<int64_t>(parse.questions.size())});
    std::set<std::string> seen;
    std::vector<DbValue> items, files;
    // Nine values for each question, the same nine that the column list below names.
    items.reserve(parse.questions.size() * 9);
    for (size_t i = 0; i < parse.questions.size(); ++i) {
        const TemplateQuestion& q = parse.questions[i];
        std::string hash = Sha256Hex(NormaliseTitle(q.title));
        // The second and later questions with the same normalised title are reported and flagged,
        // yet still stored. With "A b", "a  B" and "c", only the one at index 1 is flagged;
        // whether to leave it out is the user's choice.
        bool repeated = !seen.insert(hash).second;
        if (repeated)
            dups.push_back({{"title", q.title}, {"index", i}});
        // The order has to match the column list of the insert into import_items, as the values
        // are bound by position only.
        items.insert(items.end(),
                     {token, static_cast<int64_t>(i), q.title, std::move(hash), q.type,
                      json(q.options).dump(-1, ' ', false, json::error_handler_t::replace),
                      q.answer, q.analysis, static_cast<int64_t>(repeated)});
        // No stored path is written here. CommitUpload fills it in when the file arrives, and
        // until then CopyPageItems regards the file as missing.
        for (size_t p = 0; p < q.media.size(); ++p)
            files.insert(files.end(),
                         {token, static_cast<int64_t>(i), static_cast<int64_t>(p), q.media[p]});
    }
    InsertRows(c,
               "INSERT INTO import_items (token, idx, title, title_hash, type, options, answer,"
               " analysis, dup_in_template)",
               9, items);
    InsertRows(c, "INSERT INTO import_files (token, idx, position, client_name)", 4, files);
    return token;
}

// Exchanges a token for the right to send one file, with the folder and size limit the transfer
// must keep to. An unknown, used or expired token, or a right taken away since, gives nothing.
std::optional<UploadGrant> ClaimUpload(SiteContext& ctx, const std::string& token) {
    if (!TokenShape(token, 32))
        return std::nullopt;
    // Reads and deletes in one step, so of two transfers that present the same token only one gets
    // the grant.
    auto stored = ctx.cache.GetDel(kUploadPrefix + token);
    if (!stored)
        return std::nullopt;
    auto grant = ParseGrant(*stored);
    if (!grant)
        return std::nullopt;
    UploadGrant g;
    g.token = token;
    // The cache entry is gone from here on, so the grant carries its text along for the later
    // steps.
    g.opaque = *stored;
    {
        auto c = ctx.db.Acquire();
        // Without a lock, as this is only a first look; AcceptUploadSize and the commit check
        // again with the user's row locked.
        if (!GrantHolds(*c, *grant, false))
            return std::nullopt;
        // The smaller of the general limit and the user's remaining space. An account already over
        // its quota has a negative remainder, which becomes 0.
        g.maxBytes =
            std::max<int64_t>(0, std::min(ctx.config.maxUploadBytes, SpaceLeft(*c, grant->user)));
    }
    // Media are kept in a folder for each user, such as "media/7"; photos of all users share one
    // folder.
    fs::path dir = fs::path(ctx.config.userDataDir) /
                   (grant->kind == "photo" ? fs::path("photos")
                                           : fs::path("media") / std::to_string(grant->user));
    // Does nothing when the folder is already there, so parallel uploads may both call it.
    fs::create_directories(dir);
    g.directory = dir.string();
    return g;
}

// Reserves space once the size of a transfer is known. A refusal is answered by false with the
// reason in why; damaged grants and database errors throw.
bool AcceptUploadSize(SiteContext& ctx, const UploadGrant& grant, int64_t size, std::string& why) {
    Grant g = ReadGrant(grant);
    if (size < 0 || size > ctx.config.maxUploadBytes) {
        why = "a file may hold at most " + std::to_string(ctx.config.maxUploadBytes) + " bytes";
        return false;
    }
    return ctx.db.Transaction([&](DbConnection& c) {
        // Locks the user's row before anything is counted. Two files of one user are thus measured
        // one after the other, and the second sees the first one's reservation already in place.
        if (!GrantHolds(c, g, true)) {
            why = kRightGone;
            return false;
        }
        // Reservations of transfers that never ended have run out: drop them.
        c.Exec("DELETE FROM upload_reservations WHERE user_id = ? AND expires_at <= NOW()",
               {g.user});
        int64_t left = SpaceLeft(c, g.user);
        if (size > left) {
            why = "not enough storage space: " + std::to_string(size) + " bytes needed, " +
                  std::to_string(std::max<int64_t>(left, 0)) + " bytes left";
            return false;
        }
        // The row stands for a transfer under way: WaitForUploadsOf counts it until it is deleted
        // by the commit or the abort, or until it expires because neither came.
        c.Exec("INSERT INTO upload_reservations (token, user_id, bytes, expires_at)"
               " VALUES (?, ?, ?, NOW() + INTERVAL ? SECOND)",
               {grant.token, g.user, size, static_cast<int64_t>(ctx.config.uploadTokenTtlSeconds)});
        return true;
    });
}

namespace {
std::string CommitOrThrow(SiteContext& ctx, const UploadGrant& grant, const std::string& tempPath,
                          int64_t size);
}

// Keeps the file under a final name and answers its path relative to the data folder. On failure
// the reservation is released and the error passed on, so the caller need not call AbortUpload
// itself.
std::string CommitUpload(SiteContext& ctx, const UploadGrant& grant, const std::string& tempPath,
                         int64_t size) {
    try {
        return CommitOrThrow(ctx, grant, tempPath, size);
    } catch (...) {
        // The file is not kept: what AcceptSize reserved goes back.
        try {
            AbortUpload(ctx, grant);
        } catch (...) {
        }
        // Rethrows the commit's own error. A failure while giving the reservation back was
        // swallowed above, since the reservation runs out by itself and the first error is the one
        // that explains what happened.
        throw;
    }
}

namespace {
// Renames the file first and writes the database second, so a committed row never names a file
// that is not yet in place. When the transaction fails, the rename is undone.
std::string CommitOrThrow(SiteContext& ctx, const UploadGrant& grant, const std::string& tempPath,
                          int64_t size) {
    Grant g = ReadGrant(grant);
    // Normalising resolves ".." in the text of the path, so "media/7/../8/x" is seen to lie in
    // "media/8" and is refused for the folder "media/7".
    fs::path temp = fs::path(tempPath).lexically_normal();
    if (temp.parent_path() != fs::path(grant.directory).lexically_normal())
        throw SiteError("the upload is not in its folder");
    std::string sniffed = Sniff(temp.string());
    std::string ext;
    std::optional<DbRow> fileRow;
    if (g.kind == "photo") {
        // The content decides and the client's file name is not consulted, so a photo is stored
        // only as png or jpg.
        if (sniffed != "png" && sniffed != "jpg")
            throw SiteError("a photo must be a JPEG or PNG picture");
        ext = sniffed;
    } else if (g.kind == "media") {
        auto c = ctx.db.Acquire();
        fileRow = c->QueryOne("SELECT client_name FROM import_files WHERE token = ? AND idx = ?"
                              " AND position = ?",
                              {g.importToken, g.index, g.position});
        if (!fileRow)
            throw SiteError("the import of this upload no longer exists");
        // A transcoded file keeps the name of its source: the content decides then.
        ext = (sniffed == "mp4" || sniffed == "mp3") ? sniffed
                                                     : ClientExtension((*fileRow)[0].value_or(""));
    } else {
        throw SiteError("upload grant is damaged");
    }
    fs::path final;
    // With 24 random characters a clash is hardly to be expected; after seven names already taken,
    // something else is wrong and the loop gives up.
    for (int attempt = 0;; ++attempt) {
        final = fs::path(grant.directory) / (RandomToken(24) + "." + ext);
        if (!fs::exists(final))
            break;
        if (attempt > 5)
            throw SiteError("cannot choose a file name in " + grant.directory);
    }
    // Both names lie in the same folder, so this is a plain rename and copies no data.
    fs::rename(temp, final);
    // Kept relative and with forward slashes, for instance "media/7/x.mp3", so the rows stay valid
    // when the data folder moves, and MimeOfStoredSql can split the path at "/".
    std::string stored =
        fs::relative(final, fs::path(ctx.config.userDataDir).lexically_normal()).generic_string();
    try {
        ctx.db.Transaction([&](DbConnection& c) {
            // The user's row first, as the reservations take it: the other order deadlocked
            // with another file of the same user being reserved at the same time.
            if (!GrantHolds(c, g, true))
                throw SiteError(kRightGone);
            // Goes in the same transaction that adds the real size, so no other session sees the
            // bytes counted twice or not at all.
            c.Exec("DELETE FROM upload_reservations WHERE token = ?", {grant.token});
            if (g.kind == "photo") {
                // Every arriving photo takes space at once, also when several come for one
                // examinee. PhotoComplete later keeps the newest and gives back the space of the
                // others.
                c.Exec("INSERT INTO photo_uploads (examinee_id, user_id, visit, stored_path, size)"
                       " VALUES (?, ?, ?, ?, ?)",
                       {g.examinee, g.user, g.visit, stored, size});
                c.Exec("UPDATE users SET space_used = space_used + ? WHERE id = ?", {size, g.user});
                return;
            }
            std::vector<DbValue> key = {g.importToken, g.index, g.position};
            // An import that ended (left alone, or discarded) meanwhile takes no more files.
            if (!c.QueryOne("SELECT 1 FROM imports WHERE token = ? LOCK IN SHARE MODE", {key[0]}))
                throw SiteError("the import of this upload no longer exists");
            auto old = c.QueryOne("SELECT stored_path, size FROM import_files WHERE token = ?"
                                  " AND idx = ? AND position = ? FOR UPDATE",
                                  key);
            // Stays 0 when this is the first file for the position, or when a question goes on
            // using the earlier one.
            int64_t freed = 0;
            // A file sent again replaces the earlier one unless a question already uses it.
            if (old && (*old)[0]) {
                auto used = c.QueryOne(
                    "SELECT 1 FROM question_media WHERE stored_path = ? LOCK IN SHARE MODE",
                    {*(*old)[0]});
                if (!used) {
                    MarkRemoved(c, *(*old)[0]);
                    freed = Int((*old)[1]);
                }
            }
            c.Exec("UPDATE import_files SET stored_path = ?, size = ? WHERE token = ? AND idx = ?"
                   " AND position = ?",
                   {stored, size, key[0], key[1], key[2]});
            // Only the difference is charged when a file is replaced: 500 bytes in place of an
            // unused 300 add 200. If a question still uses the old file, both remain on disk and
            // the full 500 are added.
            c.Exec("UPDATE users SET space_used = GREATEST(space_used + ? - ?, 0) WHERE id = ?",
                   {size, freed, g.user});
        });
    } catch (...) {
        std::error_code ec;
        // Puts the file back under its temporary name. The variant with an error code does not
        // throw, so the transaction's error stays the one that is passed on.
        fs::rename(final, temp, ec);
        throw;
    }
    // Sent after the commit, so a woken waiter no longer finds the reservation. On failure the
    // signal comes from AbortUpload instead.
    SignalUploadEnded(ctx, g.user);
    return stored;
}
} // namespace

// Ends a transfer that will not be kept. Deleting a reservation that does not exist changes
// nothing, so it may also be called before one was made or after it ran out.
void AbortUpload(SiteContext& ctx, const UploadGrant& grant) {
    {
        auto c = ctx.db.Acquire();
        c->Exec("DELETE FROM upload_reservations WHERE token = ?", {grant.token});
    }
    // The connection is already back by now, and the waiter that this wakes needs one for its
    // count.
    SignalUploadEnded(ctx, ReadGrant(grant).user);
}

// Covers the five characters that matter in text and in quoted attributes. Each input character is
// handled once, so the ampersands it adds are not escaped again; calling it twice on the same text
// would do that. UTF-8 passes unchanged, because the bytes of longer characters are all 0x80 or
// above and match none of the cases.
std::string HtmlEscape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        switch (ch) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += ch;
        }
    }
    return out;
}

} // namespace site
