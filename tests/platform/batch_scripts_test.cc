/*
 * Compares the whole text of two generated Windows batch files with what is expected: one moves
 * the launcher to another folder, the other puts an update in its place. Only strings are built;
 * no script is run. The paths carry percent signs, since a batch file reads a single one as the
 * start of a variable, and the last test checks that doubling by itself.
 */
#include "platform/windows/batch_scripts.h"

#include <gtest/gtest.h>

namespace velmor::platform::windows {
namespace {

TEST(BatchScripts, RelocateCmdDeletesTheOldLauncherOnlyAfterATrueCopy) {
  RelocateCmd cmd;
  cmd.exe = "C:\\Users\\Ann 100%\\Загрузки\\launcher.exe";
  cmd.exe_dir = "C:\\Users\\Ann 100%\\Загрузки";
  cmd.target = "D:\\Games\\%X%\\launcher\\launcher.exe";
  cmd.new_dir = "D:\\Games\\%X%\\launcher";
  cmd.record = "D:\\Games\\%X%\\launcher\\relocation.pending";
  // The copy is tried up to 40 times, about a second apart, as ping serves as the pause. When all
  // tries fail, control falls through to :done, where the byte comparison jumps to :failed before
  // the old launcher is deleted.
  const std::string kept_data_record =
      "@echo off\n"
      "chcp 65001 > nul\n"
      "for /l %%i in (1,1,40) do (\n"
      "  ping -n 2 127.0.0.1 > nul\n"
      "  copy /y \"C:\\Users\\Ann 100%%\\Загрузки\\launcher.exe\" "
      "\"D:\\Games\\%%X%%\\launcher\\launcher.exe\" > nul && goto done\n"
      ")\n"
      ":done\n"
      "fc /b \"C:\\Users\\Ann 100%%\\Загрузки\\launcher.exe\" "
      "\"D:\\Games\\%%X%%\\launcher\\launcher.exe\" > nul 2>&1 || goto failed\n"
      "del \"C:\\Users\\Ann 100%%\\Загрузки\\launcher.exe\" > nul 2>&1\n"
      "(goto) 2>nul & del \"%~f0\" & start \"\" /d \"D:\\Games\\%%X%%\\launcher\" "
      "\"D:\\Games\\%%X%%\\launcher\\launcher.exe\"\n"
      ":failed\n";
  // An empty goto ends the batch context, so the file can delete itself while the rest of the line
  // still runs.
  const std::string restart_old =
      "(goto) 2>nul & del \"%~f0\" & start \"\" /d \"C:\\Users\\Ann 100%%\\Загрузки\" "
      "\"C:\\Users\\Ann 100%%\\Загрузки\\launcher.exe\"\n";
  // After failed copies the data is still whole in the old place: the record of the copy goes,
  // nothing is copied back.
  EXPECT_EQ(relocate_cmd_text(cmd),
            kept_data_record + "del \"D:\\Games\\%%X%%\\launcher\\relocation.pending\" > nul 2>&1\n" + restart_old);
  // Without a record the script has no line that deletes one.
  cmd.record.clear();
  EXPECT_EQ(relocate_cmd_text(cmd), kept_data_record + restart_old);
}

TEST(BatchScripts, ApplyUpdateCmdIsTheTenLines) {
  ApplyUpdateCmd cmd;
  cmd.update = "C:\\L 100%\\launcher\\cache\\update\\launcher-new.exe";
  cmd.exe = "C:\\L 100%\\Лаунчер.exe";
  cmd.exe_dir = "C:\\L 100%";
  EXPECT_EQ(apply_update_cmd_text(cmd),
            "@echo off\n"
            "chcp 65001 > nul\n"
            "for /l %%i in (1,1,40) do (\n"
            "  ping -n 2 127.0.0.1 > nul\n"
            "  copy /y \"C:\\L 100%%\\launcher\\cache\\update\\launcher-new.exe\" \"C:\\L 100%%\\Лаунчер.exe\" > nul && goto done\n"
            ")\n"
            ":done\n"
            "start \"\" /d \"C:\\L 100%%\" \"C:\\L 100%%\\Лаунчер.exe\"\n"
            "del \"C:\\L 100%%\\launcher\\cache\\update\\launcher-new.exe\" > nul 2>&1\n"
            "(goto) 2>nul & del \"%~f0\"\n");
}

TEST(EscapeCmdPercent, DoublesPercentAndMendsText) {
  // Percent signs already doubled are doubled again, so two become four.
  EXPECT_EQ(escape_cmd_percent(std::filesystem::path("C:\\100%\\a%%b")), "C:\\100%%\\a%%%%b");
  // The byte FF is never valid in UTF-8 and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(escape_cmd_percent(std::filesystem::path("/x/\xFF%")), "/x/\xEF\xBF\xBD%%");
  EXPECT_EQ(escape_cmd_percent(std::string_view("\xD0\x96 ok")), "\xD0\x96 ok");
}

}  // namespace
}  // namespace velmor::platform::windows
