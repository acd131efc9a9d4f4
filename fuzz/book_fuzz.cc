// The account book: a book that reads is written and read back as the same book, less the legacy
// secrets, which are never written.
#include "accounts/store.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  auto book = accounts::parse_book(fuzz::text_of(data, size));
  if (!book) return 0;
  const std::string file = accounts::render_book(*book);
  auto again = accounts::parse_book(file);
  fuzz::expect(again.has_value(), "a written book does not read", file);
  for (accounts::Account& a : book->accounts) a.secret.clear();
  fuzz::expect(fuzz::record_text(*again) == fuzz::record_text(*book), "a written book reads differently",
               file);
  (void)json::to_ordered_json(accounts::account_views(again->accounts));
  return 0;
}
