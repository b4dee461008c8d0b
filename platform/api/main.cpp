// Launcher: hands its command line and its current directory (the work directory) to libdrovik.
#include <limits.h>
#include <unistd.h>

#include "svr/svr_exports.h"

int main(int argc, char** argv) {
    char cwd[PATH_MAX];
    const char* work_dir = getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "";
    return drovik_svr_main(argc, argv, work_dir);
}
