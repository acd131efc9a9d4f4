// The manifest and overlay readers and the normalisation of their file entries. A document that reads
// reads again as the same record from the codec's own writing of it; a document that the reader
// straight from the text takes, the tree reader takes too, as the same record.
#include "core/json_direct.h"
#include "patcher/manifest.h"
#include "fuzz.h"

namespace {

template <class Doc, class Read>
void check(std::string_view text, Read read) {
  using namespace velmor;
  // The reader straight from the text takes only what the tree reader takes, as the same record.
  Doc direct;
  if (json::read_direct(text, direct)) {
    Result<Doc> tree = json::parse_as<Doc>(text);
    fuzz::expect(tree.has_value(), "the direct reader takes a document the tree reader refuses");
    fuzz::expect(fuzz::record_text(*tree) == fuzz::record_text(direct),
                 "the direct reader reads another record", fuzz::record_text(direct));
  }
  Result<Doc> doc = read(text);
  if (!doc) return;
  const std::string written = fuzz::record_text(*doc);
  Result<Doc> again = read(written);
  fuzz::expect(again.has_value(), "a written document does not read", written);
  fuzz::expect(fuzz::record_text(*again) == written, "a written document reads differently", written);

  std::vector<patcher::FileEntry> files = doc->files;
  patcher::normalize_manifest(files, "https://update.example/client/", false);
  for (const patcher::FileEntry& e : files) {
    fuzz::expect(!e.path.empty() && e.path.find('\\') == std::string::npos,
                 "a normalised path is empty or holds a backslash", e.path);
    (void)patcher::is_iconset_file(e.path);
    (void)patcher::is_gzip(e.enc);
  }
}

}  // namespace

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view text = fuzz::text_of(data, size);
  check<patcher::Manifest>(text, [](std::string_view t) { return patcher::read_manifest(t); });
  check<patcher::Overlay>(text, [](std::string_view t) { return patcher::read_overlay(t); });
  return 0;
}
