// Measures the library against GLib's GKeyFile, inih and a plain memory
// pass, on generated texts, and prints every figure as a ratio to the
// others of the same run, then whether each performance target is met.
//
// Each workload runs its contenders in turn, sample after sample
// (interleaved, so that a noisy moment hits them all alike), and takes the
// median of each.  Usage: zel-bench [DIR]   (DIR holds the edit-cycle
// files; a tmpfs keeps the disk out of the figures.)
#include <glib.h>
#include <ini.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "zel.h"

namespace {

constexpr uint32_t ZEL_OPTIONS = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES;
const char *const GROUP = "general";

volatile size_t sink;

// ---- Texts ------------------------------------------------------------

// How the lines of a text are spelt: the start of every key and of the
// path values.  Longer spellings make the same lines longer, so that a
// text of the same number of lines can lie above a size that matters.
struct Shape {
    const char *host;  // "server" gives keys like "server12.tls.port"
    const char *dir;   // "/var/lib/app" gives values like "/var/lib/app/data7"
    const char *eq;    // between key and value
};

// About 33 bytes a line.
constexpr Shape SHORT_LINES{"server", "/var/lib/app", " = "};
// About 37.6 bytes a line: a text of 1,000,000 lines lies above the 32 MiB
// from which the C library always serves a block from fresh mapped memory.
constexpr Shape MEDIUM_LINES{"node.server", "/var/lib/app", " = "};
// About 45 bytes a line, pairs written as the tool writes them: the file
// stays the same when the tool sets a value of the same length.
constexpr Shape LONG_LINES{"cluster.node.server", "/var/lib/application/store", "="};

struct Text {
    std::string data;
    std::vector<std::string> keys;
    size_t lines = 0;
};

// "[general]", then about 20% comments, 10% blank lines and 70% pairs whose
// keys share prefixes ("server12.tls.port"); the same for every run.
// Appends the lines to `out`, handing it to `flush` whenever it exceeds
// `chunk` bytes (and at the end); each pair's key goes to `keys` if given.
template <typename Flush>
void generate(size_t lines, const Shape &shape, std::string &out, std::vector<std::string> *keys,
              size_t chunk, Flush flush) {
    static const char *const sections[] = {"tls", "http", "db", "cache", "log"};
    static const char *const fields[] = {"port", "timeout", "enabled", "path", "level", "size"};
    out += "[general]\n";
    uint64_t state = 42;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    };
    size_t k = 0;
    char line[256];
    for (size_t i = 1; i < lines; i++) {
        const uint32_t r = next() % 10;
        if (r < 2) {
            snprintf(line, sizeof line, "# settings of %s%u apply after a restart\n",
                     shape.host, next() % 1000);
        } else if (r < 3) {
            snprintf(line, sizeof line, "\n");
        } else {
            char key[128];
            snprintf(key, sizeof key, "%s%zu.%s.%s", shape.host, k / 30, sections[(k / 6) % 5],
                     fields[k % 6]);
            k++;
            if (keys != nullptr) keys->push_back(key);
            switch (next() % 3) {
            case 0: snprintf(line, sizeof line, "%s%s%u\n", key, shape.eq, next() % 65536); break;
            case 1:
                snprintf(line, sizeof line, "%s%s%s/data%u\n", key, shape.eq, shape.dir,
                         next() % 100);
                break;
            default: snprintf(line, sizeof line, "%s%strue\n", key, shape.eq); break;
            }
        }
        out += line;
        if (out.size() > chunk) flush(out);
    }
    flush(out);
}

Text make_text(size_t lines, const Shape &shape = SHORT_LINES) {
    Text t;
    t.lines = lines;
    generate(lines, shape, t.data, &t.keys, SIZE_MAX, [](std::string &) {});
    return t;
}

// ---- Timing -----------------------------------------------------------

double now_ns() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Contender {
    std::string name;
    // Runs the work `iterations` times; returns the nanoseconds it took
    // (so that a contender may leave set-up out of the time).
    std::function<double(size_t)> run;
    double units = 1;  // operations in one iteration: the figure is per unit
};

// Medians, in nanoseconds per unit, of samples taken in turn.
std::vector<double> measure(const std::vector<Contender> &cs, int samples,
                            double sample_ns = 4e6) {
    std::vector<size_t> iters(cs.size(), 1);
    for (size_t i = 0; i < cs.size(); i++) {
        double t = cs[i].run(1);  // warm up, and size the samples
        iters[i] = std::max<size_t>(1, static_cast<size_t>(sample_ns / std::max(t, 1.0)));
    }
    std::vector<std::vector<double>> times(cs.size());
    for (int s = 0; s < samples; s++) {
        for (size_t i = 0; i < cs.size(); i++) {
            const double t = cs[i].run(iters[i]);
            times[i].push_back(t / static_cast<double>(iters[i]) / cs[i].units);
        }
    }
    std::vector<double> medians;
    for (auto &v : times) {
        std::sort(v.begin(), v.end());
        medians.push_back(v[v.size() / 2]);
    }
    return medians;
}

template <typename F>
double timed(size_t n, F f) {
    const double start = now_ns();
    for (size_t i = 0; i < n; i++) f();
    return now_ns() - start;
}

// The same, but with `fresh` each run of f starts from fresh memory, as the
// first load of a program does: the heap gives its free pages back to the
// system first (first_load_memory() makes large blocks fresh mappings).
// Only f is timed.
template <typename F>
double timed(size_t n, bool fresh, F f) {
    if (!fresh) return timed(n, f);
    double total = 0;
    for (size_t i = 0; i < n; i++) {
        malloc_trim(0);
        total += timed(1, f);
    }
    return total;
}

// From here on, every block of 128 KiB or more is a mapping of its own,
// returned at free, and the heap's top is given back at free as soon as
// 128 KiB of it are unused: the C library's settings at a program's start,
// kept from growing with what the program frees.
void first_load_memory() {
    if (mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 1 || mallopt(M_TRIM_THRESHOLD, 128 * 1024) != 1) {
        abort();
    }
}

// ---- Contenders ---------------------------------------------------------

double parse_zel(const Text &t, size_t n, bool fresh) {
    return timed(n, fresh, [&] {
        zel_handle *h = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS);
        if (h == nullptr) abort();
        zel_unload(h);
    });
}

// A load followed by `lookups` lookups of `key`, which must be in the text:
// the first scans, the second builds the library's key index.
double load_and_get_zel(const Text &t, const char *key, size_t n, bool fresh, int lookups = 1) {
    return timed(n, fresh, [&] {
        zel_handle *h = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS);
        if (h == nullptr) abort();
        for (int i = 0; i < lookups; i++) {
            if (zel_get(h, key) == nullptr) abort();
        }
        zel_unload(h);
    });
}

double load_and_get_gkeyfile(const Text &t, const char *key, size_t n, bool fresh) {
    return timed(n, fresh, [&] {
        GKeyFile *kf = g_key_file_new();
        if (!g_key_file_load_from_data(kf, t.data.data(), t.data.size(),
                                       G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
            abort();
        }
        gchar *v = g_key_file_get_value(kf, GROUP, key, nullptr);
        if (v == nullptr) abort();
        g_free(v);
        g_key_file_free(kf);
    });
}

double parse_gkeyfile(const Text &t, size_t n, bool fresh) {
    return timed(n, fresh, [&] {
        GKeyFile *kf = g_key_file_new();
        if (!g_key_file_load_from_data(kf, t.data.data(), t.data.size(),
                                       G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
            abort();
        }
        g_key_file_free(kf);
    });
}

int empty_handler(void *, const char *, const char *, const char *) { return 1; }

double parse_inih(const Text &t, size_t n, bool fresh) {
    return timed(n, fresh, [&] {
        if (ini_parse_string(t.data.c_str(), empty_handler, nullptr) != 0) abort();
    });
}

double parse_floor(const Text &t, size_t n, bool fresh) {
    return timed(n, fresh, [&] {
        const size_t len = t.data.size();
        char *p = static_cast<char *>(malloc(len));
        if (p == nullptr) abort();
        memcpy(p, t.data.data(), len);
        size_t lf = 0;
        const char *q = p, *end = p + len;
        while ((q = static_cast<const char *>(memchr(q, '\n', end - q))) != nullptr) {
            lf++;
            q++;
        }
        sink = sink + lf;
        free(p);
    });
}

// What the memory of a load costs alone, with no parsing: the text copied
// into a block of its own and a row of 24 bytes (the size of the library's
// rows) written for each line.  From fresh memory this is what the kernel
// charges for the pages any parser that cuts a copy of the text in place
// and keeps such rows must touch.
double memory_alone(const Text &t, size_t n, bool fresh) {
    return timed(n, fresh, [&] {
        const size_t len = t.data.size();
        const size_t rows = 24 * t.lines;
        char *p = static_cast<char *>(malloc(len + 1));
        char *r = static_cast<char *>(malloc(rows));
        if (p == nullptr || r == nullptr) abort();
        memcpy(p, t.data.data(), len);
        memset(r, 1, rows);
        sink = sink + static_cast<size_t>(p[len / 2] + r[rows / 2]);
        free(r);
        free(p);
    });
}

std::vector<std::string> new_keys(size_t n) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; i++) keys.push_back("client" + std::to_string(i / 8) + ".opt" +
                                                  std::to_string(i % 8));
    return keys;
}

