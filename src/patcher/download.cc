/*
 * Brings one planned file at a time into the game folder. download_plan_entry either patches byte
 * ranges of the present file through repair_chunks or has download_verified fetch the whole, and
 * falls back from the first to the second unless cancelled. A whole fetch goes by download_to_file
 * into a partial file beside the target, through gunzip_file when packed, past the size and hash
 * checks, and last into place by replace_file. DownloadShared carries the client, rate limiter,
 * cancel state and progress counters through these steps.
 */
#include "patcher/download.h"

#include <zlib.h>

#include <charconv>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error_keys.h"
#include "core/error_stream.h"
#include "core/posix.h"
#include "core/url.h"
#include "core/fileio.h"
#include "core/util.h"
#include "patcher/manifest.h"

namespace velmor::patcher {
namespace {

namespace fs = std::filesystem;

using posix::Fd;

// Why a transfer callback ended a transfer early, when it is not a failure of its own. The
// callback's error text is then not looked at.
enum class Stop { none, restart, enough };

// A callback ends a transfer by returning a failure, so the reason is left in `stop`, where the
// caller can tell a wanted end from a real error.
Result<> stop_transfer(Stop& stop, Stop why) {
  stop = why;
  return fail("transfer stopped");
}

// "bytes START-END/TOTAL" → START.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || p == value.data() || p == value.data() + value.size() || *p != '-')
    return std::nullopt;
  return start;
}

bool accepts_byte_ranges(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x20 && u <= 0x7E) || u == '\t')) return false;
  }
  return value.find("bytes") != std::string_view::npos;
}

// Tidying: what stays is written to the error stream, and the step that needs the name says more.
void remove_quietly(const fs::path& p) {
  if (auto removed = fileio::remove_entry(p); !removed) say("download: " + p.string() + " stays: " + error_chain(removed.error()));
}

std::string human(std::uint64_t n) { return util::format_bytes_human(n); }

}  // namespace

// Nothing means the free space could not be told, and callers then take no bound from it; 0 means
// the reserve is already reached.
std::optional<std::uint64_t> DownloadShared::room(const fs::path& folder) const {
  auto free = free_space ? free_space(folder) : fileio::free_space(folder);
  if (!free) return std::nullopt;
  return *free > kSpaceReserve ? *free - kSpaceReserve : 0;
}

fs::path download_file_path(const fs::path& target) {
  // "data.pak" becomes "data.pak.qvdl" and "README" becomes "README.file.qvdl". The name depends
  // on the target alone, which is how a later call finds the partial file again.
  std::string ext = target.extension().string();
  std::string name = target.filename().string();
  if (!ext.empty() && ext != name) return fs::path(target).concat(".qvdl");
  fs::path out = target;
  out.concat(".file.qvdl");
  return out;
}

fs::path inflated_file_path(const fs::path& download_file) {
  fs::path out = download_file;
  out.replace_extension(".qvraw");
  return out;
}

namespace {

// How much of `dest` a download resumes from: only a regular file resumes, and only when it is
// shorter than the `expected` body; a link or anything else in its place goes, and the body starts
// over.
std::uint64_t resume_offset(const fs::path& dest, std::uint64_t expected) {
  // A fresh download finds nothing there: one look, nothing to remove.
  // A refused look goes on: the open of the file meets the refusal and names it.
  if (auto there = fileio::exists_no_follow(dest); there && !*there) return 0;
  const auto size = fileio::regular_file_size(dest);
  // With 1000 bytes expected, a file of 400 resumes at 400, while one of 1000 or more is removed.
  // With `expected` 0 the length is unknown, and a regular file of whatever size resumes.
  if (!size || (expected != 0 && *size >= expected)) {
    remove_quietly(dest);
    return 0;
  }
  return *size;
}

// One request of download_to_file: the answer's head opens the file (resumed or anew), its body
// is written to it under the size bound.
struct DownloadAttempt {
  const DownloadShared& shared;
  const fs::path& dest;
  const ContentTap* tap;
  // Must stay declared before `bound`, whose initializer reads it.
  std::uint64_t limit;  // 0: no bound but the free space
  RateLimiter::Transfer& metered;
  std::uint64_t offset;  // the partial file's length asked for by "Range"; 0: the whole body
  bool restarted;        // an earlier attempt was already restarted from byte 0

