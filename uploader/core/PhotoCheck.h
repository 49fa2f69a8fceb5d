// Examinee photos, first half: the folder's photo files, their login values, and the check that
// matches them to examinees on the exam web application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace uploader {
class HttpClient;
}

// One field of an examinee; Sfid 0 marks the photo column.
struct TNwStudentField {
    std::string labl;
    int32_t Sfid = 0;
    std::string Value;
};

// One examinee found by the check.
struct TNwStudentWithPhoto {
    std::string loginSfidValue; // names the photo file
    int32_t Sid = -1;
    std::vector<TNwStudentField> Fields; // one per column of the page, same order
    // Why the examinee's photo file cannot be sent (empty, not a JPEG or PNG image); such a
    // photo counts as failed and is never sent. Empty when the photo is usable.
    std::string photoProblem;
    // Set when more than one photo file names the examinee: which one is taken, and why.
    std::string photoChoice;
};

// The columns of one visit of the photo page: built from the first reply that carries fields
// and kept for every later batch and check of the visit.
struct TNwPhotoColumns {
    std::vector<TNwStudentField> Fields;
    int32_t LoginSfid = 0;
};

namespace uploader {
// At most this many login values go in one check or ticket request.
constexpr size_t PhotoBatchSize = 500;

// The alphabet of the page's token.
extern const char* const PhotoTokenAlphabet;
std::string NewPhotoToken();

// .jpg, .jpeg or .png at the end of the name, whatever the case.
bool IsPhotoFileName(const std::string& name);
// Order of names as a person reads them: letters without regard to case, runs of digits by
// their numeric value (st2 before st10), ties broken by the bytes so the order is total.
bool NaturalNameLess(const std::string& a, const std::string& b);
// The photo files directly in folder (no subfolders), sorted by NaturalNameLess, as names
// without the folder. Throws std::filesystem::filesystem_error when it cannot be read.
std::vector<std::string> ListPhotoFiles(const std::string& folder);
// The login value a photo file stands for: the name without folders and without its last
// extension, in lower case, blanks at both ends removed.
std::string PhotoLoginValue(const std::string& path);
// login values joined by "," (the "ids" field).
std::string JoinIds(const std::vector<std::string>& ids);

// The photo files of one folder, looked up by login value. The folder is listed once; names
// match without regard to case, since login values are lower case while the files keep the
// case they were given (a case-sensitive file system would miss A01.JPG for "a01").
class TNwPhotoFolder {
public:
    explicit TNwPhotoFolder(std::string folder);
    // The photo of a login value: value + ".png" if there is one, else + ".jpg", else the
    // name + ".jpeg" without a further test. Empty when the value cannot name a file of this
    // folder (a path separator, "." or ".."): such a value comes from the server and must not
    // reach files elsewhere.
    std::string PhotoFileOf(const std::string& loginValue) const;
    const std::string& folder() const { return folder_; }
    // Every photo file of the folder that names this login value, as full paths.
    std::vector<std::string> PhotoFilesOf(const std::string& loginValue) const;

private:
    std::string Path(const std::string& name) const;
    std::string folder_;
    std::unordered_map<std::string, std::string> names_; // lower case -> as listed
};

// Why the file cannot serve as a photo: it cannot be read, is empty, or its content is
// neither a JPEG image (start of image, then a frame header) nor a PNG image (signature and
// an image header with a size). Empty when it can. Reads at most the first 64 KiB.
std::string PhotoFileProblem(const std::string& path);

// Fills photoProblem and photoChoice of each examinee from the files of folder.
void CheckPhotoFiles(const TNwPhotoFolder& folder, std::vector<TNwStudentWithPhoto>& students);

// What one check reply adds. failed: the check ends with msg.
struct TNwPhotoCheckBatch {
    bool failed = false;
    std::string msg;
    std::vector<TNwStudentWithPhoto> students;
};
// Reads one check reply; fills columns when its Fields are still empty and sets LoginSfid.
// Never throws: malformed replies fail with a text naming what is wrong.
TNwPhotoCheckBatch InterpretPhotoCheck(const std::string& body, TNwPhotoColumns& columns);

struct TNwPhotoCheckResult {
    bool success = false;
    std::string msg;
    std::vector<TNwStudentWithPhoto> Students;
    TNwPhotoColumns columns; // as the run left them (also after a failure)
};
// The whole check on the calling thread: list, batch, ask, read. folder is the folder edit's
// text; token the page's Token; columns those of the visit so far. Throws only for what it
// cannot put into a result (out of memory and the like); an unreadable folder is a result.
TNwPhotoCheckResult RunPhotoCheck(const std::string& folder, const std::string& token,
                                  TNwPhotoColumns columns, HttpClient& http);
} // namespace uploader
