// The launcher's self-update: the launcher record of the last check's manifest is downloaded into
// "cache/update/launcher-new.exe" (resumed from an earlier try, through the speed limit, with
// progress), verified by its SHA-256, a what's-new record is left for the next start, the new
// executable is copied beside the running one and verified there again, and the apply script is
// started; it puts that copy in place once the launcher has ended.
//
// A failed or cancelled download leaves the partial file for the next try; a wrong digest deletes
// it and answers "err.launcherChecksum". A copy beside the executable that cannot be made answers
// "err.write|<exe>" with the system's cause and leaves nothing there.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json_fwd.h"
#include "patcher/manifest.h"
#include "patcher/progress.h"
#include "platform/restart_script.h"
#include "platform/system.h"

namespace velmor {
class Runtime;
}

namespace velmor::patcher {

// What the next start shows once: the installed launcher's version and notes.
struct WhatsNew {
  std::string version, notes;
  static constexpr auto fields() {
    return std::tuple{velmor::json::field("version", &WhatsNew::version), velmor::json::field("notes", &WhatsNew::notes)};
  }
};

// The text of "whatsnew.json": {"notes":...,"version":...}, compact, no line end.
std::string whats_new_file_text(const WhatsNew& record);
// The record waiting in "whatsnew.json", consumed by this read whatever it holds: a well-formed
// record (both members, none twice) of this launcher's version, else nothing.
std::optional<WhatsNew> take_whats_new(const std::filesystem::path& file);

inline constexpr std::string_view kNewLauncherName = "launcher-new.exe";
// data root / "cache" / "update"
std::filesystem::path launcher_update_dir(const std::filesystem::path& data_root);

// The launcher record of the stored manifest; "err.noLauncherUpdate" without a manifest or record.
Result<LauncherUpdate> stored_launcher_record(const std::shared_ptr<const Manifest>& manifest);

// Whether the record's digest names the file's: not empty, same length, equal with A-Z folded.
bool launcher_digest_matches(std::string_view expected, std::string_view actual_hex);

struct SelfUpdateSetup {
  std::shared_ptr<http::Client> client;
  std::shared_ptr<const std::atomic<bool>> cancel;  // the shared cancel flag
  Emitter emit;
  std::uint64_t speed_limit_kib = 0;
  // The job's data root as it is reached (AppPaths::data_root(), the held folder): the download
  // goes below it.
  std::filesystem::path data_dir;
  std::filesystem::path whatsnew_file;  // where the what's-new record goes
  // The executable to replace; asked for after the download is verified.
  std::function<Result<std::filesystem::path>()> running_exe = platform::self_exe;
  unsigned attempts = platform::kCopyAttempts;
  // Runs once the download is verified, before anything is copied beside the executable (the
  // test builds hold there).
  std::function<void()> verified;
};

// Everything after the guard and the record: download, verification, "whatsnew.json" (only for
// notes that are not blank; a failure there is ignored), the verified copy beside the executable,
// the start of the apply script and the removal of the download; answers the script's wait
// handle. The caller then ends the application with exit code 0. Blocks the calling
// thread; hashing runs on the runtime's blocking pool.
Result<platform::ScriptWait> install_launcher_update(Runtime& runtime, const LauncherUpdate& record,
                                                     const SelfUpdateSetup& setup);

}  // namespace velmor::patcher