void write_file(const std::string &path, const std::string &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    close(fd);
}

// Writes `lines` lines of `shape` to `path` without holding them all, the
// last one the pair needle, found.
void write_text_file(const std::string &path, size_t lines, const Shape &shape) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    auto flush = [fd](std::string &out) {
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) abort();
        out.clear();
    };
    std::string out;
    generate(lines - 1, shape, out, nullptr, size_t{1} << 20, flush);
    out = std::string("needle") + shape.eq + "found\n";
    flush(out);
    if (close(fd) != 0) abort();
}

// The pairs of the file write_text_file writes.
size_t pairs_in_file(size_t lines, const Shape &shape) {
    size_t pairs = 1;  // the last line's
    std::string out;
    generate(lines - 1, shape, out, nullptr, size_t{1} << 20, [&pairs, &shape](std::string &chunk) {
        for (size_t at = 0; (at = chunk.find(shape.eq, at)) != std::string::npos; at++) pairs++;
        chunk.clear();
    });
    return pairs;
}

std::string read_file(const std::string &path) {
    std::string data;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) abort();
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<size_t>(n));
    close(fd);
    return data;
}

// ---- Whole processes ------------------------------------------------------

// Files the whole-process rows write, removed by give_up too.
std::vector<std::string> written_files;

// Ends the benchmark when a command it runs fails: a large file left on a
// tmpfs would hold its memory until the next boot.
[[noreturn]] void give_up() {
    for (const std::string &path : written_files) unlink(path.c_str());
    exit(2);
}

struct Run {
    double wall_ns;     // from fork to reaping
    double peak_bytes;  // the process's largest resident size
};

// Runs `argv` (looked up on PATH) as a process of its own, its standard
// output to `out`, its standard error to /dev/null, and reaps it.  Kills it
// if it has not ended within `limit_s` seconds.  The benchmark stops when
// it cannot be started, is killed or exits with a status other than 0.
//
// The peak is the kernel's count for the child, which includes what the
// child held between fork and exec: call this while the benchmark itself
// is still small.
Run run_process(const std::vector<std::string> &argv, const std::string &out,
                double limit_s = 60) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);  // so that sigtimedwait sees it
    const double start = now_ns();
    const pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open("/dev/null", O_WRONLY);
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    const double deadline = start + limit_s * 1e9;
    int status = 0;
    struct rusage ru;
    for (;;) {
        const pid_t done = wait4(pid, &status, WNOHANG, &ru);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) abort();
        const double left = deadline - now_ns();
        if (left <= 0) {
            kill(pid, SIGKILL);
            while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {}
            fprintf(stderr, "zel-bench: %s took more than %.0f s\n", argv[0].c_str(), limit_s);
            give_up();
        }
        const struct timespec wait{static_cast<time_t>(left / 1e9),
                                   static_cast<long>(std::fmod(left, 1e9))};
        (void)sigtimedwait(&chld, nullptr, &wait);
    }
    const double wall = now_ns() - start;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "zel-bench: %s failed (status %d)\n", argv[0].c_str(), status);
        give_up();
    }
    return {wall, static_cast<double>(ru.ru_maxrss) * 1024};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- Report -------------------------------------------------------------

struct Target {
    std::string what;
    double value;
    double limit;
    bool at_most;  // value must be <= limit (else >=)
    bool met() const { return at_most ? value <= limit : value >= limit; }
};

std::string us(double ns) {
    char b[32];
    if (ns >= 1e6) snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) snprintf(b, sizeof b, "%.2f us", ns / 1e3);
    else snprintf(b, sizeof b, "%.1f ns", ns);
    return b;
}

std::string mb(double bytes) {
    char b[32];
    snprintf(b, sizeof b, "%.1f", bytes / 1e6);
    return b;
}

// Medians of one parse workload, in nanoseconds.
struct Parse {
    double zel, gkeyfile, inih, floor;

    // The parse's targets against its peers, and against the floor when
    // `of_floor` is not 0.
    void add_targets(std::vector<Target> &targets, const std::string &at, double of_floor) const {
        targets.push_back({"parse >= 10x GKeyFile" + at, gkeyfile / zel, 10, false});
        targets.push_back({"parse >= 5x inih" + at, inih / zel, 5, false});
        if (of_floor != 0) {
            char limit[16];
            snprintf(limit, sizeof limit, "%g", of_floor);
            targets.push_back({"parse >= " + std::string(limit) + " of the floor" + at,
                               floor / zel, of_floor, false});
        }
    }
};

// Parses `t` with each contender in turn and prints the row; with `fresh`,
// every parse starts from fresh memory.
Parse parse_row(const std::string &name, const Text &t, bool fresh) {
    const bool big = t.lines >= 1000000;
    auto m = measure({{"zel", [&](size_t n) { return parse_zel(t, n, fresh); }},
                      {"gkeyfile", [&](size_t n) { return parse_gkeyfile(t, n, fresh); }},
                      {"inih", [&](size_t n) { return parse_inih(t, n, fresh); }},
                      {"floor", [&](size_t n) { return parse_floor(t, n, fresh); }}},
                     big ? 7 : 21, big ? 1 : 4e6);
    printf("| %s | %s | %s | %s | %s | %.1f | %.1f | %.2f |\n", name.c_str(), us(m[0]).c_str(),
           us(m[1]).c_str(), us(m[2]).c_str(), us(m[3]).c_str(), m[1] / m[0], m[2] / m[0],
           m[3] / m[0]);
    return {m[0], m[1], m[2], m[3]};
}

// A load, then the same load with one lookup of the text's last key, and
// GKeyFile's load with that lookup: what a program that reads one setting
// pays, the key index's build included.
void load_and_get_row(const std::string &name, const Text &t, bool fresh) {
    const char *key = t.keys.back().c_str();
    const bool big = t.lines >= 1000000;
    auto m = measure({{"load", [&](size_t n) { return parse_zel(t, n, fresh); }},
                      {"load+get", [&](size_t n) { return load_and_get_zel(t, key, n, fresh); }},
                      {"gkeyfile", [&](size_t n) { return load_and_get_gkeyfile(t, key, n, fresh); }}},
                     big ? 7 : 21, big ? 1 : 4e6);
    printf("| %s | %s | %s | %s | %.2f | %.1f |\n", name.c_str(), us(m[0]).c_str(),
           us(m[1]).c_str(), us(m[2]).c_str(), m[1] / m[0], m[2] / m[1]);
}

const char *const LOAD_AND_GET_HEADER =
    "\n| workload | zel load | zel load + one lookup | GKeyFile load + one lookup "
    "| with lookup / load | GKeyFile/zel |\n|---|---|---|---|---|---|\n";

