/*
 * Prepares and sends the sign-in, code confirmation and sign-out requests, and reads the page's
 * account form. Each request goes through auth_request; sign-in and confirmation then hand the
 * reply to auth_result, which gets the caller's login as well. Form passwords and the secrets
 * placed in request bodies are wiped on the success path and on the reported error paths alike.
 */
#include "accounts/signin.h"

#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <unicode/utf8.h>

#include "core/config.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"

namespace velmor::accounts {
namespace {

// The page's account form as it arrives; `login` is optional here only to tell a missing one.
struct AccountForm {
  std::string id;
  std::optional<std::string> login;
  std::string nick;
  std::optional<std::string> password;
  std::string note;
  std::string profile;
  std::string klass;

  static constexpr auto fields() {
    return std::tuple{json::field("id", &AccountForm::id),
                      json::field("login", &AccountForm::login),
                      json::field("nick", &AccountForm::nick),
                      json::field("password", &AccountForm::password),
                      json::field("note", &AccountForm::note),
                      json::field("profile", &AccountForm::profile),
                      json::field("class", &AccountForm::klass)};
  }
};

}  // namespace

std::string device_name(const char* computer_name, std::string_view host_name) {
  // Gives an empty string for invalid UTF-8 as well as for blank text, so one emptiness test
  // drives each fallback below.
  auto usable = [](std::string_view value) {
    return text::valid_utf8(value) ? std::string(text::trim_unicode_space(value)) : std::string();
  };
  std::string name = computer_name != nullptr ? usable(computer_name) : std::string();
  if (name.empty()) name = usable(host_name);
  if (name.empty()) name = "Linux";
  // The suffix is added before the cut and counts toward the 80: a name of 75 characters leaves
  // room for only five characters of it.
  const std::string full = name + " \xc2\xb7 Linux";

  std::string out;
  int kept = 0;
  // Counts code points, not bytes. U8_NEXT moves `i` past a whole sequence, so copying from
  // `start` to `i` never splits a character.
  for (int32_t i = 0, n = static_cast<int32_t>(full.size()); i < n && kept < 80;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(full.data(), i, n, c);
    // A dropped control character does not use up any of the 80.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(full, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    ++kept;
  }
  return out;
}

// "ab-12 cd" becomes "ab12cd"; letter case is kept. The explicit ranges make the result
// independent of the locale.
std::string normalize_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (out.size() == 24) break;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

Result<AccountInput> read_account_form(const nlohmann::json& value) {
  // The depth is checked before the value is converted to a tree, so a value nested too deeply is
  // refused first.
  if (auto depth = json::check_depth(value); !depth) return fail(std::move(depth.error()));
  // The tree the form is read from holds the password too: it is wiped once read.
  json::Node tree = json::from_value(value);
  auto form = json::read<AccountForm>(tree);
  // Wiped before the result is checked, so a form that fails to read leaves no password in the
  // tree either.
  json::wipe_strings(tree);
  if (!form) return fail(std::move(form.error()));
  // A short password lives inside the string itself, which a move copies: the form's is wiped.
  struct WipeForm {
    std::optional<std::string>& password;
    ~WipeForm() {
      if (password) encoding::wipe(*password);
    }
  } wipe_form{form->password};
  if (!form->login) return fail("missing \"login\"");
  // The password is copied while the other members are moved. The result is built before
  // wipe_form's destructor runs, so the caller's copy survives and the form's is wiped; an absent
  // password stays absent.
  return AccountInput{std::move(form->id),   std::move(*form->login), std::move(form->nick),
                      form->password,        std::move(form->note),   std::move(form->profile),
                      std::move(form->klass)};
}

Result<SignInOutcome> sign_in(const AuthClient& client, std::string_view install_id,
                              std::string_view login, std::string_view password,
                              std::string_view device) {
  Body body{{"deviceName", std::string(device)},
            {"installId", std::string(install_id)},
            {"login", std::string(login)},
            {"password", std::string(password)}};
  auto reply = auth_request(client, "signin", body);
  // Comes before the error check so that a failed request wipes the body's copy too. The caller's
  // own password is not touched.
  encoding::wipe(body["password"]);
  if (!reply) return fail(reply.error());
  return auth_result(std::move(*reply), login);
}

Result<std::optional<SignInOutcome>> verify_code(const AuthClient& client,
                                                 std::string_view ticket, std::string_view code,
                                                 std::string_view login) {
  Body body{{"code", normalize_code(code)}, {"ticket", std::string(ticket)}};
  auto reply = auth_request(client, "verify", body);
  encoding::wipe(body["code"]);
  if (!reply) return fail(reply.error());
  // A confirmation without a token is a success with an empty outcome, distinct from an error, and
  // never reaches auth_result.
  if (!reply->device_token) return std::optional<SignInOutcome>();
  auto outcome = auth_result(std::move(*reply), login);
  if (!outcome) return fail(outcome.error());
  return std::optional<SignInOutcome>(std::move(*outcome));
}

void tell_signed_out(const ServerConfig& server, std::string_view device_token) {
  // Without a client for this server configuration nothing is sent.
  if (auto client = auth_client(server)) {
    (void)auth_request(*client, "signout", {}, device_token);
  }
}

}  // namespace velmor::accounts
