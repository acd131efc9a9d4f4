// The bridge's messages: form, key and the reply texts the script decodes.
#include <gtest/gtest.h>

#include "shell/gtk/bridge.h"

namespace velmor::shell {
namespace {

// The messages below spell this key out inside raw strings. Change both together, or the refusal
// cases would still pass, but because of the wrong key and not the defect each one is meant to
// show.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(Bridge, ReadsTheOperationsItKnows) {
  auto invoke = parse_bridge_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke","cmd":"probe_game_dir","args":{"path":"/g","n":[1,2]}})",
      kKey);
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->operation, "invoke");
  EXPECT_EQ(invoke->command, "probe_game_dir");
  EXPECT_EQ(invoke->args, nlohmann::json::parse(R"({"path":"/g","n":[1,2]})"));

  auto bare = parse_bridge_message(R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke","cmd":"bootstrap"})", kKey);
  ASSERT_TRUE(bare);
  // Absent args read as an empty object, not null, so a command without parameters gets the same
  // type as one with them.
  EXPECT_EQ(bare->args, nlohmann::json::object());

  auto unlisten = parse_bridge_message(
      R"({"key":"0123456789abcdef0123456789abcdef","op":"event:unlisten","event":"update:progress","id":7})", kKey);
  ASSERT_TRUE(unlisten);
  EXPECT_EQ(unlisten->event, "update:progress");
  EXPECT_EQ(unlisten->id, 7u);

  // Operations the shell does not grant are read as they are; the shell refuses them by name.
  auto other = parse_bridge_message(R"({"key":"0123456789abcdef0123456789abcdef","op":"window:set-title"})", kKey);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->operation, "window:set-title");
}

// Most entries spoil one thing in an otherwise acceptable message: the key's last letter in the
// wrong case, a key cut to its first half, a key of the wrong type, a field that the operation
// requires left out, or an id that is negative or a string.
TEST(Bridge, RefusesMessagesWithoutTheKeyOrForm) {
  std::string deep = R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke","cmd":"x","args":)";
  // The 200 brackets are balanced, so this is well-formed JSON with a known operation and the
  // right key. Its nesting depth is what gets it refused.
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  const std::string_view bad[] = {
      R"({"op":"invoke","cmd":"bootstrap"})",
      R"({"key":"0123456789abcdef0123456789abcdeF","op":"invoke","cmd":"bootstrap"})",
      R"({"key":"0123456789abcdef","op":"invoke","cmd":"bootstrap"})",
      R"({"key":42,"op":"invoke","cmd":"bootstrap"})",
      R"(["0123456789abcdef0123456789abcdef","invoke"])",
      R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke"})",
      R"({"key":"0123456789abcdef0123456789abcdef","op":"invoke","cmd":5})",
      R"({"key":"0123456789abcdef0123456789abcdef","op":"event:listen"})",
      R"({"key":"0123456789abcdef0123456789abcdef","op":"event:unlisten","event":"e","id":-1})",
      R"({"key":"0123456789abcdef0123456789abcdef","op":"event:unlisten","event":"e","id":"1"})",
      "not json",
      deep,
  };
  // The failure text is cut to 120 characters because the nested message runs to more than 400.
  for (std::string_view text : bad) EXPECT_FALSE(parse_bridge_message(text, kKey)) << text.substr(0, 120);
  // Both keys are empty and therefore equal, yet the message must be refused. Otherwise a bridge
  // without a key would accept anyone who sends an empty one.
  EXPECT_FALSE(parse_bridge_message(R"({"key":"","op":"invoke","cmd":"x"})", ""));
}

TEST(Bridge, RepliesCarryTheAnswerOrTheRejectionText) {
  // The first character tells the outcome, o or e, and the rest is JSON. reply_ok takes text that
  // is already JSON and passes it on unchanged, whereas reply_error takes plain text and has to
  // quote it.
  EXPECT_EQ(reply_ok(R"({"a":1})"), R"(o{"a":1})");
  EXPECT_EQ(reply_ok("null"), "onull");
  EXPECT_EQ(reply_error("err.noSpace|1 GB|2 MB"), R"(e"err.noSpace|1 GB|2 MB")");
  // The input holds a real quote and a real line break; the expected raw string holds their
  // two-character escapes.
  EXPECT_EQ(reply_error("quote \" and \n line"), R"(e"quote \" and \n line")");
}

TEST(Bridge, ScriptCarriesTheKeyAndTheNames) {
  const std::string script = bridge_script(kKey);
  EXPECT_NE(script.find(std::string(kKey)), std::string::npos);
  EXPECT_NE(script.find("__VELMOR_BRIDGE__"), std::string::npos);
  EXPECT_NE(script.find("data-velmor-drag"), std::string::npos);
  // This rules out @ anywhere in the finished script, so its text cannot use that character for
  // anything but placeholders.
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder is filled";
}

}  // namespace
}  // namespace velmor::shell