// `pairs` lines "key = N", every one with the key "key" when `one_key`,
// else each with a key of its own ("key0", "key1", ...).
Text pairs_text(size_t pairs, bool one_key) {
    Text t;
    t.lines = pairs;
    char line[64];
    for (size_t i = 0; i < pairs; i++) {
        if (one_key) {
            snprintf(line, sizeof line, "key = %zu\n", i);
        } else {
            snprintf(line, sizeof line, "key%zu = %zu\n", i, i);
        }
        t.data += line;
    }
    return t;
}

// A key written on every line of a text costs a load no more than as many
// different keys would, within a small factor.
void repeated_key_row(std::vector<Target> &targets) {
    const size_t pairs = 1000000;
    const Text distinct = pairs_text(pairs, false);
    const Text repeated = pairs_text(pairs, true);
    // With two lookups each, so that the index is built.
    auto m = measure({{"distinct", [&](size_t n) { return load_and_get_zel(distinct, "key0", n, false, 2); }},
                      {"repeated", [&](size_t n) { return load_and_get_zel(repeated, "key", n, false, 2); }}},
                     7, 1);
    printf("\n| workload | %zu different keys | one key %zu times | one key / different |\n"
           "|---|---|---|---|\n",
           pairs, pairs);
    printf("| load and two lookups (the index built), %zu pairs | %s | %s | %.2f |\n", pairs, us(m[0]).c_str(), us(m[1]).c_str(),
           m[1] / m[0]);
    targets.push_back({"load of one key 1000000 times within 3x of 1000000 different keys",
                       m[1] / m[0], 3, true});
}

// A command timed as a whole process, round after round.
struct Command {
    const char *name;
    std::vector<std::string> argv;
    std::string out;        // where its standard output goes
    std::string expect;     // what it prints, checked once; empty: not checked
    unsigned pause_s = 0;   // seconds of idle before each run
    std::vector<Run> runs;
};

// Runs the commands in turn, round after round: one round that warms up
// and checks what each prints, then `rounds` rounds timed.  `zel set`
// writes one of two values of the same length in turn, the first one last
// when `rounds` is odd.
void run_rounds(std::vector<Command> &cs, int rounds) {
    for (int r = -1; r < rounds; r++) {
        for (Command &c : cs) {
            if (std::string(c.name).rfind("zel set", 0) == 0) {
                c.argv.back() = r % 2 == 0 ? "found" : "again";
            }
            if (c.pause_s != 0) sleep(c.pause_s);
            const Run run = run_process(c.argv, c.out);
            if (r >= 0) {
                c.runs.push_back(run);
            } else if (!c.expect.empty() && read_file(c.out) != c.expect) {
                fprintf(stderr, "zel-bench: %s printed \"%s\"\n", c.name,
                        read_file(c.out).c_str());
                give_up();
            }
        }
    }
}

// One row per command: its median time, its spread and its peak memory,
// and the median of its ratios to `base` within each round.  Returns those
// ratios, and puts the medians of peak / `size` in `peaks`.
std::vector<double> print_rows(const std::vector<Command> &cs, const Command &base, double size,
                               std::vector<double> &peaks, bool show_peaks) {
    std::vector<double> to_base;
    for (const Command &c : cs) {
        std::vector<double> wall, peak, ratio;
        for (size_t r = 0; r < c.runs.size(); r++) {
            wall.push_back(c.runs[r].wall_ns);
            peak.push_back(c.runs[r].peak_bytes);
            ratio.push_back(c.runs[r].wall_ns / base.runs[r].wall_ns);
        }
        to_base.push_back(median(ratio));
        peaks.push_back(median(peak) / size);
        char peak_cells[64] = "- | -";
        if (show_peaks) {
            snprintf(peak_cells, sizeof peak_cells, "%.1f MB | %.2f", median(peak) / 1e6,
                     peaks.back());
        }
        printf("| %s | %s | %s - %s | %s | %.2f |\n", c.name, us(median(wall)).c_str(),
               us(*std::min_element(wall.begin(), wall.end())).c_str(),
               us(*std::max_element(wall.begin(), wall.end())).c_str(), peak_cells,
               to_base.back());
    }
    return to_base;
}

// The tool's file: 2,000,000 lines, all but the first in the section
// [general], the last one holding the key "needle"; removed with this.
struct ToolFile {
    static constexpr size_t LINES = 2000000;
    const std::string dir;
    const std::string path = tmp_name("big.conf");
    const std::string out = tmp_name("out");  // the commands' output
    double size = 0;
    std::string pairs;  // what `zel count` prints

    explicit ToolFile(const std::string &where) : dir(where) {
        written_files = {path, out};
        write_text_file(path, LINES, LONG_LINES);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) abort();
        size = static_cast<double>(st.st_size);
        pairs = std::to_string(pairs_in_file(LINES, LONG_LINES)) + "\n";
    }
    ~ToolFile() {
        unlink(path.c_str());
        unlink(out.c_str());
    }
    ToolFile(const ToolFile &) = delete;
    ToolFile &operator=(const ToolFile &) = delete;

private:
    std::string tmp_name(const char *what) const {
        return dir + "/zel-bench-" + std::to_string(getpid()) + "-" + what;
    }
};

// `zel get`, `count` and `set` on the tool's file, against `grep -m1` for
// the key and `cat`, each run as a whole process.
void whole_processes(const ToolFile &f, const std::string &zel, std::vector<Target> &targets) {
    // The file's pairs are under its "[general]" header.
    std::vector<Command> cs = {
        {"zel get", {zel, "-s", "general", "get", f.path, "needle"}, f.out, "found\n", 0, {}},
        {"zel count", {zel, "count", f.path}, f.out, f.pairs, 0, {}},
        {"grep -m1", {"grep", "-m1", "^needle", f.path}, f.out, "needle=found\n", 0, {}},
        {"cat >/dev/null", {"cat", f.path}, "/dev/null", "", 0, {}},
        // Last: the others check what they print in the first round.
        {"zel set (one value)", {zel, "-s", "general", "set", f.path, "needle", ""}, f.out, "", 0,
         {}},
    };
    const int rounds = 7;
    run_rounds(cs, rounds);
    printf("| whole process, %zu lines (%.1f MB file), %d runs | median | min - max | peak memory "
           "| peak / file | / grep -m1 |\n|---|---|---|---|---|---|\n",
           ToolFile::LINES, f.size / 1e6, rounds);
    std::vector<double> peaks;
    const std::vector<double> to_grep = print_rows(cs, cs[2], f.size, peaks, true);
    printf("\n");
    targets.push_back({"zel get, whole process, <= 2x grep -m1", to_grep[0], 2, true});
    targets.push_back({"zel count, whole process, <= 2.5x grep -m1", to_grep[1], 2.5, true});
    targets.push_back({"peak memory of zel get <= 1.7x the file's size", peaks[0], 1.7, true});
}

// What the journal costs a commit: one handle committed again and again,
// without and with ZEL_JOURNAL, in each directory given (on a tmpfs a sync
// costs nothing; on a disk the journal's three extra syncs dominate).
void journal_cost(const std::vector<std::string> &dirs) {
    printf("\n| commit of the same handle | plain | ZEL_JOURNAL | journaled/plain |\n"
           "|---|---|---|---|\n");
    for (const std::string &dir : dirs) {
        struct statfs fs;
        if (statfs(dir.c_str(), &fs) != 0) abort();
        const char *where = fs.f_type == TMPFS_MAGIC ? "tmpfs" : "disk";
        for (size_t lines : {size_t{100}, size_t{10000}}) {
            const Text t = make_text(lines);
            const std::string base = dir + "/zel-bench-" + std::to_string(getpid());
            const std::string plain_path = base + "-plain.conf", journal_path = base + "-journal.conf";
            write_file(plain_path, t.data);
            write_file(journal_path, t.data);
            zel_handle *plain = zel_load(plain_path.c_str(), ZEL_OPTIONS | ZEL_LOCK);
            zel_handle *journaled = zel_load(journal_path.c_str(), ZEL_OPTIONS | ZEL_LOCK | ZEL_JOURNAL);
            if (plain == nullptr || journaled == nullptr) abort();
            for (zel_handle *h : {plain, journaled}) {
                if (zel_set(h, t.keys[t.keys.size() / 2].c_str(), "changed") != 0) abort();
            }
            auto commits = [](zel_handle *h) {
                return [h](size_t n) {
                    return timed(n, [h] {
                        if (zel_commit(h) != 0) abort();
                    });
                };
            };
            auto m = measure({{"plain", commits(plain)}, {"journaled", commits(journaled)}},
                             lines >= 10000 ? 11 : 21, 2e6);
            printf("| commit of %zu lines, %s | %s | %s | %.2f |\n", lines, where, us(m[0]).c_str(),
                   us(m[1]).c_str(), m[1] / m[0]);
            zel_unload(plain);
            zel_unload(journaled);
            unlink(plain_path.c_str());
            unlink(journal_path.c_str());
        }
    }
}