  Fd file{};
  Stop stop = Stop::none;
  bool head_seen = false;
  std::uint64_t length = 0;  // bytes now in the file
  // The most the file may hold.
  std::optional<std::uint64_t> bound = limit != 0 ? std::optional(limit) : std::nullopt;

  // A resumed answer must continue at the offset; a 416, or a 206 elsewhere, restarts (once).
  Result<> on_head(const http::Response& response) {
    head_seen = true;
    const long status = response.status;
    // A restart is decided before the file is opened and before progress is counted, so nothing
    // has to be undone for the next attempt.
    if (offset > 0 && !restarted) {
      bool misplaced = false;
      if (status == 206) {
        auto start = content_range_start(response.header("content-range").value_or(""));
        misplaced = !start || *start != offset;
      }
      if (status == 416 || misplaced) return stop_transfer(stop, Stop::restart);
    }
    if (status < 200 || status > 299) return fail(keyed(err::server_status, std::to_string(status)));
    // A server may ignore the range and answer 200 with the whole body; the file is then truncated
    // and the count starts at 0.
    const bool resumed = offset > 0 && status == 206;
    length = resumed ? offset : 0;
    auto opened =
        fileio::open_regular_no_follow(dest, resumed ? fileio::Existing::append : fileio::Existing::truncate);
    if (!opened) return fail(keyed(err::write, posix::shown_path(dest.native())), std::move(opened.error()));
    file = std::move(*opened);
    if (resumed) shared.job.bytes_done() += offset;
    // A body of unknown length may fill the free space of its folder, less the reserve.
    if (!bound)
      if (auto room = shared.room(dest.parent_path())) bound = length + *room;
    // The tap must see the file from byte 0. After a resume at 400 it is first fed those 400 bytes
    // from disk, and on_body goes on from there, so a hash built by the tap covers the whole file.
    if (tap != nullptr) {
      tap->reset();
      if (resumed) {
        auto fed = fileio::read_range(file.get(), 0, offset, tap->on_data, dest.native());
        if (!fed) return fail(std::move(fed.error()));
        if (*fed != offset) return fail("the partial file ended early");
      }
    }
    return {};
  }

  Result<> on_body(std::string_view chunk) {
    if (shared.cancelled()) return fail(err::cancelled);
    // Checked before the write, so a chunk that would cross the bound is refused whole: at 900 of
    // 1000 bytes a chunk of 100 passes and one of 101 fails.
    if (bound && length + chunk.size() > *bound) {
      if (limit != 0) return fail("the body is longer than the expected " + std::to_string(limit) + " bytes");
      return fail("the body of unknown length would leave less than the reserve of free space");
    }
    if (auto r = posix::write_all(file.get(), chunk, dest.native()); !r) return r;
    length += chunk.size();
    shared.job.bytes_done() += chunk.size();
    if (tap != nullptr) {
      if (auto r = tap->on_data(chunk); !r) return r;
    }
    metered.throttle(chunk.size());
    return {};
  }
};

}  // namespace

Result<> download_to_file(const DownloadShared& shared, const std::string& url, const fs::path& dest,
                          std::uint64_t expected, const ContentTap* tap, std::uint64_t limit) {
  // Without a limit of its own the body may be as long as expected; when both are 0, on_head takes
  // the bound from the free space.
  if (limit == 0) limit = expected;
  RateLimiter::Transfer metered(shared.limiter, shared.cancel);
  bool restarted = false;
  for (;;) {
    // The offset is looked up anew each round: once a restart has removed the partial file it is
    // 0, and the request goes out without a Range header.
    DownloadAttempt attempt{shared, dest, tap, limit, metered, resume_offset(dest, expected), restarted};
    http::Request request;
    request.url = url;
    if (attempt.offset > 0)
      request.headers.emplace_back("Range", "bytes=" + std::to_string(attempt.offset) + "-");

    auto response = shared.client->perform(
        request, [&](const http::Response& head) { return attempt.on_head(head); },
        [&](std::string_view chunk) { return attempt.on_body(chunk); });
    if (!response) {
      Error error = std::move(response.error());
      if (attempt.stop == Stop::restart) {
        // The partial file does not fit what the server has now: start over, once.
        attempt.file.reset();
        remove_quietly(dest);
        restarted = true;
        continue;
      }
      // A failure before the head arrived is reported as no_server with its cause beneath; a
      // cancel keeps its own key, so callers can still recognise it.
      if (!attempt.head_seen && !is(error, err::cancelled)) return fail(err::no_server, std::move(error));
      return fail(std::move(error));
    }
    if (!attempt.file) return fail(err::no_server, Error("the server sent no response"));
    return attempt.file.close(dest.native());
  }
}

