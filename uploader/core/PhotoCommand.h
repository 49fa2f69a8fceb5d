// The headless "photos" command: the photo page's check and upload of every matched photo
// without a window.
//
//   vrauploadmedia photos --server ADDR --user NAME --folder DIR
//
// The password comes from VRAUPLOAD_PASSWORD or, when that is unset, from one line of the
// input; never from the command line. Progress goes to out, the page's messages to err. Exit
// status 0 only when the server confirmed the upload and no photo failed; 1 when the login, the
// check or the upload failed; 2 for a wrong command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace uploader {
// args: the words after "photos".
int RunPhotosCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err);
std::string PhotosUsage();
} // namespace uploader
