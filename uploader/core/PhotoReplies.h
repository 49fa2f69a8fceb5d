// Reading the photo calls' replies: the status rule they share and lenient field readers.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace uploader::photo {

struct Reply {
    enum Kind { NotObject, Ok, Error, Other };
    Kind kind = NotObject;
    nlohmann::json obj;
    std::string error; // the refusal's text, with Error
};
// "status" "ok" -> Ok, "error" -> Error, anything else (also none) -> Other.
Reply ReadReply(const std::string& body);

// Strings as they are, numbers in their JSON form; anything else is absent.
std::optional<std::string> ReadText(const nlohmann::json& obj, const char* key);
// Integers as JSON numbers or decimal strings; absent when it is neither or does not fit.
std::optional<int32_t> ReadInt32(const nlohmann::json& obj, const char* key);

// The message of a call that got no answer.
std::string NetworkErrorText(const std::string& detail);

} // namespace uploader::photo
