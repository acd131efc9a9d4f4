// The headless shell's request lines, read by its own loop from a file descriptor: every line that
// is not blank gets exactly one answer line (until a command ends the loop), and every line the shell
// writes is valid JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "app/request.h"
#include "shell/headless/headless_shell.h"
#include "fuzz.h"

namespace {

// A file descriptor holding `bytes`, read from its start.
int memory_file(const char* name, std::string_view bytes) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  velmor::fuzz::expect(fd >= 0, "memfd_create failed");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    velmor::fuzz::expect(n > 0, "writing the input failed");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

VELMOR_FUZZ_TARGET {
  using namespace velmor;
  const std::string_view input = fuzz::text_of(data, size);
  std::size_t requests = 0;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!blank(line)) ++requests;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  // Odd-sized inputs come after a blank line long enough that the shell's first 64 KiB read ends
  // inside them: a line is then carried over to the next read.
  std::string padded;
  if (size % 2 == 1 && size < 65536) padded.assign(65535 - size / 2, ' ').push_back('\n');
  padded += input;
  const int in = memory_file("requests", padded);
  const int out = memory_file("answers", "");
  bool ended_early = false;
  {
    shell::HeadlessShell shell(in, out);
    std::vector<std::shared_ptr<app::Responder>> later;
    // A few commands of the fake application: unknown, answered later, never answered, ending the
    // loop; every other command answers its arguments.
    int code = shell.run([&](app::Request& r) {
      if (r.command == "nope") return false;
      if (r.command == "later") {
        later.push_back(r.responder);
        shell.post([&later] {
          for (auto& p : later) p->resolve("1");
          later.clear();
        });
      } else if (r.command == "drop") {
        // The request goes away unanswered.
      } else if (r.command == "close") {
        ended_early = true;
        shell.close();
        r.responder->resolve("null");
      } else if (r.command == "exit") {
        ended_early = true;
        shell.exit(3);
        r.responder->resolve("null");
      } else {
        r.responder->resolve(r.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
      return true;
    });
    fuzz::expect(code == 0 || code == 3, "an unexpected exit code");
  }

  const std::string written = read_all(out);
  ::close(in);
  ::close(out);
  std::size_t answers = 0;
  for (std::size_t start = 0; start < written.size();) {
    std::size_t nl = written.find('\n', start);
    fuzz::expect(nl != std::string::npos, "an output line without its line end");
    std::string_view line = std::string_view(written).substr(start, nl - start);
    auto node = json::parse(line);
    fuzz::expect(node.has_value(), "an output line that is not JSON", line);
    if (node->find("ok") != nullptr || node->find("err") != nullptr) ++answers;
    start = nl + 1;
  }
  if (ended_early)
    fuzz::expect(answers <= requests, "more answers than requests");
  else
    fuzz::expect(answers == requests, "not one answer per request line",
                 std::to_string(answers) + " answers, " + std::to_string(requests) + " requests");
  return 0;
}
