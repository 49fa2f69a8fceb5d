// A request as the site's handlers see it, and their answer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace site {

struct WebRequest {
    std::string method;                                      // "GET" / "POST"
    std::string path;                                        // "/index.php", "/students.html", ...
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    std::vector<std::pair<std::string, std::string>> fields; // form fields, decoded, in order
    struct File {
        std::string field, fileName, content;
    };
    std::vector<File> files;                                  // multipart file parts
    std::vector<std::pair<std::string, std::string>> cookies; // from the Cookie header
    std::string remoteAddr;
    std::string host;  // Host header
    std::string range; // Range header of a GET, empty when absent
    // A body streamed to a temporary file (routes that ask for it): its path, removed after the
    // answer. The form's fields and files are parsed from it all the same.
    std::string bodyFile;
    // Who called, as the access check found it when the head arrived (one cache read) and
    // completed it once the body was there; handlers take the caller from here.
    struct Caller {
        std::string sid;    // the session's id (its cookie)
        std::string record; // the session's stored record
        int64_t user = 0;   // the account, once checked
    } caller;
};

struct WebAnswer {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // Set-Cookie, Location, ...
};

} // namespace site
