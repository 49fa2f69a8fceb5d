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
    // Who called, as the access check found it when the head arrived (the session and the
    // account behind it) and completed it once the body was there; handlers take the caller
    // from here.
    struct Caller {
        std::string sid;        // the session's id (its cookie)
        std::string record;     // the session's stored record
        int64_t user = 0;       // the account, once checked
        int64_t generation = 0; // the account's authGeneration, as the session holds it
    } caller;
    // How long the server has held this request so far for a route that asked to be run
    // again (WebAnswer::againAfterMs); 0 on its first run.
    int64_t heldMs = 0;
};

struct WebAnswer {
    int status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // Set-Cookie, Location, ...
    // > 0: nothing new to say yet. The server holds the request and runs the route again after
    // this long (the wait sits on its event loop, not on a worker), until an answer comes
    // without it or the server's hold limit passes; then it sends that answer as it is.
    int againAfterMs = 0;
};

} // namespace site
