#include "platform/shift_jis_text.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace console {
namespace {

bool SameCharset(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (strcasecmp(name.c_str(), candidate) == 0) return true;
    }
    return false;
}

// The character set that a locale name states: what follows the dot, up to
// any "@modifier" ("en_US.UTF-8@euro" gives "UTF-8"). Empty when it states
// none ("C", "POSIX", "ja_JP").
std::string CharsetOfLocaleName(const char* name) {
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr) return {};
    const std::string rest = dot + 1;
    return rest.substr(0, rest.find('@'));
}

class ConsoleEncoder {
public:
    static ConsoleEncoder& Instance() {
        static ConsoleEncoder encoder;
        return encoder;
    }

    // True when every byte reached standard output; false with errno set.
    bool Write(const char* text) {
        const std::size_t length = std::strlen(text);
        const std::string bytes = converting ? Convert(text, length) : std::string(text, length);
        std::clearerr(stdout);
        errno = 0;
        int error = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) error = errno;
        if (std::fflush(stdout) != 0 && error == 0) error = errno;
        if (error == 0 && std::ferror(stdout)) error = EIO;
        errno = error;
        return error == 0;
    }

    ConsoleEncoder(const ConsoleEncoder&) = delete;
    ConsoleEncoder& operator=(const ConsoleEncoder&) = delete;

private:
    ConsoleEncoder() {
        std::string charset = LocaleCharset();
        if (SameCharset(charset, {"SHIFT_JIS", "SHIFT-JIS", "SJIS", "CP932", "WINDOWS-31J"}))
            return;
        if (charset.empty() || SameCharset(charset, {"ANSI_X3.4-1968", "ASCII", "US-ASCII"})) {
            // A locale that holds no Japanese (C, POSIX, none set: a bare
            // container, ssh without LANG, cron) says nothing of the
            // terminal, and nearly every terminal is UTF-8. A pipe or a file
            // keeps the program's own bytes for whatever reads them.
            if (!isatty(STDOUT_FILENO)) return;
            charset = "UTF-8";
        }
        // Characters the target cannot show come out as look-alikes or '?'.
        // A character set iconv does not know leaves the bytes unchanged.
        const std::string target = charset + "//TRANSLIT";
        for (const char* source : {"CP932", "SHIFT_JIS"}) {
            converter = iconv_open(target.c_str(), source);
            converting = converter != reinterpret_cast<iconv_t>(-1);
            if (converting) return;
        }
    }

    ~ConsoleEncoder() {
        if (converting) iconv_close(converter);
    }

    // The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), read
    // without changing the process's own locale. A locale that is not
    // installed (common in containers) is known by its name alone.
    static std::string LocaleCharset() {
        const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (locale != static_cast<locale_t>(0)) {
            std::string charset = nl_langinfo_l(CODESET, locale);
            freelocale(locale);
            return charset;
        }
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* name = std::getenv(variable);
            if (name != nullptr && name[0] != '\0') return CharsetOfLocaleName(name);
        }
        return {};
    }

    std::string Convert(const char* text, std::size_t length) {
        std::string converted;
        char* in = const_cast<char*>(text);
        std::size_t inLeft = length;
        char buffer[256];
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const bool failed =
                iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1);
            const int error = failed ? errno : 0;
            converted.append(buffer, sizeof buffer - outLeft);
            if (error == EILSEQ || error == EINVAL) {
                // Bytes that are not Shift_JIS: one '?' for the character.
                converted += '?';
                const auto lead = static_cast<unsigned char>(*in);
                const std::size_t skip =
                    ((lead >= 0x81 && lead <= 0x9F) || lead >= 0xE0) && inLeft >= 2 ? 2 : 1;
                in += skip;
                inLeft -= skip;
            } else if (error != 0 && error != E2BIG) {
                break;
            }
        }
        // Return a stateful character set (ISO-2022-JP) to its initial state.
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        iconv(converter, nullptr, nullptr, &out, &outLeft);
        converted.append(buffer, sizeof buffer - outLeft);
        return converted;
    }

    iconv_t converter = reinterpret_cast<iconv_t>(-1);
    bool converting = false;
};

}  // namespace

bool WriteShiftJisText(const char* text) { return ConsoleEncoder::Instance().Write(text); }

}  // namespace console
