/*
 * Makes a new directory for a test and removes it with its contents on destruction.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace test_support {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "oggstream-test-XXXXXX").string();
    // mkdtemp writes the final name into pattern itself; path is set only on success.
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string TempDir::File(const std::string& name) const {
    return (std::filesystem::path(path) / name).string();
}

}  // namespace test_support
