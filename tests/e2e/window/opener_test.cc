// Opening addresses and folders with the user's default handler: the handler gets the address as
// one argument, whatever it holds, and a failure comes back as a text.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "e2e/window/window_support.h"
#include "e2e/window/x_session.h"
#include "shell/gtk/gtk_shell.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace velmor::shell {
namespace {

namespace fs = std::filesystem;

TEST(Opener, HandsTheTargetToTheDefaultHandlerAsOneArgument) {
  std::string why;
  ASSERT_TRUE(test::window::ensure_display(&why)) << why;
  // A default handler of our own for https addresses and folders, which records its arguments, a
  // file for each start: the handlers of two opens run at once and end in either order.
  test::TempDir tmp;
  const fs::path records = tmp.path() / "records", script = tmp.path() / "opener.sh";
  fs::create_directories(records);
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << records.string()
                        << "/'$$.tmp && mv '" << records.string() << "/'$$.tmp '" << records.string() << "/'$$.txt\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "velmor-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
  std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=velmor-test-opener.desktop\n"
         "inode/directory=velmor-test-opener.desktop\n";

  GtkShell shell({.context = app_context(), .assets = page_assets(), .roots = {}});
  const fs::path folder = tmp.path() / "a folder; $(touch x)";
  fs::create_directories(folder);
  ASSERT_TRUE(shell.open("https://example.com/a%20b?q=1&r=$(id)"));
  ASSERT_TRUE(shell.open(folder.string()));
  const auto recorded = [&] {
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records, ec))
      if (e.path().extension() == ".txt") out.insert(test::read_file(e.path()));
    return out;
  };
  // A local folder reaches the handler as its path.
  const std::multiset<std::string> expected = {"1\nhttps://example.com/a%20b?q=1&r=$(id)\n", "1\n" + folder.string() + "\n"};
  EXPECT_TRUE(test::x::wait_until([&] { return recorded().size() >= expected.size(); }, 180));
  EXPECT_EQ(recorded(), expected);
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  // No handler for the scheme: the opener's own error text.
  auto refused = shell.open("velmor-nothing-handles-this:x");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
}

}  // namespace
}  // namespace velmor::shell
