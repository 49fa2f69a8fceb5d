// vrauploadmedia: the media uploader.
#include "uploader/core/UploaderVersion.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::printf("vrauploadmedia %s\n", uploader::Version());
            return 0;
        }
    }
    std::printf("vrauploadmedia %s\n", uploader::Version());
    return 0;
}
