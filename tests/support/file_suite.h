// A test suite whose cases share one temporary directory, made before the
// first case and removed after the last, and write their Ogg files into it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace test_support {

// `Suite` is the deriving fixture, so that each suite has a directory of
// its own.
template <class Suite>
class FileSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = std::make_unique<TempDir>();
        ASSERT_FALSE(directory->path.empty());
    }
    static void TearDownTestSuite() { directory.reset(); }

    // Writes `bytes` to a file of the suite's directory and returns its path.
    static std::string Write(const std::string& name, const oggwriter::Bytes& bytes) {
        const std::string path = directory->File(name);
        EXPECT_TRUE(oggwriter::WriteFile(path, bytes));
        return path;
    }

    inline static std::unique_ptr<TempDir> directory;
};

}  // namespace test_support