// `zel get` and `grep` again, each after a few seconds of idle: on a
// virtual machine that hands free memory back to its host, a process that
// needs much fresh memory then waits for the host to supply it again.
// Last, since the idle lets the host take back memory the rows after would
// use; the peaks are not shown, since this process is large by now and a
// child counts what it held between fork and exec.
void after_idle(const ToolFile &f, const std::string &zel) {
    const unsigned pause = 3;
    std::vector<Command> cs = {
        {"zel get", {zel, "-s", "general", "get", f.path, "needle"}, f.out, "found\n", pause, {}},
        {"grep -m1", {"grep", "-m1", "^needle", f.path}, f.out, "needle=found\n", pause, {}},
    };
    const int rounds = 3;
    run_rounds(cs, rounds);
    printf("\n| whole process after %u s idle, %d runs | median | min - max | peak memory "
           "| peak / file | / grep -m1 |\n|---|---|---|---|---|---|\n",
           pause, rounds);
    std::vector<double> peaks;
    print_rows(cs, cs[1], f.size, peaks, false);
}


// ---- Costs that no input raises -----------------------------------------
//
// Each row pairs a workload with its twin (the same work without headers,
// with distinct ASCII keys, ...): every round runs both, in alternating
// order, and the row gives both medians, the median of the rounds' ratios
// and their spread (lowest and highest ratio).

struct Paired {
    double a = 0, b = 0;  // medians, nanoseconds per unit
    double ratio = 0;     // median of a / b within each round
    double low = 0, high = 0;
};

// `a` and `b` run one sample each and return its nanoseconds (set-up may be
// left out); `units` divides both for the row.
Paired paired(const std::function<double()> &a, const std::function<double()> &b, int rounds,
              double units = 1) {
    std::vector<double> ta, tb, r;
    a();  // warm up
    b();
    for (int i = 0; i < rounds; i++) {
        double x, y;
        if (i % 2 == 0) {
            x = a();
            y = b();
        } else {
            y = b();
            x = a();
        }
        ta.push_back(x / units);
        tb.push_back(y / units);
        r.push_back(x / y);
    }
    Paired p;
    p.a = median(ta);
    p.b = median(tb);
    p.ratio = median(r);
    p.low = *std::min_element(r.begin(), r.end());
    p.high = *std::max_element(r.begin(), r.end());
    return p;
}

void cost_row(const std::string &what, const Paired &p, std::vector<Target> &targets,
              const std::string &target, double limit, bool at_most = true) {
    printf("| %s | %s | %s | %.2f | %.2f - %.2f |\n", what.c_str(), us(p.a).c_str(),
           us(p.b).c_str(), p.ratio, p.low, p.high);
    targets.push_back({target, p.ratio, limit, at_most});
}

const char *const COST_HEADER =
    "| workload (per unit) | zel | twin | zel / twin, median of rounds | spread of the ratio |\n"
    "|---|---|---|---|---|\n";

zel_handle *load_text(const std::string &text, uint32_t options) {
    zel_handle *h = zel_load_buf(text.data(), text.size(), options);
    if (h == nullptr) abort();
    return h;
}

// Looks `key` up twice, so that the handle's index is built (the first
// lookup of a document scans).
void build_index(zel_handle *h, const char *section, const char *key) {
    for (int i = 0; i < 2; i++) sink = sink + (zel_get_in(h, section, key) != nullptr);
}

// Every key of `keys` looked up in each section of `sections` (or with
// zel_get when there is none); aborts when one is missing.
double look_up_all(zel_handle *h, const std::vector<std::string> &sections,
                   const std::vector<std::string> &keys) {
    return timed(1, [&] {
        if (sections.empty()) {
            for (const auto &k : keys) {
                const char *v = zel_get(h, k.c_str());
                if (v == nullptr) abort();
                sink = sink + static_cast<size_t>(v[0]);
            }
            return;
        }
        for (const auto &s : sections) {
            for (const auto &k : keys) {
                const char *v = zel_get_in(h, s.c_str(), k.c_str());
                if (v == nullptr) abort();
                sink = sink + static_cast<size_t>(v[0]);
            }
        }
    });
}

// Lookups within sections, whatever the number of sections and of copies.
void section_lookups(std::vector<Target> &targets) {
    // 100 sections that all hold the same 99 keys, against as many
    // different keys in a text without headers.
    std::string sectioned, flat;
    std::vector<std::string> names, keys, flat_keys;
    for (int k = 0; k < 99; k++) keys.push_back("key" + std::to_string(k));
    for (int s = 0; s < 100; s++) {
        names.push_back("section" + std::to_string(s));
        sectioned += "[" + names.back() + "]\n";
        flat += "# section" + std::to_string(s) + "\n";
        for (const auto &k : keys) {
            sectioned += k + " = " + std::to_string(s) + "\n";
            flat_keys.push_back(k + "." + std::to_string(s));
            flat += flat_keys.back() + " = " + std::to_string(s) + "\n";
        }
    }
    zel_handle *hs = load_text(sectioned, ZEL_OPTIONS | ZEL_SECTIONS);
    zel_handle *hf = load_text(flat, ZEL_OPTIONS);
    build_index(hs, "section0", "key0");
    for (int i = 0; i < 2; i++) sink = sink + (zel_get(hf, "key0.0") != nullptr);
    const Paired in = paired([&] { return look_up_all(hs, names, keys); },
                             [&] { return look_up_all(hf, {}, flat_keys); }, 41,
                             static_cast<double>(flat_keys.size()));
    cost_row("zel_get_in of each of 99 keys in each of 100 sections, against zel_get of 9900 keys",
             in, targets, "zel_get_in, 100 sections of the same 99 keys, within 3x of zel_get", 3);
    zel_unload(hs);
    zel_unload(hf);

    // 100,000 sections that all hold one key: its lookup in the last
    // against the first.
    std::string many;
    for (int s = 0; s < 100000; s++) many += "[s" + std::to_string(s) + "]\nkey = " + std::to_string(s) + "\n";
    zel_handle *hm = load_text(many, ZEL_OPTIONS | ZEL_SECTIONS);
    build_index(hm, "s0", "key");
    auto lookups = [hm](const char *section) {
        return timed(1, [&] {
            for (int i = 0; i < 1000; i++) {
                const char *v = zel_get_in(hm, section, "key");
                if (v == nullptr) abort();
                sink = sink + static_cast<size_t>(v[0]);
            }
        });
    };
    const Paired last = paired([&] { return lookups("s99999"); }, [&] { return lookups("s0"); },
                               41, 1000);
    cost_row("zel_get_in of a key in the last of 100000 sections that hold it, against the first",
             last, targets, "zel_get_in, last of 100000 sections within 3x of the first", 3);
    zel_unload(hm);
}

// `copies` lines "key = i", then `tail`.
std::string copies_text(size_t copies, const std::string &head, const std::string &tail) {
    std::string t = head;
    for (size_t i = 0; i < copies; i++) t += "key = " + std::to_string(i) + "\n";
    return t + tail;
}

// Unsets every copy of "key", one call each, in a fresh load of `text`;
// only the unsets are timed.
double unset_run(const std::string &text, const char *section, size_t copies) {
    zel_handle *h = load_text(text, ZEL_OPTIONS | ZEL_SECTIONS);
    const double t = timed(1, [&] {
        for (size_t i = 0; i < copies; i++) {
            if ((section ? zel_unset_in(h, section, "key") : zel_unset(h, "key")) != 0) abort();
        }
    });
    if (zel_get_in(h, section ? section : "", "key") != nullptr) abort();
    zel_unload(h);
    return t;
}

