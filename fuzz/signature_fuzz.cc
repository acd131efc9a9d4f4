// The detached signature and the public key texts, and the verification of arbitrary keys and
// signatures (invalid point encodings included).
#include "core/encoding.h"
#include "patcher/manifest.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view text = fuzz::text_of(data, size);
  if (auto sig = patcher::decode_signature(text)) {
    fuzz::expect(sig->size() == 64, "a signature of another size");
    auto again = patcher::decode_signature(encoding::base64_encode(*sig));
    fuzz::expect(again && *again == *sig, "a signature re-encodes differently");
  }
  if (auto key = patcher::decode_public_key(text)) {
    fuzz::expect(key->size() == 32, "a key of another size");
    auto again = patcher::decode_public_key(encoding::base64_encode(*key));
    fuzz::expect(again && *again == *key, "a key re-encodes differently");
  }
  // The raw bytes as key, signature and message.
  if (size >= 96) (void)patcher::ed25519_verify(text.substr(0, 32), text.substr(32, 64), text.substr(96));
  return 0;
}
