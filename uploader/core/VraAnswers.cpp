/*
 * Turns raw answers of the exam web application into typed results, and failures into text fit to
 * show. Each interpreter parses the body once into a JSON object, checks "status", then reads
 * fields through small typed readers that report a missing or unusable value as an empty optional
 * instead of throwing. A problem becomes a result with a failure state and a message, so callers
 * branch on the state alone. Nothing here keeps state between calls. Text meant for display is
 * cleaned by ShownText while it is read.
 */
#include "uploader/core/VraAnswers.h"

#include "common/Tr.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace vra {
namespace {
using nlohmann::json;

constexpr const char* kCtx = "TNwVraUpload";
// The longest remarks on a template that are shown.
constexpr size_t kRemarkBytes = 4000;

// With exceptions switched off, a syntax error comes back as a discarded value, which is tested
// first. Valid JSON that is not an object, such as [] or 5, is refused as well, because the
// readers below look up keys.
std::optional<json> ParseObject(const std::string& body) {
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

// By default dump throws on a string that is not valid UTF-8. The replace handler writes U+FFFD
// instead, so quoting a strange answer cannot raise a second error.
std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Treats a JSON null like a missing key, so callers have one case to handle. The pointer refers
// into obj and is valid only while obj lives unchanged.
const json* Field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Text fields: strings as they are, numbers in their JSON form; anything else counts as absent.
std::optional<std::string> ReadText(const json& obj, const char* key) {
    const json* v = Field(obj, key);
    if (!v)
        return std::nullopt;
    if (v->is_string())
        return v->get<std::string>();
    if (v->is_number())
        return Dump(*v);
    return std::nullopt;
}

// Integers arrive as JSON numbers or as decimal strings (PHP hands out both).
std::optional<int64_t> ReadInt(const json& obj, const char* key) {
    const json* v = Field(obj, key);
    if (!v)
        return std::nullopt;
    // The library stores a parsed non-negative integer as unsigned and a negative one as signed,
    // and is_number_integer is true for both. This branch therefore takes the signed kind, and the
    // next one checks the range before narrowing.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    // Whole floats are accepted, so 12.0 gives 12 while 12.5 counts as absent. The range check has
    // to come before the cast, since converting a double outside the int64 range is undefined.
    if (v->is_number_float()) {
        double d = v->get<double>();
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(d) || d != std::floor(d) || d >= 9223372036854775808.0 ||
            d < -9223372036854775808.0)
            return std::nullopt;
        return static_cast<int64_t>(d);
    }
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        int64_t out = 0;
        // from_chars takes no leading blanks or plus sign and stops at the first character that is
        // not a digit. Comparing end with the end of the string rejects "12abc", and a number too
        // large sets ec. "-7" gives -7.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        if (ec != std::errc() || end != s.data() + s.size() || s.empty())
            return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Reads at 64 bits first, so an index such as 4294967297 is reported as absent rather than
// wrapping round to 1.
std::optional<int32_t> ReadInt32(const json& obj, const char* key) {
    auto v = ReadInt(obj, key);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

// Only the exact text "ok" passes. A missing status, a boolean true or a different case such as
// "OK" is treated as a refusal.
bool IsOk(const json& obj) {
    auto st = ReadText(obj, "status");
    return st && *st == "ok";
}

// The "error" text of a refusal; a refusal without one quotes the answer.
std::string RefusalText(const json& obj, const std::string& body) {
    const json* e = Field(obj, "error");
    if (e && e->is_string() && !e->get_ref<const std::string&>().empty())
        return ServerErrorText(e->get<std::string>());
    // An error that is not a string, for example {"code":5}, is shown as its JSON text. An empty
    // string falls through to the quoted answer, so the user does not get a blank message.
    if (e && !e->is_string())
        return ShownText(Dump(*e));
    return BadAnswerText(body);
}

std::string UnknownActionText(const std::string& action) {
    return th::Format(TH_TR(kCtx, "服务器返回了未知的操作：%s").c_str(), ShownText(action).c_str());
}

TNWPostResult Fail(std::string msg) {
    return {rsError, std::move(msg)};
}

// Reads "duplicates" of a finished duplicate check. Absent or null counts as none.
bool ReadBankDuplicates(const json& obj, TNwDuplicateQuestions& out, std::string& error) {
    const json* arr = Field(obj, "duplicates");
    if (!arr)
        return true;
    if (!arr->is_array()) {
        error = MissingFieldText("duplicates");
        return false;
    }
    // Entries are appended as they are read, so a bad entry leaves the earlier ones in out. The
    // caller has to clear the list when this returns false.
    for (const json& el : *arr) {
        if (!el.is_object()) {
            error = MissingFieldText("duplicates");
            return false;
        }
        auto index = ReadInt32(el, "index");
        auto title = ReadText(el, "title");
        if (!index || !title) {
            error = MissingFieldText(!index ? "duplicates.index" : "duplicates.title");
            return false;
        }
        out.push_back({*index, ShownText(*title)});
    }
    return true;
}
} // namespace

std::string HttpStatusProblem(long httpStatus, const std::string& body) {
    if (httpStatus >= 200 && httpStatus < 300)
        return {};
    // Only a 503 has its body read for a reason. If that body is not an object or has no usable
    // "error", control falls through to the plain status text, as for any other failing status.
    if (httpStatus == 503)
        if (auto obj = ParseObject(body)) {
            auto e = obj->find("error");
            if (e != obj->end() && e->is_string() && !e->get<std::string>().empty())
                return ShownText(e->get<std::string>());
        }
    return th::Format(TH_TR(kCtx, "服务器回答了 HTTP %ld").c_str(), httpStatus);
}

// Each round looks at the byte at i, picks one branch, appends its replacement or the character
// itself, and moves i by at least one byte, so the loop ends on any input. The limit is compared
// with the size of the output, not of the input.
std::string ShownText(const std::string& text, size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes + 4));
    // Everything that could drive a terminal shows as '?' (a whole escape sequence as one).
    auto mark = [&out] { out += '?'; };
    size_t i = 0;
    while (i < text.size()) {
        if (out.size() >= maxBytes) {
            out += "…";
            break;
        }
        auto c = static_cast<unsigned char>(text[i]);
        // Length of a well-formed UTF-8 sequence starting here, 0 when it is not one.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len > 1) {
            // A sequence cut off by the end of the text gets length 0, which also keeps the loop
            // below from reading past the end. A wrong continuation byte sets len to 0 too and so
            // stops that loop.
            if (i + len > text.size())
                len = 0;
            for (size_t k = 1; k < len; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                    len = 0;
        }
        // This test must come before the one for control characters. Otherwise only the ESC byte
        // would be replaced and the rest of the sequence would stay as visible text. For ESC [ 3 1
        // m X, j stops at the m, one '?' is written and reading resumes at X.
        if (c == 0x1B) {
            // A whole escape sequence: CSI up to its final byte, OSC up to BEL or ST.
            size_t j = i + 1;
            if (j < text.size() && text[j] == '[') {
                for (++j; j < text.size(); ++j)
                    if (static_cast<unsigned char>(text[j]) >= 0x40 &&
                        static_cast<unsigned char>(text[j]) <= 0x7E)
                        break;
            } else if (j < text.size() && text[j] == ']') {
                for (++j; j < text.size(); ++j) {
                    if (text[j] == '\x07')
                        break;
                    if (text[j] == '\x1B' && j + 1 < text.size() && text[j + 1] == '\\') {
                        ++j;
                        break;
                    }
                }
            }
            mark();
            // j is on the last byte of the sequence. When no terminator was found j equals
            // text.size(), so the remainder is swallowed and the loop ends. For an ESC followed by
            // another byte, those two bytes go together.
            i = j + 1;
        } else if (len == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            i += 1;
        } else if (len == 1 && (c < 0x20 || c == 0x7F)) {
            // Line breaks and tabs become blanks; other control characters show as '?'.
            if (c == '\n' || c == '\r' || c == '\t') {
                // Runs collapse and leading breaks vanish: "a\r\n\tb" becomes "a b". Ordinary
                // spaces in the text are not merged.
                if (!out.empty() && out.back() != ' ')
                    out += ' ';
            } else {
                mark();
            }
            // U+0080 to U+009F are encoded as C2 80 to C2 9F. They are well-formed UTF-8, so the
            // validity check above lets them through and they need this test of their own.
            i += 1;
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            mark(); // C1 controls (CSI and the like)
            i += 2;
        } else {
            // A character that does not fit is dropped whole. With a limit of 300 and 299 bytes
            // written, a three-byte character ends the text with the ellipsis instead of being
            // split.
            if (out.size() + len > maxBytes) {
                out += "…";
                break;
            }
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

namespace {
// The switch compares errno values, which have this meaning only in the generic and system
// categories. A code of another category may reuse the same number for something else, so it keeps
// its own message.
std::string CauseText(const std::error_code& code) {
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        switch (code.value()) {
        case ENOENT:
            return TH_TR(kCtx, "文件或目录不存在");
        case EACCES:
        case EPERM:
            return TH_TR(kCtx, "没有访问权限");
        case EISDIR:
            return TH_TR(kCtx, "这是一个目录");
        case ENOTDIR:
            return TH_TR(kCtx, "路径中有一部分不是目录");
        case ENOSPC:
            return TH_TR(kCtx, "磁盘空间不足");
        case EROFS:
            return TH_TR(kCtx, "只读的文件系统");
        default:
            break;
        }
    }
    return code.message();
}
} // namespace

std::string LocalErrorText(const std::exception& e) {
    // filesystem_error derives from system_error, so it has to be tested first. The second test
    // would match it too, but would lose the path it carries.
    if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return th::Format(TH_TR(kCtx, "无法访问 %s：%s").c_str(), fe->path1().string().c_str(),
                          CauseText(fe->code()).c_str());
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
        // Our own helpers say "Cannot open file PATH" or "Cannot create folder PATH".
        std::string what = se->what();
        for (const char* prefix : {"Cannot open file ", "Cannot create folder "}) {
            if (what.rfind(prefix, 0) != 0)
                continue;
            std::string path = what.substr(std::strlen(prefix));
            // The what() text of a system_error ends with ": " and the system's message. Cutting
            // at the last ": " turns "/a/b.txt: No such file" into "/a/b.txt", and the cause is
            // then added in translation. Without a ": " the whole rest is kept.
            path = path.substr(0, path.rfind(": "));
            return th::Format(TH_TR(kCtx, "无法访问 %s：%s").c_str(), path.c_str(),
                              CauseText(se->code()).c_str());
        }
    }
    return e.what();
}

// Rethrowing is how the type of a stored exception is recovered. The pointer must not be null, so
// callers with an optional failure test it first.
std::string ExceptionText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return LocalErrorText(ex);
    } catch (...) {
    }
    return TH_TR(kCtx, "未知错误");
}

