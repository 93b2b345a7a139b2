// The messages' character set: the locale's, also where it is named but not
// installed; UTF-8 on a terminal where the locale holds no Japanese.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/demo/fixture.h"

namespace {

using namespace demo_test;
using test_support::kShiftJisLocaleVariable;

// A locale that is not installed (xx_YY is no locale at all) still names its
// character set after the dot. Where the locale holds no Japanese (the C and
// POSIX locales, none set, a name without a character set), a terminal gets
// UTF-8 and a pipe the Shift_JIS bytes; a Shift_JIS locale and a character
// set that iconv does not know keep the bytes everywhere. The expected text
// comes from the program's own bytes.
TEST_F(Demo, MessagesFollowTheLocaleAndAreUtf8OnATerminalWhereItHoldsNoJapanese) {
    struct Case {
        std::vector<std::string> variables;
        const char* onTerminal;  // the charset; null: the Shift_JIS bytes unchanged
        const char* intoPipe;
    };
    const Case cases[] = {
        {{"LANG=xx_YY.UTF-8"}, "UTF-8", "UTF-8"},
        {{"LANG=xx_YY.utf8"}, "UTF-8", "UTF-8"},
        {{"LANG=C", "LC_CTYPE=xx_YY.EUC-JP@modifier"}, "EUC-JP", "EUC-JP"},
        {{"LANG=C", "LC_CTYPE=C", "LC_ALL=xx_YY.UTF-8"}, "UTF-8", "UTF-8"},
        {{"LANG=xx_YY.UTF-8", "LC_ALL="}, "UTF-8", "UTF-8"},
        {{"LANG=C"}, "UTF-8", nullptr},
        {{"LC_ALL=POSIX", "LANG=xx_YY.UTF-8"}, "UTF-8", nullptr},
        {{"LANG=xx_YY"}, "UTF-8", nullptr},
        {{}, "UTF-8", nullptr},
        {{kShiftJisLocaleVariable}, nullptr, nullptr},
        {{"LANG=xx_YY.NO-SUCH-CHARSET"}, nullptr, nullptr},
    };
    const std::string failure = Tul::messages::kPrepareFailed;
    for (const Case& c : cases) {
        for (const bool toPipe : {false, true}) {
            std::string trace = toPipe ? "into a pipe: " : "on a terminal: ";
            for (const std::string& variable : c.variables) trace += variable + " ";
            SCOPED_TRACE(trace);
            TempDir dir;  // no test.ogg: the failure message, and the end
            std::vector<std::string> environment = c.variables;
            environment.push_back("SDL_AUDIODRIVER=dummy");
            environment.push_back("OGGSTREAM_OUTPUT=sdl");
            DemoLaunch launch{dir.path, environment};
            launch.outputToPipe = toPipe;
            Program demo(launch);
            ASSERT_TRUE(demo.WaitForExit()) << demo.Output();
            const char* charset = toPipe ? c.intoPipe : c.onTerminal;
            EXPECT_EQ(demo.Output(),
                      (charset ? InCharset(failure, charset) : failure) + (toPipe ? "" : "\n"));
            EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        }
    }

    // The steps' messages too.
    DemoLaunch launch = Launch("C");
    launch.environment.erase(
        std::find(launch.environment.begin(), launch.environment.end(), "LC_ALL=C"));  // no LC_ALL
    launch.environment.push_back("LANG=xx_YY.UTF-8");
    const std::string expected =
        InCharset(Tul::messages::kPlaying, "UTF-8") + InCharset(Tul::messages::kPaused, "UTF-8");
    ASSERT_TRUE(StartReadingKeys(launch));
    Program& demo = *program;
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForOutput(expected.size())) << demo.Output();
    EXPECT_EQ(demo.Output(), expected);
}

}  // namespace