Result<> gunzip_file(const fs::path& source, const fs::path& dest, std::uint64_t limit,
                     const std::function<Result<>(std::string_view)>& on_data) {
  auto opened_in = fileio::open_read_no_follow(source);
  if (!opened_in) return fail(std::move(opened_in.error()));
  Fd in = std::move(*opened_in);
  auto opened = fileio::open_regular_no_follow(dest, fileio::Existing::truncate);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd out = std::move(*opened);

  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("cannot set up gzip inflation");
  // Declared only after a successful init, so each return below frees the zlib state exactly once.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};

  std::vector<char> input(64 * 1024);
  std::vector<unsigned char> output(256 * 1024);
  std::uint64_t produced = 0;
  bool finished = false;
  while (!finished) {
    auto n = fileio::read_some(in.get(), input, source.native());
    if (!n) return fail(std::move(n.error()));
    // The loop ends only at the end of the gzip stream, so running out of input first means the
    // file was cut short.
    if (*n == 0) return fail("the gzip data ends early");
    z.next_in = reinterpret_cast<unsigned char*>(input.data());
    z.avail_in = static_cast<uInt>(*n);
    // One 64 KiB read can inflate to far more than the 256 KiB output buffer, so inflate is called
    // repeatedly, each time with an emptied buffer.
    while (z.avail_in > 0 && !finished) {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished = true;  // data after the first member is not read
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(std::string("invalid gzip data: ") + (z.msg != nullptr ? z.msg : "error"));
      }
      std::size_t have = output.size() - z.avail_out;
      // Z_BUF_ERROR without output means inflate cannot go on with what it has; that is no
      // corruption, and the outer loop reads more.
      if (have == 0 && rc == Z_BUF_ERROR) break;
      produced += have;
      if (limit != 0 && produced > limit)
        return fail("the inflated data is longer than the expected " + std::to_string(limit) + " bytes");
      std::string_view piece(reinterpret_cast<const char*>(output.data()), have);
      if (auto r = posix::write_all(out.get(), piece, dest.native()); !r) return r;
      if (on_data) {
        if (auto r = on_data(piece); !r) return r;
      }
    }
  }
  return out.close(dest.native());
}