// Adds `keys` to a fresh load of `text`, in the section "" or each to a
// new section; only the adds are timed.
double add_run(const std::string &text, const std::vector<std::string> &keys, bool new_sections) {
    zel_handle *h = load_text(text, ZEL_OPTIONS | ZEL_SECTIONS);
    const double t = timed(1, [&] {
        for (const auto &k : keys) {
            const int rc = new_sections ? zel_set_in(h, k.c_str(), "key", "v")
                                        : zel_set(h, k.c_str(), "v");
            if (rc != 0) abort();
        }
    });
    zel_unload(h);
    return t;
}

// Runs of unsets and of adds, with and without headers.
void edit_runs(std::vector<Target> &targets) {
    const size_t copies = 100000;
    const std::string flat = copies_text(copies, "", "# end\nother = 1\n");
    const std::string header_after = copies_text(copies, "", "[end]\nother = 1\n");
    const std::string in_section = copies_text(copies, "[s]\n", "other = 1\n");
    const Paired u = paired([&] { return unset_run(header_after, nullptr, copies); },
                            [&] { return unset_run(flat, nullptr, copies); }, 9,
                            static_cast<double>(copies));
    cost_row("zel_unset of 100000 copies of a key, a header after them, against none", u,
             targets, "zel_unset run of 100000 copies with a header within 3x of without", 3);
    const Paired ui = paired([&] { return unset_run(in_section, "s", copies); },
                             [&] { return unset_run(flat, nullptr, copies); }, 9,
                             static_cast<double>(copies));
    cost_row("zel_unset_in of 100000 copies of a key in a section, against zel_unset without headers",
             ui, targets, "zel_unset_in run of 100000 copies within 3x of zel_unset without headers",
             3);

    const size_t n = 100000;
    std::string headers, comments;
    for (size_t i = 0; i < n; i++) {
        headers += "[h" + std::to_string(i) + "]\n";
        comments += "# h" + std::to_string(i) + "\n";
    }
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; i++) keys.push_back("new" + std::to_string(i));
    const Paired a = paired([&] { return add_run(headers, keys, false); },
                            [&] { return add_run(comments, keys, false); }, 9,
                            static_cast<double>(n));
    cost_row("zel_set of 100000 new keys into the section \"\" of 100000 headers, against 100000 comments",
             a, targets, "adds to the section \"\" of 100000 headers within 3x of without", 3);
    const Paired s = paired([&] { return add_run("", keys, true); },
                            [&] { return add_run("", keys, false); }, 9, static_cast<double>(n));
    cost_row("zel_set_in of a key into each of 100000 new sections, against zel_set of 100000 new keys",
             s, targets, "zel_set_in into 100000 new sections within 3x of 100000 zel_set", 3);
}

// The former key hash, unkeyed: keys of 16 bytes hashed as two words.
uint64_t unkeyed_hash_state(const std::string &k) {
    constexpr uint64_t MUL1 = 0x9E3779B97F4A7C15ull;
    uint64_t w0, w1;
    memcpy(&w0, k.data(), 8);
    memcpy(&w1, k.data() + 8, 8);
    const uint64_t h = (17 * MUL1 ^ w0) * MUL1;
    return h ^ w1;  // what the last step multiplies: equal here, equal hashes
}

bool key_byte(unsigned char c) {
    return c > 0x20 && c != 0x7F && c != '=' && c != '#' && c != '[' && c != ']' && c != ';';
}

// `n` keys of 16 bytes that all hashed alike under the former unkeyed hash
// (whatever the table's size, every one in one group), made by choosing the
// first word and solving for the second; and `n` other keys of the same
// bytes chosen at random.
void colliding_keys(size_t n, std::vector<std::string> &colliding, std::vector<std::string> &random) {
    constexpr uint64_t MUL1 = 0x9E3779B97F4A7C15ull;
    uint64_t state = 7;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state;
    };
    auto word = [&] {
        std::string w;
        while (w.size() < 8) {
            const unsigned char c = static_cast<unsigned char>(next() >> 56);
            if (key_byte(c)) w += static_cast<char>(c);
        }
        return w;
    };
    const uint64_t target = unkeyed_hash_state("k" + word().substr(1) + word());
    while (colliding.size() < n) {
        const std::string w0 = "k" + word().substr(1);
        uint64_t x;
        memcpy(&x, w0.data(), 8);
        const uint64_t w1 = ((17 * MUL1 ^ x) * MUL1) ^ target;
        std::string k = w0;
        k.append(reinterpret_cast<const char *>(&w1), 8);
        if (!std::all_of(k.begin(), k.end(), [](char c) { return key_byte(static_cast<unsigned char>(c)); })) {
            continue;
        }
        if (unkeyed_hash_state(k) != target) abort();
        colliding.push_back(k);
        random.push_back("k" + word().substr(1) + word());
    }
}

// A text of one pair a key, and a load of it followed by a lookup of every
// key (the first scans for its key, the second builds the index).
std::string keys_text(const std::vector<std::string> &keys) {
    std::string t;
    for (const auto &k : keys) t += k + "=1\n";
    return t;
}

double load_and_look_up(const std::string &text, const std::vector<std::string> &keys,
                        uint32_t options, size_t lookups) {
    return timed(1, [&] {
        zel_handle *h = load_text(text, options);
        for (size_t i = 0; i < lookups; i++) {
            if (zel_get(h, keys[i * 7919 % keys.size()].c_str()) == nullptr) abort();
        }
        zel_unload(h);
    });
}

// Keys made to collide, case variants of one key and keys above 0x7F,
// against as many different ASCII keys.
void hostile_keys(std::vector<Target> &targets) {
    std::vector<std::string> colliding, random;
    colliding_keys(80000, colliding, random);
    const std::string ct = keys_text(colliding), rt = keys_text(random);
    const Paired c = paired(
        [&] { return load_and_look_up(ct, colliding, ZEL_CASE_SENSITIVE, colliding.size()); },
        [&] { return load_and_look_up(rt, random, ZEL_CASE_SENSITIVE, random.size()); }, 11,
        static_cast<double>(colliding.size()));
    cost_row("load and lookups of 80000 keys that collided under an unkeyed hash, against random keys",
             c, targets, "80000 keys made to collide within 3x of as many random keys", 3);

    // 2^16 spellings of one key of 16 letters, against 2^16 different keys.
    std::vector<std::string> variants, distinct;
    for (uint32_t m = 0; m < (1u << 16); m++) {
        std::string k = "abcdefghijklmnop";
        for (int i = 0; i < 16; i++) {
            if (m >> i & 1) k[i] = static_cast<char>(k[i] - 32);
        }
        variants.push_back(k);
        char d[32];
        snprintf(d, sizeof d, "abcdefghij%06u", m);
        distinct.push_back(d);
    }
    const std::string vt = keys_text(variants), dt = keys_text(distinct);
    const Paired v = paired([&] { return load_and_look_up(vt, variants, 0, variants.size()); },
                            [&] { return load_and_look_up(dt, distinct, 0, distinct.size()); }, 11,
                            static_cast<double>(variants.size()));
    cost_row("load and lookups of 65536 case variants of one key, ignoring case, against different keys",
             v, targets, "65536 case variants of a key within 3x of as many different keys", 3);

    // Keys holding bytes above 0x7F, ignoring case, against ASCII keys.
    std::vector<std::string> wide, ascii;
    for (int i = 0; i < 100000; i++) {
        wide.push_back("cl\xc3\xa9." + std::to_string(i));
        ascii.push_back("cle." + std::to_string(i) + "x");
    }
    zel_handle *hw = load_text(keys_text(wide), ZEL_OPTIONS);
    zel_handle *ha = load_text(keys_text(ascii), ZEL_OPTIONS);
    for (zel_handle *h : {hw, ha}) sink = sink + (zel_get(h, "x") != nullptr) + (zel_get(h, "y") != nullptr);
    const Paired w = paired([&] { return look_up_all(hw, {}, wide); },
                            [&] { return look_up_all(ha, {}, ascii); }, 21,
                            static_cast<double>(wide.size()));
    cost_row("lookups among 100000 keys above 0x7F, ignoring case, against ASCII keys", w, targets,
             "100000 lookups of keys above 0x7F within 3x of ASCII keys", 3);
    zel_unload(hw);
    zel_unload(ha);
}

