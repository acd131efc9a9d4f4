// The token socket's request line: any bytes give a login or nothing; a login is valid UTF-8 with no
// white space around it and no line feed, and asking again for it gives the same login.
#include "core/text.h"
#include "game/token/protocol.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto login = game::token_request_login(fuzz::text_of(data, size));
  if (!login) return 0;
  fuzz::expect(text::valid_utf8(*login), "the login is not valid UTF-8", *login);
  fuzz::expect(login->find('\n') == std::string::npos, "the login holds a line feed", *login);
  fuzz::expect(text::trim_unicode_space(*login) == *login, "the login is not trimmed", *login);
  fuzz::expect(game::token_request_login("TOKEN " + *login + "\r\n") == login, "the login does not read back",
               *login);
  return 0;
}
