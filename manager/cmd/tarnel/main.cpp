// tarnel: builds the dependency container, runs the command tree and turns its outcome into the exit status.
#include <string>
#include <vector>

#include "internal/bootstrap/container.h"
#include "internal/command/command.h"

int main(int argc, char** argv) {
    bootstrap::Dependencies deps = bootstrap::NewContainer();
    std::vector<std::string> args(argv + 1, argv + argc);
    return command::Execute(deps, args).Failed() ? 1 : 0;
}