// Whole processes of the tool that edit a file, each run on a fresh copy of
// its file (the copy is not timed), paired with a twin command on a twin
// file.
struct EditProcess {
    std::vector<std::string> argv;
    std::string path;
    std::string text;
};

Paired paired_processes(EditProcess &a, EditProcess &b, const std::string &out, int rounds) {
    auto run = [&out](EditProcess &p) {
        write_file(p.path, p.text);
        return run_process(p.argv, out, 300).wall_ns;
    };
    return paired([&] { return run(a); }, [&] { return run(b); }, rounds);
}

// The tool's edits of many copies and many new keys, with and without a
// header, as whole processes.
void tool_edits(const std::string &dir, const std::string &zel, std::vector<Target> &targets) {
    const std::string base = dir + "/zel-bench-" + std::to_string(getpid());
    const std::string pa = base + "-a.conf", pb = base + "-b.conf", out = base + "-edit.out";
    written_files.insert(written_files.end(), {pa, pb, out});
    {
        const size_t copies = 50000;
        EditProcess a{{zel, "unset", "--all", pa, "key"}, pa,
                      copies_text(copies, "", "[end]\nother = 1\n")};
        EditProcess b{{zel, "unset", "--all", pb, "key"}, pb,
                      copies_text(copies, "", "# end\nother = 1\n")};
        const Paired p = paired_processes(a, b, out, 7);
        cost_row("zel unset --all of 50000 copies, a header after them, against none (whole process)",
                 p, targets, "zel unset --all of 50000 copies with a header within 3x of without", 3);
    }
    {
        // 1000 new keys set in one command on a 300,000-line file whose
        // pairs are in the section [general] but for one before it, against
        // the same file without its header.
        const Text t = make_text(300000);
        EditProcess a{{zel, "set", pa}, pa, "top = 1\n" + t.data};
        EditProcess b{{zel, "set", pb}, pb, "top = 1\n" + t.data.substr(t.data.find('\n') + 1)};
        for (int i = 0; i < 1000; i++) {
            for (EditProcess *p : {&a, &b}) {
                p->argv.push_back("added" + std::to_string(i));
                p->argv.push_back("v");
            }
        }
        const Paired p = paired_processes(a, b, out, 7);
        cost_row("zel set of 1000 new keys, 300000 lines under a header, against no header (whole process)",
                 p, targets, "zel set of 1000 new keys with a header within 3x of without", 3);
    }
    {
        // A section of 3 pairs listed from a file of 100,000 sections,
        // against the lookup of one of its keys in the same file: both load
        // the whole file, which a process cannot avoid, so what the listing
        // adds is its walk.  (The same section alone in a file is the load
        // of 2 MB less: a floor of the file, not of the listing.)
        std::string many;
        for (int i = 0; i < 100000; i++) {
            many += "[s" + std::to_string(i) + "]\nkey = " + std::to_string(i) + "\n";
            if (i == 50000) many += "[target]\na = 1\nb = 2\nc = 3\n";
        }
        EditProcess a{{zel, "list", "-s", "target", pa}, pa, many};
        EditProcess b{{zel, "get", "-s", "target", pb, "c"}, pb, many};
        const Paired p = paired_processes(a, b, out, 15);
        cost_row("zel list -s of a 3-pair section in a file of 100000 sections, against zel get -s of "
                 "one of its keys (whole process)",
                 p, targets, "zel list -s, 100000 sections within 3x of one lookup there", 3);
        // A section the file lacks: the tool names the sections that hold
        // the key instead, and the one meant, so it goes through every
        // section once, as a listing of the file goes through every pair
        // (exit 1, so both sides run under sh to give 0).
        EditProcess m{{"sh", "-c", "\"$0\" get -s none \"$1\" c; test $? -eq 1", zel, pa}, pa, many};
        EditProcess l{{"sh", "-c", "\"$0\" list \"$1\"", zel, pb}, pb, many};
        const Paired q = paired_processes(m, l, out, 15);
        cost_row("zel get -s of a section missing from a file of 100000 sections, against zel list "
                 "of the file (whole process)",
                 q, targets, "zel get -s of a missing section, 100000 sections within 3x of a listing", 3);
    }
    for (const std::string &p : {pa, pb, out}) unlink(p.c_str());
}

// On a file of 20 lines, `zel get` against `grep -m1` and `git config
// --get`, each a whole process: what starting the tool costs.
void small_file_processes(const std::string &dir, const std::string &zel,
                          std::vector<Target> &targets) {
    const std::string base = dir + "/zel-bench-" + std::to_string(getpid());
    const std::string path = base + "-small.conf", out = base + "-small.out";
    written_files.insert(written_files.end(), {path, out});
    std::string text = "[general]\n";
    for (int i = 0; i < 18; i++) text += "\tkey" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
    text += "\tneedle = found\n";
    write_file(path, text);
    std::vector<Command> cs = {
        {"zel get, 20 lines", {zel, "-s", "general", "get", path, "needle"}, out, "found\n", 0, {}},
        {"grep -m1, 20 lines", {"grep", "-m1", "needle", path}, out, "\tneedle = found\n", 0, {}},
        {"git config --get, 20 lines", {"git", "config", "--file", path, "--get", "general.needle"},
         out, "found\n", 0, {}},
    };
    const int rounds = 41;
    run_rounds(cs, rounds);
    printf("| whole process, a 20-line file, %d runs | median | min - max | peak memory "
           "| peak / file | / grep -m1 |\n|---|---|---|---|---|---|\n",
           rounds);
    std::vector<double> peaks;
    const std::vector<double> to_grep = print_rows(cs, cs[1], static_cast<double>(text.size()),
                                                   peaks, false);
    std::vector<double> to_git;
    for (size_t r = 0; r < cs[0].runs.size(); r++) {
        to_git.push_back(cs[0].runs[r].wall_ns / cs[2].runs[r].wall_ns);
    }
    printf("| zel get / git config --get | | | | | %.2f |\n\n", median(to_git));
    targets.push_back({"zel get on 20 lines, whole process, <= 0.75x grep -m1", to_grep[0], 0.75, true});
    targets.push_back({"zel get on 20 lines, whole process, <= 0.75x git config --get", median(to_git),
                       0.75, true});
    unlink(path.c_str());
    unlink(out.c_str());
}

// One first load of a file in this process, fresh: the library's, inih's,
// or the memory such a load needs alone (the file read into a fresh block
// and 24 bytes written for each line).  Prints its nanoseconds.
int first_load_of_file(const std::string &what, const std::string &path) {
    first_load_memory();
    double t = 0;
    if (what == "zel") {
        t = timed(1, [&] {
            zel_handle *h = zel_load(path.c_str(), ZEL_OPTIONS);
            if (h == nullptr) abort();
            zel_unload(h);
        });
    } else if (what == "inih") {
        t = timed(1, [&] {
            if (ini_parse(path.c_str(), empty_handler, nullptr) != 0) abort();
        });
    } else if (what == "memory") {
        t = timed(1, [&] {
            const int fd = open(path.c_str(), O_RDONLY);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0) abort();
            const size_t len = static_cast<size_t>(st.st_size);
            char *p = static_cast<char *>(malloc(len + 1));
            if (p == nullptr || read(fd, p, len + 1) != static_cast<ssize_t>(len)) abort();
            close(fd);
            size_t lines = 0;
            for (const char *q = p; (q = static_cast<const char *>(memchr(q, '\n', p + len - q))) != nullptr; q++) {
                lines++;
            }
            char *r = static_cast<char *>(malloc(24 * lines));
            if (r == nullptr) abort();
            memset(r, 1, 24 * lines);
            sink = sink + static_cast<size_t>(p[len / 2] + r[lines * 12]);
            free(r);
            free(p);
        });
    } else {
        return 2;
    }
    printf("%.0f\n", t);
    return 0;
}