Result<> replace_file(const fs::path& payload, const fs::path& target, const Sleeper& sleep) {
  // Five tries in all, with waits of 150, 300, 450 and 600 ms between them, so a lasting refusal
  // costs 1.5 seconds before the error is returned.
  for (int attempt = 0;; ++attempt) {
    auto renamed = fileio::rename_file(payload, target);
    if (renamed) return {};
    if (attempt == 4) {
      // The page reads the reason in the key; the error stream also sees the call and both paths.
      Error error = std::move(renamed.error());
      error.message = keyed(err::replace, posix::shown_path(target.native()), error.message);
      return fail(std::move(error));
    }
    remove_quietly(target);
    auto wait = std::chrono::milliseconds(150 * (attempt + 1));
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

Result<HashResult> download_verified(const DownloadShared& shared, const FileEntry& entry,
                                     const fs::path& target, const std::string& url) {
  const fs::path partial = download_file_path(target);
  const bool gzip = is_gzip(entry.enc);
  // The length expected on the wire: the packed size if the entry gives one, else the file's own
  // size, which is only an estimate for gzip. A 1,000,000 byte file without a packed size
  // therefore gets a limit of 1,000,000 + 3906 + 65,536 = 1,069,442 bytes.
  const std::uint64_t expected = gzip && entry.enc_size != 0 ? entry.enc_size : entry.size;
  // Without its own size a gzip payload may be a little longer than the file it holds.
  const std::uint64_t limit =
      gzip && entry.enc_size == 0 && entry.size != 0 ? entry.size + entry.size / 256 + 65536 : expected;

  // The hash is over the unpacked bytes in both cases: the tap feeds the hasher during a plain
  // download, and gunzip_file's callback feeds it for a gzip payload.
  StreamHasher hasher(entry.chunk);
  ContentTap tap{[&hasher](std::string_view d) -> Result<> {
                   hasher.update(d);
                   return {};
                 },
                 [&hasher] { hasher.reset(); }};
  if (auto r = download_to_file(shared, url, partial, expected, gzip ? nullptr : &tap, limit); !r)
    return fail(std::move(r.error()));

  fs::path payload = partial;
  if (gzip) {
    payload = inflated_file_path(partial);
    // Without a size the inflated payload may fill the free space of its folder, less the reserve.
    std::uint64_t inflate_limit = entry.size;
    if (inflate_limit == 0)
      if (auto room = shared.room(payload.parent_path())) {
        // gunzip_file takes a limit of 0 as no limit, so a room of 0 has to fail here instead of
        // being passed on.
        if (*room == 0) return fail("no free space beyond the reserve for the inflated payload");
        inflate_limit = *room;
      }
    hasher.reset();
    auto r = gunzip_file(partial, payload, inflate_limit, [&hasher](std::string_view d) -> Result<> {
      hasher.update(d);
      return {};
    });
    if (!r) return fail(std::move(r.error()));
    remove_quietly(partial);
  }
  HashResult result = hasher.finish();

  // An entry size of 0 means none is known, and the check is skipped. A payload that fails is
  // removed, because a plain one is the partial file itself and the next call could resume from
  // it.
  if (entry.size != 0 && result.bytes != entry.size) {
    remove_quietly(payload);
    return fail(keyed(err::size_mismatch, human(result.bytes), human(entry.size)));
  }
  if (!entry.sha256.empty() && entry.sha256 != result.sha256) {
    remove_quietly(payload);
    return fail(err::checksum);
  }
  // The target is first touched here, after the checks, so a failed transfer or check in this
  // method leaves the present file as it was.
  if (auto r = replace_file(payload, target); !r) return fail(std::move(r.error()));
  return result;
}

Result<HashResult> repair_chunks(const DownloadShared& shared, const FileEntry& entry,
                                 const fs::path& target, const std::string& url,
                                 const std::vector<ByteRange>& ranges) {
  // A HEAD request finds out whether ranges are served before the target is opened for writing.
  // Failures of this probe come out as no_ranges, apart from a cancel.
  http::Request probe;
  probe.method = http::Request::Method::head;
  probe.url = url;
  auto head = shared.client->perform(probe, nullptr, nullptr);
  if (!head) {
    if (is(head.error(), err::cancelled)) return fail(err::cancelled);
    return fail(err::no_ranges, std::move(head.error()));
  }
  if (head->status < 200 || head->status > 299 ||
      !accepts_byte_ranges(head->header("accept-ranges").value_or("")) ||
      !head->header("content-length"))
    return fail(err::no_ranges);

  auto opened = fileio::open_existing_rw(target);
  if (!opened) return fail(keyed(err::open, posix::shown_path(target.native())), std::move(opened.error()));
  Fd file = std::move(*opened);

  RateLimiter::Transfer metered(shared.limiter, shared.cancel);
  for (const ByteRange& range : ranges) {
    if (shared.cancelled()) return fail(err::cancelled);
    // Range ends are inclusive, so 4096 to 8191 is 4096 bytes. A reversed range must be refused
    // before the unsigned subtraction below, which would wrap.
    if (range.end < range.start) return fail(err::no_ranges);
    http::Request get;
    get.url = url;
    get.headers.emplace_back("Range", "bytes=" + std::to_string(range.start) + "-" + std::to_string(range.end));
    const std::uint64_t wanted = range.end - range.start + 1;
    std::uint64_t written = 0;
    Stop stop = Stop::none;
    auto on_head = [](const http::Response& r) -> Result<> {
      // A 200 would carry the body from byte 0, and on_body would write it at range.start, so only
      // a 206 is accepted.
      if (r.status != 206) return fail(err::no_ranges);
      return {};
    };
    auto on_body = [&](std::string_view chunk) -> Result<> {
      if (shared.cancelled()) return fail(err::cancelled);
      if (written == wanted) return stop_transfer(stop, Stop::enough);  // the surplus is dropped
      // With 4096 bytes wanted and 4000 written, a chunk of 200 gives only its first 96, written
      // at range.start + 4000. The transfer then stops, and nothing past the range is overwritten.
      std::string_view take = chunk.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), wanted - written)));
      if (auto r = posix::pwrite_all(file.get(), take, range.start + written, target.native()); !r) return r;
      written += take.size();
      shared.job.bytes_done() += take.size();
      metered.throttle(take.size());
      if (take.size() < chunk.size()) return stop_transfer(stop, Stop::enough);
      return {};
    };
    auto got = shared.client->perform(get, on_head, on_body);
    // Stopping after enough bytes makes perform report a failure although the range is complete,
    // hence the look at `stop`.
    if (!got && stop != Stop::enough) return fail(std::move(got.error()));
    if (written != wanted) return fail(err::short_range);
  }
  if (auto r = file.close(target.native()); !r) return fail(std::move(r.error()));

  // The whole file is read again, since the repair saw only its own ranges and the parts left
  // alone may differ too. On a mismatch the caller falls back to a full download.
  auto hashed = hash_file(target, entry.chunk);
  if (!hashed) return fail(std::move(hashed.error()));
  if (hashed->sha256 != entry.sha256) return fail(err::partial_mismatch);
  return std::move(*hashed);
}

