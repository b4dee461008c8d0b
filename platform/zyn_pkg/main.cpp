// zyn-pkg: stand-in of the device's package tool. "zyn-pkg -i -d FILE" installs a package, a gzip'd tar
// holding one folder per application, as /opt/quorvi/app/<folder>/. Paths listed in the folder's
// ".zyn-keep" file (one per line, relative) stay as they were installed, so an update keeps settings.
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppRoot = "/opt/quorvi/app";
constexpr const char* kKeepFile = ".zyn-keep";

// A failure that ends the install with its message.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes both archive handles however extraction ends.
struct Archives {
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    ~Archives() {
        archive_read_free(in);
        archive_write_free(out);
    }
};

void copyData(archive* in, archive* out) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
        int rc = archive_read_data_block(in, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) return;
        if (rc != ARCHIVE_OK) throw Failure(archive_error_string(in));
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
            throw Failure(archive_error_string(out));
    }
}

// Only files, folders and links become part of an installed application.
bool allowedType(archive_entry* e) {
    mode_t type = archive_entry_filetype(e);
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// Extracts `file` into the current folder. Entries with "..", absolute names or a path through a link
// are refused by libarchive itself.
void extract(const std::string& file) {
    Archives a;
    archive_read_support_filter_gzip(a.in);
    archive_read_support_format_tar(a.in);
    archive_write_disk_set_options(
        a.out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_filename(a.in, file.c_str(), 64 * 1024) != ARCHIVE_OK)
        throw Failure(file + ": " + archive_error_string(a.in));
    archive_entry* entry;
    for (;;) {
        int rc = archive_read_next_header(a.in, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) throw Failure(file + ": " + archive_error_string(a.in));
        if (!allowedType(entry))
            throw Failure(std::string("unsupported entry ") + archive_entry_pathname(entry));
        if (archive_write_header(a.out, entry) != ARCHIVE_OK)
            throw Failure(std::string(archive_entry_pathname(entry)) + ": " + archive_error_string(a.out));
        if (archive_entry_size(entry) > 0) copyData(a.in, a.out);
        if (archive_write_finish_entry(a.out) != ARCHIVE_OK) throw Failure(archive_error_string(a.out));
    }
}

// The relative paths the package asks to keep from an earlier install.
std::vector<fs::path> keptPaths(const fs::path& app) {
    std::vector<fs::path> kept;
    std::ifstream in(app / kKeepFile);
    for (std::string line; std::getline(in, line);) {
        fs::path p = fs::path(line).lexically_normal();
        if (line.empty()) continue;
        if (p.is_absolute() || p.empty() || *p.begin() == "..") throw Failure("bad keep path " + line);
        kept.push_back(p);
    }
    return kept;
}

// Moves the kept paths of the installed `target` into the new `app`.
void carryOver(const fs::path& target, const fs::path& app) {
    for (const fs::path& p : keptPaths(app)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target / p, ec))) continue;
        fs::remove_all(app / p);
        fs::create_directories((app / p).parent_path());
        fs::rename(target / p, app / p);
    }
}

// Puts the extracted folder `app` in place of /opt/quorvi/app/<name>.
void installApp(const fs::path& staging, const std::string& name) {
    fs::path app = staging / name;
    fs::path target = fs::path(kAppRoot) / name;
    if (!fs::is_directory(fs::symlink_status(app))) throw Failure(name + " is not an application folder");
    fs::path old = staging / (".old-" + name);
    bool had = fs::exists(fs::symlink_status(target));
    if (had) {
        carryOver(target, app);
        fs::rename(target, old);
    }
    std::error_code ec;
    fs::rename(app, target, ec);
    if (ec) {
        if (had) fs::rename(old, target);
        throw Failure("install " + target.string() + ": " + ec.message());
    }
    std::printf("zyn-pkg: installed %s in %s\n", name.c_str(), target.c_str());
}

void install(const std::string& file) {
    fs::create_directories(kAppRoot);
    std::string tmpl = std::string(kAppRoot) + "/.zyn-pkg-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw Failure(sysError("mkdtemp " + tmpl));
    fs::path staging = tmpl;
    try {
        fs::path from = fs::absolute(file);
        if (::chdir(staging.c_str()) != 0) throw Failure(sysError("chdir " + staging.string()));
        extract(from);
        std::vector<std::string> apps;
        for (const auto& e : fs::directory_iterator(staging)) apps.push_back(e.path().filename());
        if (apps.empty()) throw Failure(file + " holds no application");
        for (const std::string& name : apps) installApp(staging, name);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        throw;
    }
    fs::remove_all(staging);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "-i" || args[1] != "-d") {
        std::fprintf(stderr, "usage: zyn-pkg -i -d PACKAGE_FILE\n");
        return 2;
    }
    try {
        install(args[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zyn-pkg: %s\n", e.what());
        return 1;
    }
    return 0;
}