// The first load of a 1,000,000-line file (in the page cache), each sample
// in a process of its own: the library against inih and the memory alone.
void first_file_loads(const std::string &dir, const std::string &self, std::vector<Target> &targets) {
    const std::string base = dir + "/zel-bench-" + std::to_string(getpid());
    const std::string path = base + "-first.conf", out = base + "-first.out";
    written_files.insert(written_files.end(), {path, out});
    write_text_file(path, 1000000, MEDIUM_LINES);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) abort();
    auto sample = [&](const char *what) {
        return [&, what] {
            run_process({self, "--first-load", what, path}, out);
            return std::stod(read_file(out));
        };
    };
    const Paired inih = paired(sample("inih"), sample("zel"), 11);
    const Paired mem = paired(sample("zel"), sample("memory"), 11);
    printf("| first load of a %.1f MB file of 1000000 lines, a process each | zel | twin | zel / twin "
           "| spread |\n|---|---|---|---|---|\n",
           static_cast<double>(st.st_size) / 1e6);
    printf("| against inih | %s | %s | %.2f | %.2f - %.2f |\n", us(inih.b).c_str(), us(inih.a).c_str(),
           1 / inih.ratio, 1 / inih.high, 1 / inih.low);
    printf("| against its memory alone | %s | %s | %.2f | %.2f - %.2f |\n\n", us(mem.a).c_str(),
           us(mem.b).c_str(), mem.ratio, mem.low, mem.high);
    targets.push_back({"first load of a file, fresh process, >= 4.25x inih", inih.ratio, 4.25, false});
    targets.push_back({"first load of a file, fresh process, within 1.2x of its memory alone", mem.ratio,
                       1.2, true});
    unlink(path.c_str());
    unlink(out.c_str());
}

