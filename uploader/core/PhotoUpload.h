// Examinee photos, second half: tickets for the ticked rows, the files over the file-receiving
// service, and the completion call.
#pragma once

#include "uploader/core/PhotoCheck.h"

#include <functional>
#include <string>
#include <vector>

// One upload ticket.
struct TNWUploadToken {
    std::string ID; // the login value; names the photo file
    std::string Key;
    std::string Token;
};

namespace uploader {

struct TNwPhotoUploadResult {
    bool success = false;
    std::string msg;
    std::vector<TNWUploadToken> uploadTokens;
    std::vector<std::string> upSuccess; // ID of each photo that arrived
    std::vector<std::string> upFails;   // ID once per failure state reported for it
    // The files' outcome before the completion call decided.
    bool filesSuccess = false;
    std::string filesMsg;
    // The completion call failed (no answer, not JSON, a refusal): the photos in upSuccess
    // are on the server, only their confirmation is missing.
    bool confirmFailed = false;
    // "ID: reason" of each photo that failed (not sent, or sent and lost), in list order.
    std::vector<std::string> refused;
};

// What one ticket reply gives.
struct TNwTicketBatch {
    enum Outcome { tbTickets, tbFailed, tbIgnored };
    Outcome outcome = tbFailed;
    std::string msg;
    std::vector<TNWUploadToken> tickets;
};
TNwTicketBatch InterpretPhotoTickets(const std::string& body);

// The completion reply: success as it ends the run, msg when it changes.
void InterpretPhotoComplete(const std::string& body, bool& success, std::string& msg);

// The completion call for the photos that arrived (ids), with the page's token. Sets success
// and msg as the reply decides (success untouched when it decides nothing); true when the call
// failed and the confirmation is missing.
bool ConfirmPhotoUpload(const std::string& token, const std::vector<std::string>& ids,
                        bool& success, std::string& msg, HttpClient& http);
// What the page says when the confirmation is missing: the photos are on the server, the
// reason, and that sending the confirmation again is enough.
std::string PhotoConfirmFailedText(size_t uploaded, size_t failed, const std::string& reason);

// Progress of a run: a line of text and the fraction done (0 to 1).
using TNwPhotoProgress = std::function<void(const std::string& text, double fraction)>;
// Bytes of the photos sent so far, of all that go (told once the tickets are in).
using TNwPhotoBytes = std::function<void(uint64_t done, uint64_t total)>;

// The whole upload on the calling thread. stus: the page's Students; needUploadIndex: the
// ticked rows in list order (row n shows stus[n]); folder: where the photos are; token: the
// page's Token. Throws only for what it cannot put into a result.
TNwPhotoUploadResult RunPhotoUpload(const std::string& folder, const std::string& token,
                                    const std::vector<TNwStudentWithPhoto>& stus,
                                    const std::vector<int>& needUploadIndex,
                                    const TNwPhotoProgress& progress, HttpClient& http,
                                    const TNwPhotoBytes& bytes = {});

// The summary line of a finished run.
std::string PhotoUploadSummary(size_t uploaded, size_t failed);
} // namespace uploader
