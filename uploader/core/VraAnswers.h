// Interpreters of the exam web application's answers. Pure functions: they take the answer as
// received and never throw, whatever the body holds.
#pragma once

#include "uploader/core/VraTypes.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace vra {

struct LoginAnswer {
    TNWLoginState state = lsFailed;
    std::string msg;
    // Set with lsSuccess only.
    std::string sessionid;
    std::string sessiontoken;
    int64_t spaceused = 0;
    int64_t spaceavailable = 0;
    std::string name;
    std::string headImg;
    std::string plan;
};
// httpStatus: the answer's status code (0 when it could not be read).
LoginAnswer InterpretLogin(long httpStatus, const std::string& body);

struct ParserAnswer {
    TNWPostResult result;
    TNWParserQuestionResult parsed;
    std::string token; // the import token, with rsSuccess
};
ParserAnswer InterpretParserFile(const std::string& body);

// What a paging answer asks for next.
enum class PageStep { Done, Continue };

struct DuplicatePage {
    PageStep step = PageStep::Done;
    TNWPostResult result; // the final result when step is Done
    TNwDuplicateQuestions duplicates;
};
DuplicatePage InterpretDuplicatePage(const std::string& body);

struct ImportPage {
    PageStep step = PageStep::Done;
    TNWPostResult result; // the final result when step is Done
    // Questions imported by this page; set whenever the answer was "ok" with a count, also
    // when the action is then refused.
    std::optional<int64_t> count;
};
ImportPage InterpretImportPage(const std::string& body);

// imported x 100 / counts, rounded to the nearest integer with halves to the even neighbour,
// kept within 0..100 whatever the server counted; 100 when counts is not positive (nothing was
// expected, so nothing is left).
int ImportPercent(int64_t imported, int64_t counts);

// A paging answer that cannot be right (more pages than the template holds, a page that adds
// nothing, counts beyond what was sent): what was wrong, as the run's failure.
std::string MalformedPagingText(const std::string& what);

// Indexes in decimal joined by "," with no spaces.
std::string JoinIndexes(const std::vector<int32_t>& indexes);

// The text for an answer whose HTTP status is not a success (2xx); empty for a success. Such
// an answer is a failure whatever its body says. A server that is there but cannot serve now
// (503) says why in its body's "error": that sentence is the text.
std::string HttpStatusProblem(long httpStatus, const std::string& body = {});

// A text from the server as it may be shown in a window, a terminal or the log: control
// characters shown as '?' (a whole escape sequence as one), line breaks and tabs as blanks,
// invalid UTF-8 replaced, cut to maxBytes (a few hundred by default) on a character boundary.
// Every text of an answer passes here where the answer is read, not where it is shown.
std::string ShownText(const std::string& serverText, size_t maxBytes = 300);

// A local failure (a file or folder that cannot be read or made) in the user's language: the
// path and a translated cause for the common system errors; other exceptions as they are.
std::string LocalErrorText(const std::exception& e);
// The same for a caught exception of any type (anything but a std::exception: "unknown error").
std::string ExceptionText(std::exception_ptr e);

// The refusal code of the server in words: a known code ("invalid-session", "norights", ...)
// as a translated sentence, any other text as ShownText.
std::string ServerErrorText(const std::string& error);

// The texts the interpreters give for malformed answers.
std::string BadAnswerText(const std::string& body);
std::string MissingFieldText(const std::string& field);

} // namespace vra