Result<> download_plan_entry(const DownloadShared& shared, const PlanEntry& entry,
                             const fs::path& game_dir, SharedCache& cache) {
  if (shared.cancelled()) return fail(err::cancelled);
  const FileEntry& file = entry.file;
  shared.job.set_file(file.path);

  const auto target = safe_join(game_dir, file.path);
  // The steps sit in a lambda so that whatever fails in them gets the file's path added in one
  // place below.
  auto attempt = [&]() -> Result<HashResult> {
    if (!target) return fail(err::bad_manifest_path);
    if (auto made = fileio::create_folders(target->parent_path()); !made)
      return fail(keyed(err::write, posix::shown_path(target->parent_path().native())), std::move(made.error()));
    const std::string address = url::join_url(file.resolved_base, file.url.empty() ? file.path : file.url);
    if (entry.ranges.empty()) {
      shared.job.set_detail(human(entry.transfer));
      return download_verified(shared, file, *target, address);
    }
    shared.job.set_detail(keyed(detail::partial, human(entry.transfer)));
    auto repaired = repair_chunks(shared, file, *target, address, entry.ranges);
    // Any failed repair but a cancelled one leads to a full download, which replaces a
    // half-patched target as a whole. A cancel returns without starting another transfer.
    if (repaired || shared.cancelled()) return repaired;
    shared.job.set_detail(detail::no_ranges);
    return download_verified(shared, file, *target, address);
  };

  auto hashed = attempt();
  if (!hashed) return fail(keyed(err::file, file.path), std::move(hashed.error()));

  // The stamp is taken once the new content is in place, so the cached size and mtime go with the
  // hash. If it cannot be read, the file is not cached but still counts as done.
  if (auto stamp = file_stamp(*target)) {
    CacheEntry ce{stamp->size, stamp->mtime, hashed->sha256, std::move(hashed->chunks), file.chunk};
    Lock lock(cache.mutex);
    cache.cache.insert(file.path, std::move(ce));
  }
  shared.job.files_done() += 1;
  return {};
}

}  // namespace velmor::patcher