// Peak memory of a whole-process `zel get` on a file of 38-byte lines.
void peak_of_short_lines(const std::string &dir, const std::string &zel, std::vector<Target> &targets) {
    const std::string base = dir + "/zel-bench-" + std::to_string(getpid());
    const std::string path = base + "-medium.conf", out = base + "-medium.out";
    written_files.insert(written_files.end(), {path, out});
    const size_t lines = 2000000;
    write_text_file(path, lines, MEDIUM_LINES);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) abort();
    std::vector<Command> cs = {
        {"zel get", {zel, "-s", "general", "get", path, "needle"}, out, "found\n", 0, {}},
        {"grep -m1", {"grep", "-m1", "^needle", path}, out, "needle = found\n", 0, {}},
    };
    run_rounds(cs, 5);
    const double size = static_cast<double>(st.st_size);
    printf("| whole process, %zu lines of %.1f bytes (%.1f MB file), 5 runs | median | min - max "
           "| peak memory | peak / file | / grep -m1 |\n|---|---|---|---|---|---|\n",
           lines, size / static_cast<double>(lines), size / 1e6);
    std::vector<double> peaks;
    print_rows(cs, cs[1], size, peaks, true);
    printf("\n");
    targets.push_back({"peak memory of zel get <= 1.7x the file's size, 38-byte lines", peaks[0], 1.7,
                       true});
    unlink(path.c_str());
    unlink(out.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    // A sample of the first-load rows, in a process of its own.
    if (argc == 4 && strcmp(argv[1], "--first-load") == 0) return first_load_of_file(argv[2], argv[3]);
    setenv("G_SLICE", "always-malloc", 1);
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::vector<Target> targets;

    const std::string zel = argc > 2 ? argv[2] : ZEL_TOOL;

    printf("Ratios are of medians within this run; absolute times vary on a shared machine.\n\n");
    // First, while this process is small: its children start as copies of it.
    const ToolFile tool_file(dir);
    whole_processes(tool_file, zel, targets);
    small_file_processes(dir, zel, targets);
    peak_of_short_lines(dir, zel, targets);
    char self[4096];
    const ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_len <= 0) abort();
    first_file_loads(dir, std::string(self, static_cast<size_t>(self_len)), targets);
    printf("Costs that no input should raise: each row against its twin, rounds paired and "
           "interleaved.\n\n%s", COST_HEADER);
    tool_edits(dir, zel, targets);
    section_lookups(targets);
    edit_runs(targets);
    hostile_keys(targets);
    printf("\n");

    printf("| workload | zel | GKeyFile | inih | floor | GKeyFile/zel | inih/zel | floor/zel |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (size_t lines : {size_t{100}, size_t{10000}, size_t{1000000}}) {
        const std::string name = std::to_string(lines) + " lines";
        parse_row("parse " + name, make_text(lines), false)
            .add_targets(targets, " at " + name, lines >= 10000 ? 0.5 : 0);
    }
    repeated_key_row(targets);
    printf("\n| workload | zel | GKeyFile | inih | floor | GKeyFile/zel | inih/zel | floor/zel |\n"
           "|---|---|---|---|---|---|---|---|\n");
    // The same at a size where every load of a text gets fresh memory for
    // its copy of it.
    const Text above = make_text(1000000, MEDIUM_LINES);
    if (above.data.size() <= size_t{32} << 20) abort();
    const std::string above_name = "1000000 lines, " + mb(above.data.size()) + " MB";
    parse_row("parse " + above_name, above, false)
        .add_targets(targets, " at " + above_name, 0.6);
    printf("%s", LOAD_AND_GET_HEADER);
    load_and_get_row("10000 lines", make_text(10000), false);
    load_and_get_row(above_name, above, false);
    {
        // A load and one lookup against the floor, a plain pass over a copy.
        const Text t = make_text(10000);
        const char *key = t.keys.back().c_str();
        auto m = measure({{"load+get", [&](size_t n) { return load_and_get_zel(t, key, n, false); }},
                          {"floor", [&](size_t n) { return parse_floor(t, n, false); }}},
                         21);
        printf("| load + one lookup, 10000 lines, against the floor | %s | floor %s | | floor / "
               "(load + lookup) %.2f | |\n",
               us(m[0]).c_str(), us(m[1]).c_str(), m[1] / m[0]);
        targets.push_back({"load + one lookup >= 0.5 of the floor at 10000 lines", m[1] / m[0], 0.5,
                           false});
    }
    printf("\n| workload | zel | GKeyFile | GKeyFile/zel |\n|---|---|---|---|\n");
    for (size_t lines : {size_t{100}, size_t{10000}}) {
        const Text t = make_text(lines);
        zel_handle *h = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS);
        GKeyFile *kf = g_key_file_new();
        if (h == nullptr || !g_key_file_load_from_data(kf, t.data.data(), t.data.size(),
                                                       G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
            abort();
        }
        // The same text with sections: every pair is in [general].
        zel_handle *hs = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS | ZEL_SECTIONS);
        if (hs == nullptr) abort();
        const double units = static_cast<double>(t.keys.size());
        auto m = measure(
            {{"zel",
              [&](size_t n) {
                  return timed(n, [&] {
                      for (const auto &k : t.keys) {
                          const char *v = zel_get(h, k.c_str());
                          if (v == nullptr) abort();
                          sink = sink + static_cast<size_t>(v[0]);
                      }
                  });
              },
              units},
             {"zel_get_in",
              [&](size_t n) {
                  return timed(n, [&] {
                      for (const auto &k : t.keys) {
                          const char *v = zel_get_in(hs, "general", k.c_str());
                          if (v == nullptr) abort();
                          sink = sink + static_cast<size_t>(v[0]);
                      }
                  });
              },
              units},
             {"gkeyfile",
              [&](size_t n) {
                  return timed(n, [&] {
                      for (const auto &k : t.keys) {
                          gchar *v = g_key_file_get_value(kf, GROUP, k.c_str(), nullptr);
                          if (v == nullptr) abort();
                          sink = sink + static_cast<size_t>(v[0]);
                          g_free(v);
                      }
                  });
              },
              units}},
            21);
        printf("| lookup of every key, %zu lines (per lookup) | %s | %s | %.1f |\n", lines,
               us(m[0]).c_str(), us(m[2]).c_str(), m[2] / m[0]);
        printf("| lookup of every key in its section (zel_get_in), %zu lines | %s | %s | %.1f |\n",
               lines, us(m[1]).c_str(), us(m[2]).c_str(), m[2] / m[1]);
        targets.push_back({"lookups >= 2x GKeyFile at " + std::to_string(lines) + " lines",
                           m[2] / m[0], 2, false});
        targets.push_back({"zel_get_in <= 2x zel_get at " + std::to_string(lines) + " lines",
                           m[1] / m[0], 2, true});
        zel_unload(hs);
        zel_unload(h);
        g_key_file_free(kf);
    }

    double per_add_1000 = 0;
    for (size_t count : {size_t{1000}, size_t{10000}, size_t{50000}}) {
        const auto keys = new_keys(count);
        const double units = static_cast<double>(count);
        auto m = measure(
            {{"zel",
              [&](size_t n) {
                  return timed(n, [&] {
                      zel_handle *h = zel_load_buf("", 0, ZEL_OPTIONS);
                      for (const auto &k : keys) {
                          if (zel_set(h, k.c_str(), "value") != 0) abort();
                      }
                      zel_unload(h);
                  });
              },
              units},
             {"gkeyfile",
              [&](size_t n) {
                  return timed(n, [&] {
                      GKeyFile *kf = g_key_file_new();
                      for (const auto &k : keys) g_key_file_set_value(kf, GROUP, k.c_str(), "value");
                      g_key_file_free(kf);
                  });
              },
              units}},
            count >= 50000 ? 11 : 21);
        if (count == 1000) per_add_1000 = m[0];
        printf("| add %zu new keys (per add) | %s | %s | %.1f |\n", count, us(m[0]).c_str(),
               us(m[1]).c_str(), m[1] / m[0]);
        targets.push_back({"adds >= 2x GKeyFile at N = " + std::to_string(count), m[1] / m[0], 2,
                           false});
        if (count == 50000) {
            printf("| time per add at 50000 / at 1000 | %.2f | | |\n", m[0] / per_add_1000);
            targets.push_back({"time per add at 50000 within 2x of that at 1000",
                               m[0] / per_add_1000, 2, true});
        }
    }

    for (size_t lines : {size_t{100}, size_t{10000}}) {
        const Text t = make_text(lines);
        const std::string zpath = dir + "/zel-bench-" + std::to_string(getpid()) + ".conf";
        const std::string gpath = dir + "/gkf-bench-" + std::to_string(getpid()) + ".conf";
        const std::string k0 = t.keys[0], k1 = t.keys[t.keys.size() / 2], k2 = t.keys.back();
        auto m = measure(
            {{"zel",
              [&](size_t n) {
                  double total = 0;
                  for (size_t i = 0; i < n; i++) {
                      write_file(zpath, t.data);
                      total += timed(1, [&] {
                          zel_handle *h = zel_load(zpath.c_str(), ZEL_OPTIONS);
                          if (h == nullptr) abort();
                          if (zel_set(h, k0.c_str(), "1") || zel_set(h, k1.c_str(), "2") ||
                              zel_set(h, k2.c_str(), "3") || zel_set(h, "bench.added", "4") ||
                              zel_commit(h) != 0) {
                              abort();
                          }
                          zel_unload(h);
                      });
                  }
                  return total;
              }},
             {"gkeyfile",
              [&](size_t n) {
                  double total = 0;
                  for (size_t i = 0; i < n; i++) {
                      write_file(gpath, t.data);
                      total += timed(1, [&] {
                          GKeyFile *kf = g_key_file_new();
                          if (!g_key_file_load_from_file(kf, gpath.c_str(),
                                                         G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
                              abort();
                          }
                          g_key_file_set_value(kf, GROUP, k0.c_str(), "1");
                          g_key_file_set_value(kf, GROUP, k1.c_str(), "2");
                          g_key_file_set_value(kf, GROUP, k2.c_str(), "3");
                          g_key_file_set_value(kf, GROUP, "bench.added", "4");
                          if (!g_key_file_save_to_file(kf, gpath.c_str(), nullptr)) abort();
                          g_key_file_free(kf);
                      });
                  }
                  return total;
              }}},
            15, 2e6);
        unlink(zpath.c_str());
        unlink(gpath.c_str());
        printf("| edit cycle on a file, %zu lines | %s | %s | %.1f |\n", lines, us(m[0]).c_str(),
               us(m[1]).c_str(), m[1] / m[0]);
        if (lines == 10000) {
            targets.push_back({"edit cycle >= 4x GKeyFile at 10000 lines", m[1] / m[0], 4, false});
        }
    }

    // The journal's cost, in DIR and, when it is another filesystem (a disk
    // beside the tmpfs that scripts/bench.sh picks), in /var/tmp.
    std::vector<std::string> journal_dirs{dir};
    struct stat in_dir, in_var;
    if (stat(dir.c_str(), &in_dir) == 0 && stat("/var/tmp", &in_var) == 0 &&
        in_dir.st_dev != in_var.st_dev) {
        journal_dirs.push_back("/var/tmp");
    }
    journal_cost(journal_dirs);

    {
        const Text t = make_text(1000000);
        auto held = [] {
            const struct mallinfo2 mi = mallinfo2();
            return static_cast<double>(mi.uordblks + mi.hblkhd);
        };
        double before = held();
        zel_handle *h = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS);
        // After two lookups: the second builds the key index.
        if (h == nullptr || zel_get(h, t.keys.back().c_str()) == nullptr ||
            zel_get(h, t.keys.back().c_str()) == nullptr) {
            abort();
        }
        const double zel_bytes = held() - before;
        zel_unload(h);
        before = held();
        GKeyFile *kf = g_key_file_new();
        g_key_file_load_from_data(kf, t.data.data(), t.data.size(), G_KEY_FILE_KEEP_COMMENTS,
                                  nullptr);
        const double gkf_bytes = held() - before;
        g_key_file_free(kf);
        const double lines = static_cast<double>(t.lines);
        const double bytes = static_cast<double>(t.data.size());
        printf("\n| memory held, 1000000 lines (%.0f bytes of text) | zel | GKeyFile | GKeyFile/zel |\n"
               "|---|---|---|---|\n",
               bytes);
        printf("| per line | %.1f | %.1f | %.1f |\n", zel_bytes / lines, gkf_bytes / lines,
               gkf_bytes / zel_bytes);
        printf("| per byte of text | %.2f | %.2f | |\n", zel_bytes / bytes, gkf_bytes / bytes);
        printf("| beyond the text, per line | %.1f | %.1f | |\n", (zel_bytes - bytes) / lines,
               (gkf_bytes - bytes) / lines);
        targets.push_back({"memory <= text + 40 bytes per line (bytes per line beyond the text)",
                           (zel_bytes - bytes) / lines, 40, true});
    }

    // The last rows in this process: the settings it makes hold from here on.
    first_load_memory();
    printf("\nFirst loads (every sample from fresh memory):\n\n"
           "| workload | zel | GKeyFile | inih | floor | GKeyFile/zel | inih/zel | floor/zel |\n"
           "|---|---|---|---|---|---|---|---|\n");
    parse_row("first load, 10000 lines", make_text(10000), true);
    parse_row("first load, " + above_name, above, true)
        .add_targets(targets, ", first load, at " + above_name, 0.6);
    printf("%s", LOAD_AND_GET_HEADER);
    load_and_get_row("first load, " + above_name, above, true);
    {
        auto m = measure({{"zel", [&](size_t n) { return parse_zel(above, n, true); }},
                          {"memory", [&](size_t n) { return memory_alone(above, n, true); }}},
                         7, 1);
        printf("\n| workload | zel load | its memory alone: text copied, 24 bytes a line written "
               "| memory alone / zel |\n|---|---|---|---|\n"
               "| first load, %s | %s | %s | %.2f |\n",
               above_name.c_str(), us(m[0]).c_str(), us(m[1]).c_str(), m[1] / m[0]);
    }

    after_idle(tool_file, zel);

    printf("\nTargets:\n");
    bool all = true;
    for (const Target &t : targets) {
        printf("  %-8s %-72s %.2f\n", t.met() ? "met" : "NOT MET", t.what.c_str(), t.value);
        all = all && t.met();
    }
    printf("\n%s\n", all ? "All targets met." : "Some targets not met.");
    return all ? 0 : 1;
}
