// Takes the single-instance lock <name>, prints "locked" or "exists", then waits to be killed.
#include "common/SingleInstance.h"

#include <cstdio>
#include <future>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    th::SingleInstance instance(argv[1]);
    std::printf("%s\n", instance.AlreadyExists() ? "exists" : "locked");
    std::fflush(stdout);
    std::promise<void>().get_future().wait(); // never fulfilled
    return 0;
}
