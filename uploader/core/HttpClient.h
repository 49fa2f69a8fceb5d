// The uploader's HTTP client: libcurl behind one thread-safe object with one cookie store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace uploader {

// An application/x-www-form-urlencoded form. Fields keep the order in which they were added;
// Set changes a field where it stands (the paging calls move "start" this way).
class FormData {
public:
    using Field = std::pair<std::string, std::string>;

    FormData& Add(std::string name, std::string value);
    // Sets the first field of that name in place; appends it when there is none.
    FormData& Set(const std::string& name, std::string value);
    // The value of the first field of that name, or nullptr.
    const std::string* Find(const std::string& name) const;
    const std::vector<Field>& Fields() const { return fields_; }
    // name=value pairs joined by "&", bytes outside the unreserved set percent-encoded.
    std::string Encode() const;

private:
    std::vector<Field> fields_;
};

// The file of a multipart form could not be read.
class FormFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A multipart/form-data form. Parts keep their order.
class MultipartForm {
public:
    struct Part {
        std::string name;
        std::string value;    // the field's text or the file's content
        std::string fileName; // set for file parts: the file's own name, without folders
        bool isFile = false;
    };

    // Reads the whole file now so that what was checked is what is sent (the forms that carry
    // files hold small templates). Throws FormFileError with a readable message.
    MultipartForm& AddFile(const std::string& name, const std::string& path);
    MultipartForm& AddField(std::string name, std::string value);
    const std::vector<Part>& Parts() const { return parts_; }

private:
    std::vector<Part> parts_;
};

// The outcome of one call. Either an answer arrived (error empty; status is its HTTP code)
// or the call failed on the way (error says why; status 0, body empty).
struct HttpResponse {
    long status = 0;
    std::string body;
    std::string error;
    int curlCode = 0;
    bool answered() const { return error.empty(); }
};

// Whether a call may go out a second time when its connection died before any answer.
// A call that changes the server's state never does: the server may have acted on the first
// one, so the call fails instead (on a connection of its own, which the library never
// re-sends on).
enum class Resend { Never, Once };

class HttpClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds totalTimeout{180000};
        // No byte in either direction for this long ends the call (a server that took the
        // connection and went silent).
        std::chrono::milliseconds stallTimeout{30000};
        int workers = 4; // threads that run asynchronous calls
        // The settings "httpconnecttimeoutms", "httptimeoutms", "httpstalltimeoutms" and
        // "httpworkers" over the defaults above.
        static Options FromSettings();
    };
    using Callback = std::function<void(HttpResponse)>;

    HttpClient();
    explicit HttpClient(Options options);
    // Finishes the calls in progress; queued calls that never started get their callback
    // with a failure. Must not run on one of this client's worker threads.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Blocking calls on the caller's thread.
    HttpResponse Get(const std::string& url); // read-only: Resend::Once
    HttpResponse Post(const std::string& url, const FormData& form, Resend resend = Resend::Never);
    HttpResponse Post(const std::string& url, const MultipartForm& form,
                      Resend resend = Resend::Never);

    // Asynchronous calls: return at once; the callback runs once on a worker thread of this
    // client (also for failures). A callback may start further calls. Exceptions leaving a
    // callback are written to standard error and dropped.
    void PostAsync(const std::string& url, FormData form, Callback callback,
                   Resend resend = Resend::Never);
    void PostAsync(const std::string& url, MultipartForm form, Callback callback,
                   Resend resend = Resend::Never);

    // The cookie store shared by every call of this client, in Netscape cookie-file lines.
    std::vector<std::string> Cookies();
    void ClearCookies();

    const Options& options() const { return options_; }

    struct Impl;

private:
    Options options_;
    std::shared_ptr<Impl> impl_;
};

} // namespace uploader