std::string ServerErrorText(const std::string& error) {
    if (error == "invalid-session" || error == "not-logged-in" || error == "session-expired")
        return TH_TR(kCtx, "登录已失效（服务器答复：会话已结束），请重新登录");
    if (error == "norights")
        return TH_TR(kCtx, "您的账号没有执行这一操作的权限");
    return ShownText(error);
}

std::string BadAnswerText(const std::string& body) {
    return th::Format(TH_TR(kCtx, "不正确的返回数据：%s").c_str(), ShownText(body).c_str());
}

std::string MissingFieldText(const std::string& field) {
    return th::Format(TH_TR(kCtx, "服务器返回的数据缺少字段：%s").c_str(), field.c_str());
}

LoginAnswer InterpretLogin(long httpStatus, const std::string& body) {
    LoginAnswer a;
    a.state = lsFailed;
    // Any other status is the server's trouble, not a wrong password: say what it answered.
    if (httpStatus != 200) {
        a.msg = HttpStatusProblem(httpStatus, body);
        return a;
    }
    auto obj = ParseObject(body);
    if (!obj) {
        a.msg = BadAnswerText(body);
        return a;
    }
    if (!IsOk(*obj)) {
        const json* e = Field(*obj, "error");
        // The raw code is compared before it is cleaned for display, because cleaning may shorten
        // or alter it. A refusal without an "error" leaves the message empty and the state at
        // lsFailed.
        a.msg = !e ? std::string() : e->is_string() ? e->get<std::string>() : Dump(*e);
        if (a.msg == "norights")
            a.state = lsNoRights;
        else if (a.msg == "need-new-version")
            a.state = lsNeedUpgrade;
        a.msg = ShownText(a.msg);
        return a;
    }
    // Without the session token no later call is accepted, and the quota decides what may be
    // uploaded: such an answer is a failed login. The user data only decorates the page.
    auto token = ReadText(*obj, "sessiontoken");
    auto used = ReadInt(*obj, "spaceused");
    auto available = ReadInt(*obj, "spaceavailable");
    if (!token || token->empty()) {
        a.msg = MissingFieldText("sessiontoken");
        return a;
    }
    if (!used || !available) {
        a.msg = MissingFieldText(!used ? "spaceused" : "spaceavailable");
        return a;
    }
    a.state = lsSuccess;
    // The token goes back to the server in later requests, so it is kept byte for byte and does
    // not pass through ShownText, which could change it.
    a.sessiontoken = *token;
    a.sessionid = ReadText(*obj, "sessionid").value_or("");
    a.spaceused = *used;
    a.spaceavailable = *available;
    a.name = ShownText(ReadText(*obj, "name").value_or(""));
    a.headImg = ReadText(*obj, "headImg").value_or("");
    a.plan = ShownText(ReadText(*obj, "plan").value_or(""));
    return a;
}

