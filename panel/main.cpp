// tessarhost: the server control panel.
#include "panel/core/PanelVersion.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::printf("tessarhost %s\n", panel::Version());
            return 0;
        }
    }
    std::printf("tessarhost %s\n", panel::Version());
    return 0;
}
