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
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

struct Text {
    std::string data;
    std::vector<std::string> keys;
    size_t lines = 0;
};

// "[general]", then about 20% comments, 10% blank lines and 70% pairs whose
// keys share prefixes ("server12.tls.port"); the same for every run.
Text make_text(size_t lines) {
    static const char *const sections[] = {"tls", "http", "db", "cache", "log"};
    static const char *const fields[] = {"port", "timeout", "enabled", "path", "level", "size"};
    Text t;
    t.lines = lines;
    t.data = "[general]\n";
    uint64_t state = 42;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    };
    size_t k = 0;
    char line[160];
    for (size_t i = 1; i < lines; i++) {
        const uint32_t r = next() % 10;
        if (r < 2) {
            snprintf(line, sizeof line, "# settings of server%u apply after a restart\n",
                     next() % 1000);
        } else if (r < 3) {
            snprintf(line, sizeof line, "\n");
        } else {
            char key[64];
            snprintf(key, sizeof key, "server%zu.%s.%s", k / 30, sections[(k / 6) % 5],
                     fields[k % 6]);
            k++;
            t.keys.push_back(key);
            switch (next() % 3) {
            case 0: snprintf(line, sizeof line, "%s = %u\n", key, next() % 65536); break;
            case 1: snprintf(line, sizeof line, "%s = /var/lib/app/data%u\n", key, next() % 100); break;
            default: snprintf(line, sizeof line, "%s = true\n", key); break;
            }
        }
        t.data += line;
    }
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

// ---- Contenders ---------------------------------------------------------

double parse_zel(const Text &t, size_t n) {
    return timed(n, [&] {
        zel_handle *h = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS);
        if (h == nullptr) abort();
        zel_unload(h);
    });
}

double parse_gkeyfile(const Text &t, size_t n) {
    return timed(n, [&] {
        GKeyFile *kf = g_key_file_new();
        if (!g_key_file_load_from_data(kf, t.data.data(), t.data.size(),
                                       G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
            abort();
        }
        g_key_file_free(kf);
    });
}

int empty_handler(void *, const char *, const char *, const char *) { return 1; }

double parse_inih(const Text &t, size_t n) {
    return timed(n, [&] {
        if (ini_parse_string(t.data.c_str(), empty_handler, nullptr) != 0) abort();
    });
}

double parse_floor(const Text &t, size_t n) {
    return timed(n, [&] {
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

}  // namespace

int main(int argc, char **argv) {
    setenv("G_SLICE", "always-malloc", 1);
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::vector<Target> targets;

    printf("Ratios are of medians within this run; absolute times vary on a shared machine.\n\n");
    printf("| workload | zel | GKeyFile | inih | floor | GKeyFile/zel | inih/zel | floor/zel |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (size_t lines : {size_t{100}, size_t{10000}, size_t{1000000}}) {
        const Text t = make_text(lines);
        const int samples = lines >= 1000000 ? 7 : 21;
        const double sample_ns = lines >= 1000000 ? 1 : 4e6;
        auto m = measure({{"zel", [&](size_t n) { return parse_zel(t, n); }},
                          {"gkeyfile", [&](size_t n) { return parse_gkeyfile(t, n); }},
                          {"inih", [&](size_t n) { return parse_inih(t, n); }},
                          {"floor", [&](size_t n) { return parse_floor(t, n); }}},
                         samples, sample_ns);
        printf("| parse %zu lines | %s | %s | %s | %s | %.1f | %.1f | %.2f |\n", lines,
               us(m[0]).c_str(), us(m[1]).c_str(), us(m[2]).c_str(), us(m[3]).c_str(),
               m[1] / m[0], m[2] / m[0], m[3] / m[0]);
        const std::string at = " at " + std::to_string(lines) + " lines";
        targets.push_back({"parse >= 10x GKeyFile" + at, m[1] / m[0], 10, false});
        targets.push_back({"parse >= 5x inih" + at, m[2] / m[0], 5, false});
        if (lines >= 10000) targets.push_back({"parse >= 0.5 of the floor" + at, m[3] / m[0], 0.5, false});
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
               us(m[0]).c_str(), us(m[1]).c_str(), m[1] / m[0]);
        targets.push_back({"lookups >= 2x GKeyFile at " + std::to_string(lines) + " lines",
                           m[1] / m[0], 2, false});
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

    {
        const Text t = make_text(1000000);
        auto held = [] {
            const struct mallinfo2 mi = mallinfo2();
            return static_cast<double>(mi.uordblks + mi.hblkhd);
        };
        double before = held();
        zel_handle *h = zel_load_buf(t.data.data(), t.data.size(), ZEL_OPTIONS);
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

    printf("\nTargets:\n");
    bool all = true;
    for (const Target &t : targets) {
        printf("  %-8s %-72s %.2f\n", t.met() ? "met" : "NOT MET", t.what.c_str(), t.value);
        all = all && t.met();
    }
    printf("\n%s\n", all ? "All targets met." : "Some targets not met.");
    return all ? 0 : 1;
}
