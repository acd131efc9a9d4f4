/*
 * Checks the PowerShell text that makes and refreshes Windows shortcuts. One test pins how a
 * single string is quoted, the other the scripts built with that quoting and the argument list
 * that carries a script. The comparisons are on whole strings, so no PowerShell is started.
 */
#include "platform/windows/shortcut_scripts.h"

#include <gtest/gtest.h>

namespace velmor::platform::windows {
namespace {

TEST(PowershellQuote, DoublesEveryKindOfSingleQuoteOnly) {
  struct Case {
    std::string_view in, out;
  };
  // PowerShell also ends a single-quoted string at the curly quotes U+2018 to U+201B, so each is
  // doubled like the plain apostrophe, while curly double quotes, $ and backticks stay. Broken
  // UTF-8 becomes U+FFFD: the cut-off pair E2 80 gives one, not two.
  const Case cases[] = {
      {"C:\\Games\\X\\launcher.exe", "C:\\Games\\X\\launcher.exe"},
      {"Bob's", "Bob''s"},
      {"''", "''''"},
      {"\xE2\x80\x98" "a\xE2\x80\x99" "b\xE2\x80\x9A" "c\xE2\x80\x9B",
       "\xE2\x80\x98\xE2\x80\x98" "a\xE2\x80\x99\xE2\x80\x99" "b\xE2\x80\x9A\xE2\x80\x9A" "c\xE2\x80\x9B\xE2\x80\x9B"},
      {"\xE2\x80\x9C\"double\"\xE2\x80\x9D $x `y` 100%", "\xE2\x80\x9C\"double\"\xE2\x80\x9D $x `y` 100%"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"\xE2\x80", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.in), c.out) << c.in;
}

TEST(ShortcutScripts, FillThePathsQuotedIntoTheFixedTexts) {
  EXPECT_EQ(shortcut_create_script("C:\\Users\\Bob\\Desktop\\Bob's Game.lnk", "D:\\Bob's 100%\\launcher\\app.exe",
                                   "D:\\Bob's 100%\\launcher"),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Users\\Bob\\Desktop\\Bob''s Game.lnk');"
            "$s.TargetPath='D:\\Bob''s 100%\\launcher\\app.exe';$s.WorkingDirectory='D:\\Bob''s 100%\\launcher';"
            "$s.IconLocation='D:\\Bob''s 100%\\launcher\\app.exe,0';$s.Save()");
  EXPECT_EQ(shortcut_refresh_script("C:\\Desk\\V.lnk", "D:\\it's\\app.exe"),
            "$s=(New-Object -ComObject WScript.Shell).CreateShortcut('C:\\Desk\\V.lnk');"
            "if ($s.TargetPath -ieq 'D:\\it''s\\app.exe') { $s.IconLocation='D:\\it''s\\app.exe,0'; $s.Save() }");
  EXPECT_EQ(powershell_arguments("S"),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", "S"}));
}

}  // namespace
}  // namespace velmor::platform::windows
