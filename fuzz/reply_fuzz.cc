// Account-service replies: any body is a reply or an error; a reply's error key is one of the known
// ones; a reply written by its codecs reads back as the same reply.
#include "accounts/protocol.h"
#include "core/error_keys.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto reply = accounts::parse_reply(fuzz::text_of(data, size));
  if (!reply) return 0;
  const std::string key = accounts::status_error(*reply);
  fuzz::expect(key.starts_with("err.auth."), "a status error outside the account keys", key);

  const std::string written = fuzz::record_text(*reply);
  auto again = accounts::parse_reply(written);
  fuzz::expect(again.has_value(), "a written reply does not read", written);
  fuzz::expect(fuzz::record_text(*again) == written, "a written reply reads differently", written);
  return 0;
}
