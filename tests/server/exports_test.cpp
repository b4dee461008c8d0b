// The built libdrovik.so exports exactly the twelve entry points, all under the version node.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "support/paths.h"

namespace exports_test {

namespace {

// The library is located under the test binary directory given by drovik_test::bin_dir().
const std::string kLibrary = drovik_test::bin_dir() + "/libdrovik.so";
const std::string kNode = "drovikV001000";

// Defined global or weak names of the dynamic symbol table, as readelf prints them (with @@version).
std::set<std::string> exported_names(std::set<std::string>& abs_names) {
    std::set<std::string> names;
    const std::string cmd = "readelf --dyn-syms -W " + kLibrary + " 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[4096];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream in(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (num.empty() || num.back() != ':' || ndx == "UND") continue;
        if (bind != "GLOBAL" && bind != "WEAK") continue;
        (ndx == "ABS" ? abs_names : names).insert(name);
    }
    pclose(pipe);
    return names;
}

}  // namespace

TEST(Exports, DynamicSymbolTableHoldsTheTwelveEntryPointsUnderTheNode) {
    // Six plain C names plus six mangled C++ names; each must carry "@@" + node, the default
    // version of that node.
    const std::set<std::string> expected = {
        "drovik_svr_main",
        "drovik_query_svr_status",
        "drovik_terminate_svr",
        "drovik_get_version",
        "drovik_get_build_date",
        "drovik_get_build_commit_id",
        "_ZN6zelmot9vendarapi15oaiapi_svr_mainEiPPcPKc",    // oaiapi_svr_main(int, char**, char const*)
        "_ZN6zelmot9vendarapi16query_svr_statusEv",         // query_svr_status()
        "_ZN6zelmot9vendarapi13terminate_svrEi",            // terminate_svr(int)
        "_ZN6zelmot6drovik11get_versionB5cxx11Ev",          // get_version[abi:cxx11]()
        "_ZN6zelmot6drovik14get_build_dateB5cxx11Ev",       // get_build_date[abi:cxx11]()
        "_ZN6zelmot6drovik19get_build_commit_idB5cxx11Ev",  // get_build_commit_id[abi:cxx11]()
    };
    std::set<std::string> versioned;
    for (const auto& name : expected) versioned.insert(name + "@@" + kNode);

    std::set<std::string> abs_names;
    const std::set<std::string> names = exported_names(abs_names);
    EXPECT_EQ(names, versioned);  // nothing else leaks out of the library
    // The only absolute global symbol allowed is the version node itself.
    EXPECT_EQ(abs_names, std::set<std::string>{kNode});
}

TEST(Exports, TextGettersReturnLibraryOwnedStableTexts) {
    // RTLD_NOW resolves every symbol at load time, so an unresolved import fails here rather than
    // at first call.
    void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using text_fn = const char* (*)();
    for (const char* name : {"drovik_get_version", "drovik_get_build_date", "drovik_get_build_commit_id"}) {
        // dlvsym finds the symbol only under the named version node, so this also checks the
        // version binding.
        auto fn = reinterpret_cast<text_fn>(dlvsym(lib, name, kNode.c_str()));
        ASSERT_NE(fn, nullptr) << name;
        const char* first = fn();
        ASSERT_NE(first, nullptr);
        EXPECT_GT(strlen(first), 0u) << name;
        EXPECT_EQ(fn(), first) << name;  // same storage on every call
    }
    auto version = reinterpret_cast<text_fn>(dlvsym(lib, "drovik_get_version", kNode.c_str()));
    EXPECT_STREQ(version(), "V1.5.0");
    auto status = reinterpret_cast<int (*)()>(dlvsym(lib, "drovik_query_svr_status", kNode.c_str()));
    ASSERT_NE(status, nullptr);
    // A freshly loaded library where no server was started reports status 0.
    EXPECT_EQ(status(), 0);
    dlclose(lib);
}

}  // namespace exports_test
