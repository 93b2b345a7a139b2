// "cmake --install" puts the program in bindir and its manual
// page in mandir/man1, with the usual sections, under any prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string ReadText(const std::string& path) {
    const oggwriter::Bytes bytes = oggwriter::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Install, PutsTheProgramAndItsManualPageUnderThePrefix) {
    TempDir prefix;
    // The log lies inside the temporary prefix and takes both output streams, so a failed install
    // can show its messages in the assertion.
    const std::string log = prefix.File("install.log");
    const std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" +
                                OGGSTREAM_BUILD_DIR + "' --prefix '" + prefix.path + "' >'" + log +
                                "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(log);

    // The operator / drops its left side when the right side is absolute, so the check stays under
    // the prefix only while OGGSTREAM_BINDIR is relative. The same holds for OGGSTREAM_MANDIR
    // below.
    const fs::path program = fs::path(prefix.path) / OGGSTREAM_BINDIR / "oggstream";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    const std::string versionFile = prefix.File("version.txt");
    ASSERT_EQ(std::system(("'" + program.string() + "' --version >'" + versionFile + "'").c_str()),
              0);
    EXPECT_EQ(ReadText(versionFile), std::string("oggstream ") + OGGSTREAM_VERSION + "\n");

    const fs::path page = fs::path(prefix.path) / OGGSTREAM_MANDIR / "man1" / "oggstream.1";
    const std::string manual = ReadText(page.string());
    ASSERT_FALSE(manual.empty()) << page;
    // The title line: the page's date (YYYY-MM-DD) and the version the build gave.
    const std::string title = ".TH OGGSTREAM 1 \"";
    // Begins with the quote that closes the date. The title prefix is 17 characters, so the date
    // takes offsets 17 to 26 and this text must start at 27.
    const std::string source = "\" \"oggstream " + std::string(OGGSTREAM_VERSION) + "\"";
    EXPECT_EQ(manual.rfind(title, 0), 0u) << manual.substr(0, 80);
    const std::string date = manual.substr(title.size(), 10);
    // The size is tested first, so the && chain never indexes a short string at 4 or 7. Only the
    // shape is checked, not whether the month or day exists.
    EXPECT_TRUE(date.size() == 10 &&
                std::all_of(date.begin(), date.end(),
                            [](char c) { return c == '-' || (c >= '0' && c <= '9'); }) &&
                date[4] == '-' && date[7] == '-')
        << manual.substr(0, 80);
    EXPECT_EQ(manual.compare(title.size() + 10, source.size(), source), 0) << manual.substr(0, 80);
    std::size_t previous = 0;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "EXIT STATUS",
                                "ENVIRONMENT", "FILES", "EXAMPLES", "COPYRIGHT", "SEE ALSO"}) {
        // The newlines on both sides make the heading a whole line, so a section name within the
        // text does not count. A missing section gives npos, the largest value: it passes the
        // order check itself, but every later section is then reported out of order, so the first
        // failure is the one to read.
        const std::size_t at = manual.find(std::string("\n.SH ") + section + "\n");
        EXPECT_NE(at, std::string::npos) << section;
        EXPECT_GT(at, previous) << section << " out of order";
        previous = at;
    }
    // The C++ literal stands for \- in the page, the roff form that separates name and description
    // in a NAME section.
    EXPECT_NE(manual.find("\n.SH NAME\noggstream \\- "), std::string::npos);
    for (const char* variable : {"SDL_AUDIODRIVER", "PULSE_SERVER", "PIPEWIRE_REMOTE"}) {
        EXPECT_NE(manual.find(variable), std::string::npos) << variable;
    }
    EXPECT_NE(manual.find("MIT License"), std::string::npos) << "the licence";
    // Newline is the one control character let through; a tab or carriage return fails as well.
    // Bytes from 0x80 up fail whether char is signed or not.
    EXPECT_TRUE(std::all_of(manual.begin(), manual.end(), [](char c) {
        return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << "not all ASCII";

    // Where man-db is at hand: "man oggstream" finds the page under the prefix.
    if (std::system("command -v man >/dev/null 2>&1") == 0) {
        const std::string found = prefix.File("found.txt");
        // Setting MANPATH replaces man's usual search path, so a copy installed on the system
        // cannot be found in place of this one. With -w man prints the page's path instead of
        // showing it.
        const std::string manPath = (fs::path(prefix.path) / OGGSTREAM_MANDIR).string();
        ASSERT_EQ(
            std::system(("MANPATH='" + manPath + "' man -w oggstream >'" + found + "'").c_str()),
            0);
        EXPECT_EQ(ReadText(found), page.string() + "\n");
    }
}

}  // namespace
