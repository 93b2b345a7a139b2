// A fresh temporary directory, removed with everything in it when it goes.
#pragma once

#include <string>

namespace test_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // `name` inside the directory.
    std::string File(const std::string& name) const;

    std::string path;  // empty when no directory could be made
};

}  // namespace test_support
