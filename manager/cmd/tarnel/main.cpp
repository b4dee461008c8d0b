// tarnel: builds the dependency container, runs the command tree and turns its outcome into the exit status.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "internal/bootstrap/container.h"
#include "internal/command/command.h"
#include "pkg/cobra_util/exit.h"
#include "pkg/strutil/strutil.h"

int main(int argc, char** argv) {
    // Before any file is opened: the log must never take the number of a closed standard output.
    if (errs::Error err = cobra_util::HoldStandardDescriptors(); err.Failed()) {
        std::cerr << "Error: " << err.Message() << "\n";
        return 1;
    }
    cobra_util::NoteStandardOutputErrors();
    try {
        bootstrap::Dependencies deps = bootstrap::NewContainer();
        std::vector<std::string> args(argv + 1, argv + argc);
        return cobra_util::OutputStatus(command::Execute(deps, args).Failed() ? 1 : 0);
    } catch (const std::system_error& e) {
        // fmt throws when it cannot write; on standard output that is the output error, said once.
        if (std::ferror(stdout)) return cobra_util::OutputStatus(0, e.code().value());
        std::cerr << "Error: " << strutil::Printable(e.what()) << "\n";
    } catch (const std::exception& e) {
        std::cerr << "Error: " << strutil::Printable(e.what()) << "\n";
    }
    return cobra_util::OutputStatus(1);
}