ParserAnswer InterpretParserFile(const std::string& body) {
    ParserAnswer a;
    auto obj = ParseObject(body);
    if (!obj) {
        // An answer arrived: whatever it holds, the network did its part.
        a.result = {rsError, BadAnswerText(body)};
        return a;
    }
    if (!IsOk(*obj)) {
        a.result = Fail(RefusalText(*obj, body));
        return a;
    }
    auto count = ReadInt32(*obj, "count");
    auto token = ReadText(*obj, "token");
    if (!count) {
        a.result = Fail(MissingFieldText("count"));
        return a;
    }
    if (!token || token->empty()) {
        a.result = Fail(MissingFieldText("token"));
        return a;
    }
    TNWParserQuestionResult parsed;
    parsed.count = *count;
    // Remarks without a "<li>" are dropped, so an empty parsed.msg means there is no list of
    // problems to show.
    std::string message = ReadText(*obj, "message").value_or("");
    // The remarks list the template's problems: longer than a quoted error, as clean.
    if (message.find("<li>") != std::string::npos)
        parsed.msg = ShownText(message, kRemarkBytes);
    if (const json* arr = Field(*obj, "duplicates")) {
        if (!arr->is_array()) {
            a.result = Fail(MissingFieldText("duplicates"));
            return a;
        }
        // One malformed entry fails the whole answer. The list is built in a local, and a.parsed
        // and a.token are filled only after every entry passed, so a failure never carries half a
        // result.
        for (const json& el : *arr) {
            auto title = el.is_object() ? ReadText(el, "title") : std::nullopt;
            auto index = el.is_object() ? ReadInt32(el, "index") : std::nullopt;
            if (!title || !index) {
                a.result = Fail(MissingFieldText(!title ? "duplicates.title" : "duplicates.index"));
                return a;
            }
            parsed.duplicates.push_back({ShownText(*title), *index});
        }
    }
    a.parsed = std::move(parsed);
    a.token = *token;
    a.result = {rsSuccess, ""};
    return a;
}

