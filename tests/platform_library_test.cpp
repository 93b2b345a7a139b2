// Libraries loaded at run time: a table bound from an X-macro list, the
// first missing function named, and a table kept for the process.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/shared_library.h"

// Declared here and defined nowhere, so that no library has it.
extern "C" double oggstream_missing_first(double);
extern "C" double oggstream_missing_second(double);

namespace {

using audio::LoadedLibrary;
using audio::LoadForProcess;
using audio::SharedLibrary;

constexpr const char* kLibm = "libm.so.6";

#define MATH_FUNCTIONS(X) X(cos) X(sqrt)
struct MathApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(MATH_FUNCTIONS)
};

#define PARTLY_MISSING_FUNCTIONS(X) \
    X(cos) X(oggstream_missing_first) X(sqrt) X(oggstream_missing_second)
struct PartlyMissingApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(PARTLY_MISSING_FUNCTIONS)
};

TEST(SharedLibrary, BindAllPointsEveryFunctionAtTheLibrarys) {
    const SharedLibrary library(kLibm);
    ASSERT_TRUE(library);
    MathApi math{};
    EXPECT_EQ(library.BindAll(&math), nullptr);
    ASSERT_NE(math.cos, nullptr);
    ASSERT_NE(math.sqrt, nullptr);
    EXPECT_EQ(math.cos(0.0), 1.0);
    EXPECT_EQ(math.sqrt(9.0), 3.0);
}

TEST(SharedLibrary, BindAllNamesTheFirstFunctionTheLibraryLacks) {
    const SharedLibrary library(kLibm);
    ASSERT_TRUE(library);
    PartlyMissingApi api{};
    const char* missing = library.BindAll(&api);
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "oggstream_missing_first");
    // What is there is bound all the same; what is not stays null.
    EXPECT_NE(api.sqrt, nullptr);
    EXPECT_EQ(api.oggstream_missing_second, nullptr);

    const SharedLibrary absent("liboggstream-absent.so.0");
    EXPECT_FALSE(absent);
    MathApi math{};
    EXPECT_NE(absent.BindAll(&math), nullptr);
    EXPECT_EQ(math.cos, nullptr);
}

// Each table type is loaded once for the process, so each case has its own.
struct AbsentApi : MathApi {};
int initRuns = 0;

TEST(LoadForProcess, SaysWhyATableCannotBeHad) {
    const LoadedLibrary<AbsentApi>& absent = LoadForProcess<AbsentApi>("liboggstream-absent.so.0");
    EXPECT_EQ(absent.api, nullptr);
    EXPECT_EQ(absent.why, "liboggstream-absent.so.0 could not be loaded");

    const LoadedLibrary<PartlyMissingApi>& partly = LoadForProcess<PartlyMissingApi>(kLibm);
    EXPECT_EQ(partly.api, nullptr);
    EXPECT_EQ(partly.why, "libm.so.6 has no oggstream_missing_first");
}

TEST(LoadForProcess, BindsOnceAndRunsTheInitialisationOnce) {
    const auto init = [](const MathApi& math) { initRuns += math.cos(0.0) == 1.0 ? 1 : 100; };
    const LoadedLibrary<MathApi>& first = LoadForProcess<MathApi>(kLibm, init);
    const LoadedLibrary<MathApi>& second = LoadForProcess<MathApi>(kLibm, init);
    ASSERT_NE(first.api, nullptr);
    EXPECT_TRUE(first.why.empty());
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(first.api->sqrt(16.0), 4.0);
    EXPECT_EQ(initRuns, 1);
}

}  // namespace
