// The game's settings file: any bytes decode and parse; a document nobody changed renders to the
// bytes it was read from (UTF-16 aside, which is decoded), so the rendered text parses back to the
// same lines and renders to itself; setting a key and reading it back agree.
#include "game/gamecfg.h"
#include "fuzz.h"

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string bytes(fuzz::text_of(data, size));
  game::IniDoc doc = game::IniDoc::read(bytes);
  const std::string rendered = doc.render();
  if (!bytes.starts_with("\xFF\xFE") && !bytes.starts_with("\xEF\xBB\xBF"))
    fuzz::expect(rendered == bytes, "an unchanged document is not written back as read", rendered);
  const game::IniDoc again = game::IniDoc::parse(rendered);
  fuzz::expect(again.lines() == doc.lines(), "the rendered text parses to other lines", rendered);
  fuzz::expect(again.render() == rendered, "rendering is not stable", rendered);

  // The first value of a section and key written, then read back.
  doc.set("Video", "Gamma", "-9223372036854775808");
  fuzz::expect(doc.get_int("VIDEO", "gamma", 0) == INT64_MIN, "a set value does not read back");
  doc.set("Audio", "SoundVol", "77");
  fuzz::expect(game::IniDoc::parse(doc.render()).get_int("audio", "SOUNDVOL", 0) == 77,
               "a set value does not survive rendering");
  return 0;
}