// On Continue the result keeps its default, rsError with an empty message. Callers must therefore
// look at step before they look at result.
DuplicatePage InterpretDuplicatePage(const std::string& body) {
    DuplicatePage p;
    auto obj = ParseObject(body);
    if (!obj) {
        p.result = Fail(BadAnswerText(body));
        return p;
    }
    if (!IsOk(*obj)) {
        p.result = Fail(RefusalText(*obj, body));
        return p;
    }
    auto action = ReadText(*obj, "action");
    if (!action) {
        p.result = Fail(MissingFieldText("action"));
    } else if (*action == "continue") {
        p.step = PageStep::Continue;
    } else if (*action == "finished") {
        std::string error;
        if (ReadBankDuplicates(*obj, p.duplicates, error)) {
            p.result = {rsSuccess, ""};
        } else {
            p.duplicates.clear();
            p.result = Fail(error);
        }
    } else {
        p.result = Fail(UnknownActionText(*action));
    }
    return p;
}

ImportPage InterpretImportPage(const std::string& body) {
    ImportPage p;
    auto obj = ParseObject(body);
    if (!obj) {
        p.result = Fail(BadAnswerText(body));
        return p;
    }
    if (!IsOk(*obj)) {
        p.result = Fail(RefusalText(*obj, body));
        return p;
    }
    // Read before the action, so that questions already imported are still counted when the action
    // turns out to be missing or unknown.
    p.count = ReadInt(*obj, "count");
    if (!p.count) {
        p.result = Fail(MissingFieldText("count"));
        return p;
    }
    auto action = ReadText(*obj, "action");
    if (!action)
        p.result = Fail(MissingFieldText("action"));
    else if (*action == "continue")
        p.step = PageStep::Continue;
    else if (*action == "finished")
        p.result = {rsSuccess, ""};
    else
        p.result = Fail(UnknownActionText(*action));
    return p;
}

// Computes the quotient rounded down and its remainder, then rounds up if twice the remainder
// exceeds counts, or equals it with an odd quotient. 1 of 8 is 12 remainder 4, a tie with an even
// quotient, so 12; 3 of 8 is 37 remainder 4, so 38.
int ImportPercent(int64_t imported, int64_t counts) {
    if (counts <= 0)
        return 100;
    // Exact in 128 bits: imported may be anything the server sent.
    __int128 num = static_cast<__int128>(imported) * 100;
    __int128 q = num / counts;
    __int128 r = num % counts;
    // C++ division rounds toward zero, so a negative count needs this correction: -1 of 3 gives
    // -33 remainder -1, which becomes -34 remainder 2. The clamp then yields 0.
    if (r < 0) { // floor division
        q -= 1;
        r += counts;
    }
    __int128 twice = 2 * r;
    if (twice > counts || (twice == counts && (q % 2 != 0)))
        q += 1;
    return static_cast<int>(std::clamp<__int128>(q, 0, 100));
}

std::string MalformedPagingText(const std::string& what) {
    return th::Format(TH_TR(kCtx, "服务器的分页回答不正确（%s），已停止").c_str(), what.c_str());
}

// {3, 17, 42} gives "3,17,42", and an empty list gives an empty string.
std::string JoinIndexes(const std::vector<int32_t>& indexes) {
    std::string out;
    for (size_t i = 0; i < indexes.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(indexes[i]);
    }
    return out;
}

} // namespace vra
