// Replay driver for the fuzz targets when they are built without libFuzzer (the normal
// g++ build): it runs LLVMFuzzerTestOneInput on every corpus file and on a fixed number
// of pseudo-random mutations of each, so the ordinary test run exercises every target.
//
//   <target> [--mutations=N] [--seed=S] [--max-len=N] [--artifact=PATH] PATH...
//
// PATH is a file or a directory (its regular files, in name order). Each input is handed
// over in a buffer of exactly its size. Mutations are derived from the seed, the file's
// position and the mutation's number only, so a run is the same on every machine; each
// mutation stacks one to four edits (bit flips, bytes set to values parsers care about,
// inserted and deleted ranges, copied ranges, pieces of another corpus file, numbers at
// their limits) and is cut to --max-len bytes.
//
// When an input crashes the process (a signal: abort, a failed check, a fault), it is
// written to --artifact (default "./replay-crash-<target>") before the process ends, so
// it can be run alone: `<target> --mutations=0 PATH-OF-ARTIFACT`.
//
// Exit status: 0 when every input ran; a crash ends the process as it would under a fuzzer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

struct Options {
  uint64_t mutations = 200;
  uint64_t seed = 1;
  size_t max_len = 4096;
  std::string artifact;
  std::vector<std::string> paths;
};

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n); n > 0.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

constexpr uint8_t kInterestingBytes[] = {0,   1,   ' ', '"', '\\', '/', '{', '}', '[', ']',
                                         ',', ':', '0', '9', '-',  '+', '.', 'A', 'I', 'E',
                                         '\n', '\r', '\t', 0x7F, 0x80, 0xC3, 0xE1, 0xFF};
constexpr std::string_view kInterestingTexts[] = {
    "0", "-1", "1", "255", "256", "32767", "32768", "65535", "2147483647", "2147483648",
    "-2147483648", "4294967296", "9223372036854775807", "18446744073709551616", "1e308",
    "1e-400", "NaN", "null", "true", "\"\"", "{}", "[]", "\\u0000", "\\ud800", "99", "00"};

void Mutate(Bytes& data, const std::vector<Bytes>& corpus, Random& rnd, size_t max_len) {
  const size_t edits = 1 + rnd.Below(4);
  for (size_t e = 0; e < edits; ++e) {
    const size_t pos = data.empty() ? 0 : rnd.Below(data.size());
    switch (rnd.Below(9)) {
      case 0:  // flip one bit
        if (!data.empty()) data[pos] ^= static_cast<uint8_t>(1u << rnd.Below(8));
        break;
      case 1:  // any byte
        if (!data.empty()) data[pos] = static_cast<uint8_t>(rnd.Next());
        break;
      case 2:  // a byte that parsers look for
        if (!data.empty()) data[pos] = kInterestingBytes[rnd.Below(sizeof kInterestingBytes)];
        break;
      case 3:  // insert a byte
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(std::min(pos, data.size())),
                    kInterestingBytes[rnd.Below(sizeof kInterestingBytes)]);
        break;
      case 4: {  // delete a range
        if (data.empty()) break;
        const size_t n = 1 + rnd.Below(std::min<size_t>(data.size() - pos, 16));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(pos),
                   data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        break;
      }
      case 5: {  // copy a range of the input somewhere else in it
        if (data.empty()) break;
        const size_t n = 1 + rnd.Below(std::min<size_t>(data.size() - pos, 64));
        const Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(pos),
                          data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        const size_t to = rnd.Below(data.size() + 1);
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
        break;
      }
      case 6: {  // keep the head, take the tail of another corpus file
        const Bytes& other = corpus[rnd.Below(corpus.size())];
        const size_t from = other.empty() ? 0 : rnd.Below(other.size());
        data.resize(data.empty() ? 0 : pos);
        data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 7:  // cut short
        data.resize(data.empty() ? 0 : pos);
        break;
      case 8: {  // a number at a limit, or a JSON token
        const std::string_view text =
            kInterestingTexts[rnd.Below(std::size(kInterestingTexts))];
        const size_t at = std::min(pos, data.size());
        const size_t over = std::min<size_t>(rnd.Below(4), data.size() - at);
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + over));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), text.begin(), text.end());
        break;
      }
    }
  }
  if (data.size() > max_len) data.resize(max_len);
}

bool ReadFile(const std::filesystem::path& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ParseNumber(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  o->artifact = "./replay-crash-" + name;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    uint64_t n = 0;
    auto value = [&](std::string_view prefix) -> const char* {
      return arg.substr(0, prefix.size()) == prefix ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("--mutations=")) {
      if (!ParseNumber(v, &o->mutations)) return false;
    } else if (const char* v = value("--seed=")) {
      if (!ParseNumber(v, &o->seed)) return false;
    } else if (const char* v = value("--max-len=")) {
      if (!ParseNumber(v, &n) || n == 0) return false;
      o->max_len = static_cast<size_t>(n);
    } else if (const char* v = value("--artifact=")) {
      o->artifact = v;
    } else if (arg.substr(0, 2) == "--") {
      return false;
    } else {
      o->paths.emplace_back(arg);
    }
  }
  return !o->paths.empty();
}

// The input running now, written out by the crash handler so a crash leaves it behind.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
const char* g_artifact = nullptr;

extern "C" void KeepCrashingInput(int sig) {
  // Only async-signal-safe calls from here on.
  const int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < g_current_size) {
      const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  static const char kNote[] = "replay: the crashing input is in ";
  (void)!::write(2, kNote, sizeof kNote - 1);
  (void)!::write(2, g_artifact, std::strlen(g_artifact));
  (void)!::write(2, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void KeepInputsOnCrash(const std::string& artifact) {
  static std::string path;
  path = artifact;
  g_artifact = path.c_str();
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) {
    ::signal(sig, KeepCrashingInput);
  }
}

void Run(const Bytes& data) {
  // A buffer of exactly the input's size, as libFuzzer hands it over.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
  if (!data.empty()) std::memcpy(copy.get(), data.data(), data.size());
  g_current = copy.get();
  g_current_size = data.size();
  LLVMFuzzerTestOneInput(copy.get(), data.size());
  g_current = nullptr;
  g_current_size = 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--mutations=N] [--seed=S] [--max-len=N] [--artifact=PATH] "
                 "PATH...\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const std::string& p : options.paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> in_dir;
      for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
        if (entry.is_regular_file()) in_dir.push_back(entry.path());
      }
      std::sort(in_dir.begin(), in_dir.end());
      files.insert(files.end(), in_dir.begin(), in_dir.end());
    } else {
      files.emplace_back(p);
    }
  }
  std::vector<Bytes> corpus;
  for (const auto& f : files) {
    Bytes data;
    if (!ReadFile(f, &data)) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 2;
    }
    corpus.push_back(std::move(data));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "no inputs in the paths given\n");
    return 2;
  }

  KeepInputsOnCrash(std::filesystem::absolute(options.artifact).lexically_normal().string());
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  uint64_t runs = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    Run(corpus[i]);
    ++runs;
    for (uint64_t m = 0; m < options.mutations; ++m) {
      Random rnd(options.seed ^ (static_cast<uint64_t>(i) << 32) ^ (m * 0x2545F4914F6CDD1Dull));
      Bytes data = corpus[i];
      Mutate(data, corpus, rnd, options.max_len);
      Run(data);
      ++runs;
    }
  }
  std::printf("%llu inputs from %zu files ran\n", static_cast<unsigned long long>(runs),
              corpus.size());
  return 0;
}
