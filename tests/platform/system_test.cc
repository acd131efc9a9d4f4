/*
 * Checks what the platform layer learns from a Linux system: the program's own path, proxy
 * variables, XDG folders, mount points and the ban on core dumps. Most tests set the environment
 * through ScopedEnv and compare the answer; the runtime folder tests also build real folders with
 * chosen modes and owners. The core dump test forks children that crash on purpose and judges them
 * by their wait status and the files they leave. The filesystem tests rely on /proc being a mount
 * of its own.
 */
#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/local_socket.h"
#include "platform/xdg.h"
#include "support/files.h"
#include "support/env.h"
#include "support/fixtures.h"

namespace velmor::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(System, NamesThisProgramAndItsWorkingFolder) {
  auto exe = self_exe();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(exe->filename(), "velmor_platform_tests");
  EXPECT_EQ(current_dir(), fs::current_path());
}

// The proxy variables in either letter case, the lower-case one first; an empty one counts as unset.
TEST(System, ProxiesComeFromTheVariablesInEitherCase) {
  const struct {
    const char* name;
    const char* value;
    std::string http_proxy;  // what env_proxies() then gives for http
  } cases[] = {
      {"HTTP_PROXY", "http://upper:1", "http://upper:1"},
      {"http_proxy", "http://lower:1", "http://lower:1"},
      {"http_proxy", "", "http://upper:2"},  // with HTTP_PROXY below
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The last variable set wins over the two before it, so each case starts with the lower-case
    // name unset and the upper-case one at upper:2. In the second case both names hold a value and
    // the lower-case one is taken; in the third it is empty and upper:2 comes through.
    ScopedEnv lower("http_proxy", nullptr), upper("HTTP_PROXY", "http://upper:2");
    ScopedEnv set(k.name, k.value);
    EXPECT_EQ(env_proxies().http, k.http_proxy);
  }
  ScopedEnv https("HTTPS_PROXY", "http://s:1"), all("all_proxy", "http://a:1"), none("NO_PROXY", "h.example");
  // ALL_PROXY competes with all_proxy and must lose, while no_proxy is cleared so that the
  // upper-case NO_PROXY is the one read.
  ScopedEnv all_upper("ALL_PROXY", "http://other:1"), none_lower("no_proxy", nullptr);
  const http::Proxies got = env_proxies();
  EXPECT_EQ(got.https, "http://s:1");
  EXPECT_EQ(got.all, "http://a:1");
  EXPECT_EQ(got.none_for, "h.example");
  EXPECT_FALSE(env("VELMOR_SURELY_UNSET_VARIABLE"));
}

TEST(Xdg, AnAbsoluteVariableWinsElseTheFolderUnderHome) {
  // A relative or empty variable is treated like an unset one. The folder under home then needs an
  // absolute home: "home/u" gives no folder at all, not one relative to the working folder.
  struct Case {
    const char* value;
    std::optional<fs::path> home;
    std::optional<fs::path> dir;
  } cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data")},
      {"relative", "/home/u", fs::path("/home/u/.local/share")},
      {"", "/home/u", fs::path("/home/u/.local/share")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share")},
      {nullptr, "home/u", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdg::base_dir(c.value, c.home, ".local/share"), c.dir)
        << (c.value ? c.value : "(unset)") << " / " << (c.home ? c.home->string() : "(unset)");
  }
}

TEST(Xdg, FoldersFollowTheEnvironment) {
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", "/etc/tester");
  EXPECT_EQ(xdg::data_home(), fs::path("/home/tester/.local/share"));
  EXPECT_EQ(xdg::config_home(), fs::path("/etc/tester"));

  test::TempDir tmp;
  const fs::path run = tmp.path() / "run";
  fs::create_directory(run);
  // The mode is set outright because the one create_directory() leaves depends on the umask, and a
  // runtime folder open to others is passed over.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
  EXPECT_EQ(xdg::runtime_dir().value_or(""), run);
}

// A runtime folder that others could write or own is passed over for the private one.
TEST(Xdg, ARuntimeFolderThatIsNotThisUsersPrivateOneIsPassedOver) {
  test::TempDir tmp;
  ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
  // The fallback lies under XDG_CACHE_HOME, which is why that variable points into the temporary
  // folder.
  const fs::path own = tmp.path() / "cache" / "velmor-launcher-runtime";
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(tmp.path() / "private");
  fs::permissions(tmp.path() / "private", fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    const char* name;
    std::function<bool()> make;
  } cases[] = {
      {"open to everyone", [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
         return true;
       }},
      {"readable by the group", [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::replace);
         return true;
       }},
      {"another user's", [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace);
         return ::geteuid() == 0 && ::lchown(shared.c_str(), 65534, 65534) == 0;
       }},
      {"a link to a private folder", [&] {
         // The folder behind the link would pass every check itself, so this case fails unless the
         // link is noticed.
         fs::create_directory_symlink(tmp.path() / "private", shared);
         return true;
       }},
      {"missing", [] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) continue;
    ScopedEnv runtime("XDG_RUNTIME_DIR", shared.c_str());
    EXPECT_EQ(xdg::runtime_dir().value_or(""), own);
    std::error_code ignored;
    fs::remove(shared, ignored);
  }
}

