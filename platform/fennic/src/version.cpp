// Version functions of the runtime.
#include <cstdlib>

#include "fennic.h"

namespace Quorvi::Fennic {

uint32_t get_abi_version() {
    // Tests make the stand-in report another ABI to exercise the server's start-up check.
    if (const char* v = std::getenv("FENNIC_STANDIN_ABI_VERSION"); v != nullptr && *v != '\0')
        return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    return 0x2050000;
}

std::string get_library_version() {
    if (const char* v = std::getenv("FENNIC_STANDIN_LIBRARY_VERSION"); v != nullptr && *v != '\0') return v;
    return "V2.5.0.284";
}

}  // namespace Quorvi::Fennic
