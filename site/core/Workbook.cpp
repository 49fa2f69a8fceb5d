/*
 * Creates a uniquely named temporary file, has the caller fill a libxlsxwriter workbook under that
 * name, closes the workbook and reads the finished file back as bytes.
 */
#include "site/core/Workbook.h"

#include "site/core/SiteError.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include <xlsxwriter.h>

namespace site {
namespace {

// Removes the temporary file whatever happens.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

} // namespace

std::string WorkbookBytes(const std::function<void(lxw_workbook*)>& fill,
                          const std::string& failed) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec)
        throw SiteError(failed);
    TempFile file;
    std::string pattern = (dir / "th-workbook-XXXXXX.xlsx").string();
    // The 5 is the length of ".xlsx"; mkstemps replaces the six X's before it in place, so pattern
    // then holds the real name.
    int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0)
        throw SiteError(failed);
    // Set only once the file exists, so a failed creation leaves the destructor nothing to unlink.
    file.path = pattern;
    ::close(fd);

    std::string tmpdir = dir.string();
    lxw_workbook_options options{};
    options.tmpdir = tmpdir.data();
    lxw_workbook* workbook = workbook_new_opt(file.path.c_str(), &options);
    if (!workbook)
        throw SiteError(failed);
    try {
        fill(workbook);
    } catch (...) {
        // Closing also frees the workbook; its result is ignored so that fill's exception is the
        // one reported.
        workbook_close(workbook);
        throw;
    }
    // The file is written out by this close, so reading must come after it.
    if (workbook_close(workbook) != LXW_NO_ERROR)
        throw SiteError(failed);

    std::ifstream in(file.path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || (!in.good() && !in.eof()))
        throw SiteError(failed);
    return bytes;
}

} // namespace site
