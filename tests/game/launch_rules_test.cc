// The launch's rules that need no process and no service: profile choice, executable candidates,
// argument lists, the request's forms and the account notes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game/launch.h"
#include "support/headless.h"

namespace velmor::game {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both strings have defaults, so a case spells out only what it varies: most profiles here differ
// in id and enabled alone and therefore share one exe.
Profile profile(std::string id, bool enabled, std::string exe = "element/elementclient.exe",
                std::string args = "startbypatcher") {
  Profile p;
  p.id = std::move(id);
  p.enabled = enabled;
  p.exe = std::move(exe);
  p.args = std::move(args);
  return p;
}

TEST(ChooseProfile, TheEnabledProfileWithTheIdElseTheFirstEnabled) {
  // The disabled "dup" stands before the enabled one, so a search that gave up at the first
  // matching id would miss b.exe. "x86" is the first enabled entry and so the fallback: asking for
  // the disabled "x64", for no id or for "ALT" (ids are case-sensitive) ends there.
  const std::vector<Profile> profiles = {profile("x86", true), profile("x64", false),
                                         profile("dup", false, "a.exe"), profile("dup", true, "b.exe"),
                                         profile("alt", true)};
  struct Case {
    const char* id;
    const char* chosen;  // exe of the chosen profile
  } cases[] = {
      {"alt", "element/elementclient.exe"}, {"dup", "b.exe"}, {"x64", "element/elementclient.exe"},
      {"", "element/elementclient.exe"},    {"ALT", "element/elementclient.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Profile* p = choose_profile(profiles, c.id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->exe, c.chosen);
  }
  // "alt" has the same exe as the fallback "x86", so the table above can't tell a match from the
  // fallback; only the id can.
  EXPECT_EQ(choose_profile(profiles, "alt")->id, "alt");
  // A matching id does not make up for a disabled profile: with nothing enabled to fall back on,
  // the result is null, as it is for an empty list.
  EXPECT_EQ(choose_profile({profile("x86", false)}, "x86"), nullptr);
  EXPECT_EQ(choose_profile({}, "x86"), nullptr);
}

TEST(FindExecutable, TheProfilePathThenItsFileNameUnderElementThenInTheGameFolder) {
  test::Layout layout;
  const fs::path game = layout.path("game");
  // both.exe lies under element and at the top, top.exe only at the top. That is how
  // "bin/both.exe" shows element being tried before the game folder, and "element/top.exe" shows
  // the game folder being tried last.
  for (const char* f : {"element/elementclient.exe", "element/both.exe", "both.exe", "top.exe"}) {
    test::write_file(game / f, "client");
  }
  const fs::path elsewhere = layout.path("elsewhere/own.exe");
  test::write_file(elsewhere, "client");
  // A folder with the right name must not pass for an executable: "element/folder.exe" is reported
  // missing although the path exists.
  fs::create_directories(game / "element" / "folder.exe");

  // When all candidates fail, the error names the first one, the profile's own path under the game
  // folder, not the last one tried. A backslash separates folders too, so "x\\top.exe" yields the
  // file name top.exe. A path without a usable file name is refused as a bad path, quoted as it
  // was given.
  struct Case {
    std::string exe;
    std::string result;  // a path under the layout, or the error
  } cases[] = {
      {"element/elementclient.exe", (game / "element/elementclient.exe").string()},
      {"bin/both.exe", (game / "element/both.exe").string()},
      {"element/top.exe", (game / "top.exe").string()},
      {"x\\top.exe", (game / "top.exe").string()},
      {elsewhere.string(), elsewhere.string()},
      {"element/missing.exe", "err.exeMissing|" + (game / "element/missing.exe").string()},
      {"element/folder.exe", "err.exeMissing|" + (game / "element/folder.exe").string()},
      {"", "err.badExePath|"},
      {"element/..", "err.badExePath|element/.."},
      {"/", "err.badExePath|/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto r = find_executable(game, profile("x86", true, c.exe));
    EXPECT_EQ(r ? r->path.string() : r.error().message, c.result);
  }
}

// Another user's link or file on a candidate's way refuses the launch naming it; no later
// candidate is tried in its place.
TEST(FindExecutable, AnotherUsersLinkOrFileOnTheWayRefusesNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test::Layout layout;
  const fs::path game = layout.path("game");
  // A usable top.exe waits in the game folder, the last place searched. "bin/top.exe" must still
  // fail, because the foreign element link comes before it in the search.
  test::write_file(game / "top.exe", "client");
  test::write_file(layout.path("theirs/element/game.exe"), "theirs");
  fs::create_directory_symlink(layout.path("theirs/element"), game / "element");
  // lchown changes the owner of the link itself; chown would follow it and change the folder
  // behind it, leaving the link with the test's user.
  ASSERT_EQ(::lchown((game / "element").c_str(), 65534, 65534), 0);
  test::write_file(game / "bin/other.exe", "theirs");
  // Only the file changes hands, not its bin folder, so here the error has to name the file,
  // whereas in the other two cases it names the link. The owner's number is the last part of the
  // message.
  ASSERT_EQ(::chown((game / "bin/other.exe").c_str(), 65534, 65534), 0);
  struct Case {
    std::string exe, error;
  } cases[] = {
      {"element/game.exe", "err.exeForeign|" + (game / "element").string() + "|65534"},
      {"bin/top.exe", "err.exeForeign|" + (game / "element").string() + "|65534"},
      {"bin/other.exe", "err.exeForeign|" + (game / "bin/other.exe").string() + "|65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto r = find_executable(game, profile("x86", true, c.exe));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Leading, trailing and repeated separators produce no empty pieces. In the mixed case the literal
// is broken before "d" and "e" because both are hex digits and would otherwise be read as part of
// the escape. The byte \xff is not valid UTF-8 and stays in its piece unchanged.
TEST(SplitArgs, RunsOfUnicodeWhiteSpaceSeparate) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"startbypatcher", {"startbypatcher"}},
      {"  a  b\tc\xe3\x80\x80" "d\xc2\xa0" "e  ", {"a", "b", "c", "d", "e"}},
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_args(c.text), c.pieces) << c.text;
}

TEST(ExpandLoginArgs, PutsInTheValuesInOnePass) {
  struct Case {
    const char* piece;
    const char* login;
    const char* token;
    const char* nick;
    // No value means that the whole argument is dropped. That happens when the piece uses a token
    // or nick that is empty: "role:{nick}" without a nick gives nothing, not a bare "role:". A
    // piece that doesn't mention the empty value is kept, as "plain" is.
    std::optional<std::string> arg;
  } cases[] = {
      {"user:{user}", "bob", "T", "Nick", "user:bob"},
      {"{login}/{user}", "bob", "T", "Nick", "bob/bob"},
      {"pwd:{password}", "bob", "T0k", "Nick", "pwd:T0k"},
      {"{pwd}{pwd}", "bob", "T", "Nick", "TT"},
      {"role:{nick}", "bob", "T", "Two Words", "role:Two Words"},
      {"{role}", "bob", "T", "Nick", "Nick"},
      {"plain", "bob", "T", "", "plain"},
      {"{other} {USER} {user", "bob", "T", "Nick", "{other} {USER} {user"},
      {"role:{nick}", "bob", "T", "", std::nullopt},
      {"{role}", "bob", "T", "", std::nullopt},
      {"pwd:{password}", "bob", "", "Nick", std::nullopt},
      {"{pwd}", "bob", "", "Nick", std::nullopt},
      // A value that holds a placeholder stays as it is.
      {"user:{user} role:{nick}", "{nick}", "T", "N", "user:{nick} role:N"},
      {"role:{nick}", "bob", "T", "{password}{user}", "role:{password}{user}"},
      {"{us{user}er}", "", "T", "N", "{user}"},
  };
  // In "{us{user}er}" the inner placeholder becomes the empty login, and the text around it closes
  // up to "{user}". It stays that way, since output is not scanned again; an empty login, unlike
  // an empty token or nick, does not drop the argument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(expand_login_args(c.piece, c.login, c.token, c.nick), c.arg);
  }
}

TEST(ClientArguments, ProfileArgumentsThenLoginArgumentsThenExtraArguments) {
  // loginArgs keeps its default until later in this test, so the first expectations also pin the
  // default login arguments and their order: user, pwd, role.
  GameConfig game;
  game.extraArgs = "  --fast \t --y ";
  const Profile p = profile("x86", true, "element/elementclient.exe", " startbypatcher  -x ");
  // The nick contains a space, yet "role:Ali Baba" must stay one argument. Splitting therefore has
  // to come before the values are put in.
  const LoginValues alice{"alice", "0123456789abcdefghij", "Ali Baba"};
  const LoginValues no_nick{"bob", "0123456789abcdefghij", ""};
  using V = std::vector<std::string>;
  EXPECT_EQ(client_arguments(p, game, &alice),
            (V{"startbypatcher", "-x", "user:alice", "pwd:0123456789abcdefghij", "role:Ali Baba",
               "--fast", "--y"}));
  EXPECT_EQ(client_arguments(p, game, &no_nick),
            (V{"startbypatcher", "-x", "user:bob", "pwd:0123456789abcdefghij", "--fast", "--y"}));
  EXPECT_EQ(client_arguments(p, game, nullptr), (V{"startbypatcher", "-x", "--fast", "--y"}));
  // Login arguments made of nothing but white space give no pieces, so even a launch with login
  // values passes only the profile's arguments.
  game.loginArgs = " \xe2\x80\x83 ";
  game.extraArgs = "";
  EXPECT_EQ(client_arguments(p, game, &alice), (V{"startbypatcher", "-x"}));
}

TEST(ReadLaunchRequest, AnObjectOrAnArrayOfOneOrTwoValues) {
  struct Case {
    json value;
    // The pair holds the profile and the accounts. Accounts left out mean an empty list, unknown
    // keys are ignored, and a repeated account keeps its place and its count, so ["a", "b", "a"]
    // comes back as three entries.
    std::optional<std::pair<std::string, std::vector<std::string>>> request;
  } cases[] = {
      {{{"profile", "x86"}}, {{"x86", {}}}},
      {{{"profile", "x64"}, {"accounts", {"a", "b", "a"}}, {"unknown", 1}}, {{"x64", {"a", "b", "a"}}}},
      {json::array({"x86"}), {{"x86", {}}}},
      {json::array({"x86", {"a"}}), {{"x86", {"a"}}}},
      {json::array(), std::nullopt},
      {json::array({"x86", {"a"}, 3}), std::nullopt},
      {json::object(), std::nullopt},
      {{{"accounts", {"a"}}}, std::nullopt},
      {{{"profile", nullptr}}, std::nullopt},
      {{{"profile", 5}}, std::nullopt},
      {{{"profile", "x86"}, {"accounts", "a"}}, std::nullopt},
      {{{"profile", "x86"}, {"accounts", {1}}}, std::nullopt},
      {"x86", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = read_launch_request(c.value);
    // The error text is printed when a case is refused unexpectedly; the assertion also guards the
    // reads of c.request below.
    ASSERT_EQ(r.has_value(), c.request.has_value()) << (r ? "" : r.error().message);
    if (r) {
      EXPECT_EQ(r->profile, c.request->first);
      EXPECT_EQ(r->accounts, c.request->second);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  EXPECT_EQ(read_launch_request(json::object()).error().message, "missing \"profile\"");
}

TEST(ApplyAccountNotes, LaunchTimesAndOnlyTheRefusedTokenItself) {
  std::vector<accounts::Account> accounts(3);
  accounts[0].id = "a";
  accounts[0].device = "dpapi:A";
  accounts[1].id = "b";
  accounts[1].device = "dpapi:B";
  accounts[2].id = "c";
  accounts[2].device = "dpapi:new";  // signed in again while the launch ran
  AccountNotes notes;
  // "a" is noted twice and ends at the later entry, 20. "gone" matches no account and is passed
  // over, as happens when an account was removed while the launch ran.
  notes.launch_times = {{"a", 10}, {"gone", 5}, {"a", 20}};
  // A refusal counts only against the exact stored token it was noted with. "b" still holds
  // "dpapi:B" and loses it; "c" now holds "dpapi:new", so the refusal of "dpapi:old" must not sign
  // it out.
  notes.refused_tokens = {{"b", "dpapi:B"}, {"c", "dpapi:old"}, {"gone", "dpapi:X"}};
  apply_account_notes(accounts, notes);
  EXPECT_EQ(accounts[0].last_used, 20u);
  EXPECT_EQ(accounts[0].device, "dpapi:A");
  EXPECT_EQ(accounts[1].device, "");
  EXPECT_EQ(accounts[1].last_used, 0u);
  EXPECT_EQ(accounts[2].device, "dpapi:new");
}

}  // namespace
}  // namespace velmor::game
