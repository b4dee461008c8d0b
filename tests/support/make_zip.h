// Test helper: writes zip archives whose entries carry Unix attributes (modes, links, odd names), as a
// hostile or careless archiver would make them.
//
//   drovik_test::makeZip(dir / "kb.zip", {{"kb.json", "{}", S_IFREG | 0644}, {"../x", "evil", S_IFREG |
//   0644}});
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace drovik_test {

struct ZipEntry {
    std::string name;
    std::string data;  // the link target for S_IFLNK
    mode_t mode;       // type and permission bits as a Unix archiver records them
};

// Writes a zip with `entries` in the given order.
inline void makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (S_ISDIR(e.mode)) {
            idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
        ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
    }
    ASSERT_EQ(zip_close(za), 0);
}

// The bytes of a zip holding `entries`.
inline std::string zipBytes(const std::vector<ZipEntry>& entries) {
    TempDir t;
    makeZip(t / "kb.zip", entries);
    return readAll(t / "kb.zip");
}

}  // namespace drovik_test