TEST(Xdg, WithoutARuntimeFolderAPrivateOneIsMadeAndChecked) {
  test::TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "cache").c_str());
  auto dir = xdg::runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, tmp.path() / "cache" / "velmor-launcher-runtime");
  // lstat() does not follow links, so a link to a folder would fail the S_ISDIR check below.
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A crash after sign-in would write the process's memory, secrets and all, into a core file. The
// launcher forbids them; as a player's process (not root) it then still reads its own /proc files,
// makes a socket through its folder's descriptor and reads the memory of a program it started, as
// the launch checks and the wine relay do.
TEST(System, AProcessThatForbidsCoreDumpsLeavesNoneAndStillReadsItsOwnProcFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A pattern starting with "|" hands the core to a program, so no file would appear in the folder
  // that is counted.
  if (test::read_file("/proc/sys/kernel/core_pattern").starts_with("|")) GTEST_SKIP() << "cores go to a handler here";
  test::TempDir tmp;
  // The second child gives up root and must still be able to write here; otherwise a missing core
  // would prove nothing.
  fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::replace);
  // 0 when the child got through its checks and aborted; its own code when a check failed.
  auto crash = [&](bool forbid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      // A relative core pattern writes into the working folder, so the child moves to where
      // cores() looks. The limit is lifted so that it cannot be the reason for a missing core.
      if (::chdir(tmp.path().c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &unlimited) != 0) ::_exit(10);
      // The group is changed before the user, because once root is given up the process may no
      // longer change its group.
      if (forbid) {
        // A player's process: another user, dumpable as a program is after its start.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
        // Changing the user clears the dumpable flag by itself. It is set again first, so that a
        // missing core is owed to forbid_core_dumps() and not to the change of user.
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || !forbid_core_dumps()) ::_exit(12);
        if (!self_exe() || test::read_file("/proc/self/status").empty()) ::_exit(13);
        auto folder = xdg::hold_folder(tmp.path());
        if (!folder || !listen_local(SocketPlace{*folder, "socket"}, 1)) ::_exit(14);
        int started[2];
        // With O_CLOEXEC the write end in the new program closes when its exec succeeds. Once the
        // parent has closed its own copy, the read below ends at that moment.
        if (::pipe2(started, O_CLOEXEC) != 0) ::_exit(15);
        const pid_t program = ::fork();
        if (program == 0) {
          ::execl("/bin/sleep", "sleep", "60", nullptr);
          ::_exit(127);
        }
        ::close(started[1]);
        char byte;
        (void)!::read(started[0], &byte, 1);  // the end: the program runs (an exec closed the pipe)
        // Opening is the whole test, since the kernel checks the right to another process's memory
        // at that point. The result is judged only after the program is killed and collected, so a
        // failure leaves no sleeper behind.
        const int mem = ::open(("/proc/" + std::to_string(program) + "/mem").c_str(), O_RDONLY);
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        if (mem < 0) ::_exit(16);
      }
      ::abort();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw status goes back to the caller, which tells a crash by signal from a check that
    // ended with an exit code of 10 to 16.
    return status;
  };
  auto cores = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with("core");
    return n;
  };

  // The control run: only if an ordinary crash leaves a core on this machine does its absence
  // after the second crash mean anything.
  const int allowed = crash(false);
  ASSERT_TRUE(WIFSIGNALED(allowed));
  if (!WCOREDUMP(allowed) || cores() == 0) GTEST_SKIP() << "this machine writes no core dumps";
  // Clears away the control run's core, which would otherwise be counted again. The new folder
  // needs its open mode set once more.
  fs::remove_all(tmp.path());
  fs::create_directory(tmp.path());
  fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::replace);

  const int forbidden = crash(true);
  ASSERT_TRUE(WIFSIGNALED(forbidden)) << "a check failed: " << WEXITSTATUS(forbidden);
  EXPECT_EQ(WTERMSIG(forbidden), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(forbidden));
  EXPECT_EQ(cores(), 0);
}

TEST(FilesystemRoot, StopsAtTheMountPoint) {
  EXPECT_EQ(filesystem_root("/"), fs::path("/"));
  // The climb goes up from fdinfo and stops at /proc, the last folder on the same filesystem. The
  // next line shows that ".." and a slash at the end do not disturb it, and a path that does not
  // exist gives an empty answer.
  EXPECT_EQ(filesystem_root("/proc/self/fdinfo"), fs::path("/proc"));
  EXPECT_EQ(filesystem_root("/proc/self/fdinfo/../fdinfo/"), fs::path("/proc"));
  EXPECT_TRUE(filesystem_root("/no/such/folder/here").empty());
}

TEST(InstallRoot, HomeWhenOnTheLaunchersFilesystemElseItsMountPoint) {
  // A home on the same filesystem is returned as it is, not its mount point. "/" lies on another
  // filesystem, so there the launcher's own mount point is the answer, as it is for an absent home
  // or one that does not exist.
  EXPECT_EQ(install_root("/proc/self/fdinfo", fs::path("/proc/1")), fs::path("/proc/1"));
  EXPECT_EQ(install_root("/proc/self/fdinfo", fs::path("/")), fs::path("/proc"));
  EXPECT_EQ(install_root("/proc/self/fdinfo", std::nullopt), fs::path("/proc"));
  EXPECT_EQ(install_root("/proc/self/fdinfo", fs::path("/no/such/home")), fs::path("/proc"));
  // Without a launcher folder to compare with, even an existing home is not used.
  EXPECT_TRUE(install_root("/no/such/folder/here", fs::path("/")).empty());
}

}  // namespace
}  // namespace velmor::platform
