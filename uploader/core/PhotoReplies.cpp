/*
 * Turns reply bodies into a Reply and reads single fields out of JSON without throwing on a wrong
 * type. ReadReply classifies the body by its "status" and fills the error text for a refusal; the
 * field readers give an empty optional for what they cannot use, so callers decide what a missing
 * field means.
 */
#include "uploader/core/PhotoReplies.h"

#include "common/Tr.h"
#include "uploader/core/VraAnswers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace uploader::photo {
using nlohmann::json;

Reply ReadReply(const std::string& body) {
    Reply r;
    // With exceptions off, malformed text gives a discarded value, which leaves the kind at
    // NotObject.
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object())
        return r;
    r.obj = std::move(j);
    auto status = ReadText(r.obj, "status");
    if (status && *status == "ok") {
        r.kind = Reply::Ok;
    } else if (status && *status == "error") {
        r.kind = Reply::Error;
        // A string or number goes through ServerErrorText. Other non-null values are dumped as
        // JSON, with invalid UTF-8 replaced because a strict dump would throw.
        if (auto e = ReadText(r.obj, "error"))
            r.error = vra::ServerErrorText(*e);
        else if (auto it = r.obj.find("error"); it != r.obj.end() && !it->is_null())
            r.error = vra::ShownText(it->dump(-1, ' ', false, json::error_handler_t::replace));
        else
            r.error = vra::BadAnswerText(body); // a refusal that does not say why
    } else {
        r.kind = Reply::Other;
    }
    return r;
}

std::optional<std::string> ReadText(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number())
        return it->dump();
    return std::nullopt;
}

std::optional<int32_t> ReadInt32(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end())
        return std::nullopt;
    int64_t v = 0;
    if (it->is_number_integer()) {
        // Tested before the signed read, where a huge unsigned value would wrap to a negative one.
        if (it->is_number_unsigned() &&
            it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
            return std::nullopt;
        v = it->get<int64_t>();
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        // Keeps the cast below defined. 3.0 passes and 3.5 does not; 2147483648.0 passes here but
        // fails the final range test.
        if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 2147483648.0)
            return std::nullopt;
        v = static_cast<int64_t>(d);
    } else if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        // The whole string must be consumed: "12" is read, while "12a", " 12" and "+12" are
        // absent.
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(v);
}

std::string NetworkErrorText(const std::string& detail) {
    return th::Format(TH_TR("TNwVraUpload", "网络错误：%s").c_str(), detail.c_str());
}

} // namespace uploader::photo
