// Records, states and callbacks of the exam-site client, shared by the client, the socket
// transfer, the photo upload and the pages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TNwVraUpload;

enum TNWLoginState { lsNetworkError, lsFailed, lsSuccess, lsNoRights, lsNeedUpgrade };

struct TNwUserInfo {
    std::string name;
    std::string plan;
    std::string email;
    std::string headImg;
};

enum TNWPostResultState { rsError, rsNetworkError, rsSuccess };

// The outcome of a web-application operation and the text to show.
struct TNWPostResult {
    TNWPostResultState state = rsError;
    std::string msg;
};

// A question that occurs more than once in the template.
struct TNwParserQuestionDuplicate {
    std::string title;
    int32_t index = 0;
};

struct TNWParserQuestionResult {
    int32_t count = 0;
    std::string msg; // the application's remarks; empty unless they hold "<li>"
    std::vector<TNwParserQuestionDuplicate> duplicates;
};

// A question the question bank already holds.
struct TNwDuplicateQuestion {
    int32_t index = 0;
    std::string title;
};
using TNwDuplicateQuestions = std::vector<TNwDuplicateQuestion>;

// The media files one question needs, relative to the media folder.
struct TNwNeedUploadFile {
    int32_t index = 0;
    std::vector<std::string> path;
};
using TNwNeedUploadFiles = std::vector<TNwNeedUploadFile>;

struct TNwKeyToken {
    std::string key;
    std::string token;
};

enum TNwUploadState {
    usFileNotExists,
    usInvalidToken,
    usUploading,
    usComplete,
    usUploaderNotExists,
    usUploadFailed,
    usInvalidSocket,
    usTranscoding,
    usTranscodeFailure,
    usServerError,
    usServerCanNotCreateFile
};

struct TNWUploadingFileInfo {
    std::string path;
    int32_t index = 0;
    int32_t total = 0;
    // With a failure state of the transfer: where, at which step and why it failed.
    std::string detail;
};

using TNWLoginCallback = std::function<void(TNWLoginState state, const std::string& msg)>;
using TNWActionCallback = std::function<void(const TNWPostResult& result)>;
using TNWParserFileCallback =
    std::function<void(const TNWPostResult& result, const TNWParserQuestionResult& parsed)>;
using TNwProgressCallback = std::function<void(int percent)>;
// true when every checked media file is valid; otherwise the messages, one per problem.
using TNWCheckFileCallback = std::function<void(bool valid, const std::string& message)>;
using TNwUploadProgressCallback =
    std::function<void(TNwUploadState state, const TNWUploadingFileInfo& info, int percent)>;
using TNwUploadFileProgressCallback = std::function<void(TNwUploadState state, int value)>;
using TNwNotifyEvent = std::function<void(TNwVraUpload* sender)>;
