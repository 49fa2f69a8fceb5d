// The headless "import" command: the upload page's whole run without a window.
//
//   vrauploadmedia import --server ADDR --user NAME --template FILE --media DIR
//                         [--duplicates skip|all]
//
// The password comes from VRAUPLOAD_PASSWORD or, when that is unset, from one line of the
// input; never from the command line. Stages and per-file progress go to out, the page's
// messages to err. Exit status 0 only when the questions were imported.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace uploader {
// args: the words after "import".
int RunImportCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                     std::ostream& err);
// The command's usage text.
std::string ImportUsage();
} // namespace uploader
