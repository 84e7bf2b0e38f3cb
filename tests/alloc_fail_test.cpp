// Every allocation made to fail in turn.  This program is linked with the
// fault shim built with its allocation calls (FAULT_SHIM_ALLOCATIONS), so
// the library's malloc, calloc, realloc, strdup and free go through the
// shim's table to the C library's own allocator, and the sweep's hook
// counts them.  For each scenario the k-th allocation made during the call
// fails, for k = 1, 2, ... until the call completes without reaching a k-th
// allocation, and every failure must give the documented result, leave
// nothing allocated, open or locked, and change nothing in the handle.
//
// AddressSanitizer replaces the allocator too, so this program is built only
// without the sanitizers.  Valgrind's memcheck runs it when told to leave
// allocators defined outside the C library alone
// (--soname-synonyms=somalloc=nouserintercepts): these then forward to the
// C library's, which memcheck watches.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_shim.hpp"
#include "fixture.hpp"
#include "zel.h"

namespace {

// The injector's state.  Plain data only: it is used from inside malloc.
struct Injector {
    bool armed;          // counting allocations of the call under test
    long calls;          // allocations counted while armed
    long fail_at;        // the one that fails (1-based)
    bool injected;       // it was reached
    const void *fail_caller;  // return address of the failed allocation
    long foreign_frees;  // frees, while armed, of blocks made before arming
    // Blocks allocated while armed and not yet freed (armed or not).
    static constexpr int kTracked = 1024;
    void *live[kTracked];
    int live_count;
    bool overflow;
};
Injector g;

// unlink, refused with EPERM while `refuse_unlink` is set: a journaled
// commit then keeps its journal, as one cut short would.
bool refuse_unlink;

void track(void *p) {
    if (p == nullptr || !g.armed) return;
    if (g.live_count == Injector::kTracked) {
        g.overflow = true;
        return;
    }
    g.live[g.live_count++] = p;
}

// Forgets `p`; true when it was tracked.
bool untrack(void *p) {
    for (int i = 0; i < g.live_count; i++) {
        if (g.live[i] == p) {
            g.live[i] = g.live[--g.live_count];
            return true;
        }
    }
    return false;
}

bool is_allocation(fault::Call call) {
    return call == fault::MALLOC || call == fault::CALLOC || call == fault::REALLOC ||
           call == fault::STRDUP;
}

// The sweep's hook on the fault shim: while armed, the fail_at-th
// allocation fails with ENOMEM, and the blocks made are tracked until
// freed; unlink is refused while refuse_unlink is set.
class Sweep final : public fault::Hook {
public:
    fault::Verdict before(const fault::Site &site) override {
        fault::Verdict v;
        if (site.call == fault::UNLINK && refuse_unlink) v.err = EPERM;
        if (site.call == fault::FREE && !untrack(site.block) && g.armed) g.foreign_frees++;
        if (is_allocation(site.call) && g.armed && ++g.calls == g.fail_at) {
            g.injected = true;
            g.fail_caller = site.caller;
            v.err = ENOMEM;
        }
        return v;
    }

    void after(const fault::Site &site, long result) override {
        void *p = reinterpret_cast<void *>(result);
        if (!is_allocation(site.call) || p == nullptr) return;
        if (site.call != fault::REALLOC || site.block == nullptr) {
            track(p);
        } else if (untrack(site.block)) {
            // A block made while armed moved; one made before stays untracked.
            const bool armed = g.armed;
            g.armed = true;
            track(p);
            g.armed = armed;
        }
    }
};
Sweep sweep;
const bool hooked = (fault::set_hook(&sweep), true);

}  // namespace

namespace {

// What one armed call did.
struct Shot {
    bool injected = false;    // the k-th allocation was reached and failed
    bool in_library = false;  // ... and the library itself had asked for it
    int live_after = 0;       // blocks of the call still allocated after it
    long foreign_frees = 0;   // blocks from before the call that it freed
};

bool is_library_address(const void *addr) {
    Dl_info self{}, other{};
    if (dladdr(reinterpret_cast<void *>(&zel_get), &self) == 0) return false;
    return dladdr(addr, &other) != 0 && other.dli_fbase == self.dli_fbase;
}

// Armed calls, since the sweep began, whose failed allocation the library
// itself had asked for.
long g_library_failures;

// Runs `call` with the k-th allocation failing.
Shot call_armed(long k, const std::function<void()> &call) {
    g.calls = 0;
    g.fail_at = k;
    g.injected = false;
    g.fail_caller = nullptr;
    g.foreign_frees = 0;
    g.live_count = 0;
    g.overflow = false;
    g.armed = true;
    call();
    g.armed = false;
    Shot s;
    s.injected = g.injected;
    s.in_library = g.injected && is_library_address(g.fail_caller);
    g_library_failures += s.in_library;
    s.live_after = g.live_count;
    s.foreign_frees = g.foreign_frees;
    return s;
}

// Blocks made during the last armed call that are still allocated.
int still_live() { return g.overflow ? -1 : g.live_count; }

// Runs `body(k)` for k = 1, 2, ... until the k-th allocation is not reached,
// and fails unless at least one of the allocations made to fail was the
// library's own: a sweep whose stand-ins no longer see the library's calls
// would otherwise pass having tested nothing.
void each_failure(const char *name, const std::function<void(long)> &body) {
    g_library_failures = 0;
    for (long k = 1; k <= 200; k++) {
        SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(k) + " fails");
        body(k);
        if (::testing::Test::HasFatalFailure()) return;
        if (!g.injected) {
            printf("[ alloc sites ] %s: %ld\n", name, k - 1);
            EXPECT_GT(g_library_failures, 0)
                << name << ": no allocation of the library's was made to fail";
            return;
        }
    }
    ADD_FAILURE() << name << ": still allocating after 200 allocations";
}

// What an armed load left behind.
struct LoadShot {
    Shot shot;
    bool loaded = false;  // it returned a handle
    int err = 0;          // errno as the load left it
};

// Runs `load` with the k-th allocation failing.  A load that returns null
// must have been made to fail and keep nothing it allocated; a handle it
// returns goes to `check` and is unloaded, which must free all it made.
// Either way no descriptor is left open.
LoadShot load_armed(long k, const std::function<zel_handle *()> &load,
                    const std::function<void(zel_handle *)> &check) {
    const int fds = fixture::open_fd_count();
    zel_handle *h = nullptr;
    LoadShot r;
    r.shot = call_armed(k, [&] {
        errno = 0;
        h = load();
        r.err = errno;
    });
    r.loaded = h != nullptr;
    if (h == nullptr) {
        EXPECT_TRUE(r.shot.injected);
        EXPECT_EQ(r.shot.live_after, 0);
    } else {
        check(h);
        zel_unload(h);
        EXPECT_EQ(still_live(), 0);
    }
    EXPECT_EQ(fixture::open_fd_count(), fds);
    return r;
}

// The document every scenario starts from: a comment, keys that need
// trimming, a verbatim key, CRLF and CR endings, a blank line, no final end.
const char kText[] =
    "# settings\n"
    " name = alpha \n"
    "path=/usr/local\r\n"
    "raw =  keep  \r"
    "empty=\n"
    "\n"
    "gone=x\n"
    "last = one";
const char *const kVerbatim[] = {"raw", nullptr};
// A document with sections: the top one, a spaced header, a section with
// two blocks, blank lines and comments between them, no final end.
const char kSectionText[] = "top=1\n[ a ]\nk = 1\n\n[b]\nk=2\n# end\n[a]\nj=3";
constexpr uint32_t kOptions = ZEL_TRIM_KEYS | ZEL_TRIM_VALUES | ZEL_KEEP_EOL;

class AllocFail : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("doc.conf");
        fixture::write_file(path, kText);
    }
    zel_handle *load() { return zel_load_opt(path.c_str(), kOptions, kVerbatim); }

    fixture::TempDir dir;
    std::string path;
};

// ---- Loaders -----------------------------------------------------------

struct LoaderCase {
    const char *name;
    bool file;
    uint32_t extra;  // options beyond kOptions
    bool verbatim;   // through the _opt loader with a list, else the short one
};

const LoaderCase kLoaders[] = {
    {"zel_load_buf", false, 0, false},
    {"zel_load_buf ZEL_LOCK", false, ZEL_LOCK, false},
    {"zel_load_buf_opt", false, 0, true},
    {"zel_load_buf_opt ZEL_LOCK", false, ZEL_LOCK, true},
    {"zel_load", true, 0, false},
    {"zel_load ZEL_LOCK", true, ZEL_LOCK, false},
    {"zel_load_opt", true, 0, true},
    {"zel_load_opt ZEL_LOCK", true, ZEL_LOCK, true},
    {"zel_load_opt ZEL_READ_ONLY", true, ZEL_READ_ONLY, true},
    {"zel_load ZEL_LOCK ZEL_READ_ONLY", true, ZEL_LOCK | ZEL_READ_ONLY, false},
    {"zel_load_opt ZEL_KEEP_LAYOUT", true, ZEL_LOCK | ZEL_KEEP_LAYOUT, true},
    {"zel_load_buf_opt ZEL_KEEP_LAYOUT", false, ZEL_KEEP_LAYOUT, true},
};

// Loads of a document with sections: the blocks are found after parsing.
TEST_F(AllocFail, LoadsWithSectionsCleanUpAfterEachFailedAllocation) {
    fixture::write_file(path, kSectionText);
    for (const bool file : {false, true}) {
        each_failure(file ? "zel_load ZEL_SECTIONS" : "zel_load_buf ZEL_SECTIONS", [&](long k) {
            const uint32_t options = kOptions | ZEL_SECTIONS | ZEL_LOCK;
            auto load = [&] {
                return file ? zel_load(path.c_str(), options)
                            : zel_load_buf(kSectionText, strlen(kSectionText), options);
            };
            const LoadShot r = load_armed(k, load, [&](zel_handle *h) {
                EXPECT_STREQ(zel_get_in(h, "a", "k"), "1");
                EXPECT_STREQ(zel_get_in(h, "a", "j"), "3");
                EXPECT_STREQ(zel_get(h, "top"), "1");
            });
            if (r.shot.in_library) {
                EXPECT_FALSE(r.loaded);
                EXPECT_EQ(r.err, ENOMEM);
            }
        });
    }
}

// A failed load returns null and ENOMEM with nothing allocated, open or
// locked; a successful one holds the whole document, and unloading frees all
// of it.
TEST_F(AllocFail, EveryLoaderCleansUpAfterEachFailedAllocation) {
    const char *const keys[] = {"raw", "gone", nullptr};
    for (const LoaderCase &c : kLoaders) {
        const uint32_t options = kOptions | c.extra;
        each_failure(c.name, [&](long k) {
            auto load = [&] {
                if (c.file) {
                    return c.verbatim ? zel_load_opt(path.c_str(), options, keys)
                                      : zel_load(path.c_str(), options);
                }
                return c.verbatim ? zel_load_buf_opt(kText, strlen(kText), options, keys)
                                  : zel_load_buf(kText, strlen(kText), options);
            };
            const LoadShot r = load_armed(k, load, [&](zel_handle *h) {
                EXPECT_STREQ(zel_get(h, "name"), "alpha");
                EXPECT_STREQ(zel_get(h, "raw"), c.verbatim ? "  keep  " : "keep");
                EXPECT_STREQ(zel_get(h, "last"), "one");
                EXPECT_EQ(zel_get_count(h), 6u);
            });
            if (r.shot.in_library) {
                EXPECT_FALSE(r.loaded);
            }
            if (!r.loaded) {
                EXPECT_EQ(r.err, ENOMEM);
            }
            EXPECT_EQ(r.shot.foreign_frees, 0);
            if (c.file) {
                EXPECT_TRUE(fixture::lock_is_free(path));
            }
        });
    }
}

// A file that reports a size of 0 and holds more (as files under /proc do)
// grows its buffer while it is read; every allocation of that fails cleanly.
TEST_F(AllocFail, LoadOfAFileLongerThanItsSizeCleansUpAfterEachFailedAllocation) {
    char name[16] = {0};
    ASSERT_EQ(prctl(PR_GET_NAME, name, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "name = alpha", 0, 0, 0), 0);
    each_failure("zel_load /proc/self/comm", [&](long k) {
        auto load = [] {
            return zel_load("/proc/self/comm", ZEL_READ_ONLY | ZEL_TRIM_KEYS | ZEL_TRIM_VALUES);
        };
        const LoadShot r = load_armed(
            k, load, [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "name"), "alpha"); });
        if (!r.loaded) {
            EXPECT_EQ(r.err, ENOMEM);
        }
    });
    ASSERT_EQ(prctl(PR_SET_NAME, name, 0, 0, 0), 0);
}

// ---- Edits, queries, enumeration and commit ------------------------------

struct EditCase {
    const char *name;
    std::function<void(zel_handle *)> setup;  // unarmed, before the call
    std::function<int(zel_handle *)> call;    // the armed call: 0 on success
    int failure;                              // its result when it fails
    std::function<void(zel_handle *)> check;  // the effect of a success
    bool commits = false;                     // the call is zel_commit
    uint32_t extra = 0;                       // options beyond kOptions
    const char *text = kText;                 // the document loaded
    // A failed call may keep the room it made in the handle's tables (an
    // edit of a document with sections grows more than one); the handle
    // frees it with the rest at unload.
    bool keeps_room = false;
};


void none(zel_handle *) {}

std::vector<EditCase> edit_cases(const std::string &path) {
    return {
        {"zel_get trimmed key", none,
         [](zel_handle *h) {
             const char *v = zel_get(h, "  name \t");
             return v == nullptr ? 1 : strcmp(v, "alpha") == 0 ? 0 : 2;
         },
         1, none},
        {"zel_set trimmed key, same length", none,
         [](zel_handle *h) { return zel_set(h, " name ", "omega"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "name"), "omega"); }},
        {"zel_set longer value", none,
         [](zel_handle *h) { return zel_set(h, "path", "/opt/a/much/longer/path"); },
         -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "path"), "/opt/a/much/longer/path"); }},
        {"zel_set trimmed key, longer value", none,
         [](zel_handle *h) { return zel_set(h, "\traw ", "  a longer raw value "); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "raw"), "  a longer raw value "); }},
        // A failed set of a deleted key leaves it deleted: nothing changes.
        {"zel_set deleted key", [](zel_handle *h) { ASSERT_EQ(zel_unset(h, "gone"), 0); },
         [](zel_handle *h) { return zel_set(h, "gone", "back with more"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "gone"), "back with more"); }},
        {"zel_unset trimmed key", none,
         [](zel_handle *h) { return zel_unset(h, " path  "); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_EQ(zel_get(h, "path"), nullptr); }},
        {"zel_set first new key", none,
         [](zel_handle *h) { return zel_set(h, " fresh ", "  new value "); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "fresh"), "new value"); }},
        {"zel_set sixth new key",
         [](zel_handle *h) {
             for (const char *k : {"k1", "k2", "k3", "k4", "k5"}) ASSERT_EQ(zel_set(h, k, k), 0);
         },
         [](zel_handle *h) { return zel_set(h, "k6", "v6"); }, -ENOMEM,
         [](zel_handle *h) {
             EXPECT_STREQ(zel_get(h, "k6"), "v6");
             EXPECT_STREQ(zel_get(h, "k1"), "k1");
         }},
        {"zel_get_all", none,
         [](zel_handle *h) {
             zel_item untouched{};
             zel_item *out = &untouched;
             size_t n = zel_get_all(h, &out);
             if (n == 0) return out == &untouched ? 1 : 2;
             bool ok = n == zel_get_count(h) && strcmp(out[0].key, "name") == 0;
             zel_free_items(out);
             return ok ? 0 : 3;
         },
         1, none},
        {"zel_enum_init", none,
         [](zel_handle *h) {
             zel_enum *e = zel_enum_init(h);
             if (e == nullptr) return 1;
             zel_item *item = nullptr;
             int rc = zel_enum_next(e, &item);
             zel_enum_end(e);
             return rc == 0 && strcmp(item->key, "name") == 0 ? 0 : 2;
         },
         1, none},
        {"zel_commit",
         [](zel_handle *h) {
             ASSERT_EQ(zel_set(h, "path", "/a/longer/path/than/before"), 0);
             ASSERT_EQ(zel_unset(h, "gone"), 0);
             ASSERT_EQ(zel_set(h, "added", "yes"), 0);
         },
         [](zel_handle *h) { return zel_commit(h); }, -ENOMEM,
         [path](zel_handle *) {
             EXPECT_EQ(fixture::read_file(path),
                       "# settings\nname=alpha\npath=/a/longer/path/than/before\r\n"
                       "raw=  keep  \rempty=\n\nlast=one\nadded=yes\n");
         },
         true},
        {"zel_set keeping the layout", none,
         [](zel_handle *h) { return zel_set(h, "path", "/a/longer/path/than/before"); },
         -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "path"), "/a/longer/path/than/before"); },
         false, ZEL_KEEP_LAYOUT},
        {"zel_commit keeping the layout",
         [](zel_handle *h) {
             ASSERT_EQ(zel_set(h, "path", "/a/longer/path/than/before"), 0);
             ASSERT_EQ(zel_set(h, "name", "beta  "), 0);
             ASSERT_EQ(zel_unset(h, "gone"), 0);
             ASSERT_EQ(zel_set(h, "added", "yes"), 0);
         },
         [](zel_handle *h) { return zel_commit(h); }, -ENOMEM,
         [path](zel_handle *) {
             EXPECT_EQ(fixture::read_file(path),
                       "# settings\n name = beta \npath=/a/longer/path/than/before\r\n"
                       "raw =  keep  \rempty=\n\nlast = one\nadded = yes\n");
         },
         true, ZEL_KEEP_LAYOUT},
        {"zel_write_to",
         [](zel_handle *h) { ASSERT_EQ(zel_set(h, "added", "yes"), 0); },
         [](zel_handle *h) {
             const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
             const int rc = zel_write_to(h, fd);
             close(fd);
             return rc;
         },
         -ENOMEM, none},
        // The first copy placed after another makes the table of places.
        {"zel_add after the key's copy", none,
         [](zel_handle *h) { return zel_add(h, " path ", "/srv"); }, -ENOMEM,
         [](zel_handle *h) {
             EXPECT_STREQ(zel_get(h, "path"), "/usr/local");
             EXPECT_EQ(zel_get_count(h), 7u);
         },
         false, 0, kText, true},
        {"zel_add when added is full",
         [](zel_handle *h) {
             for (const char *v : {"1", "2", "3", "4", "5"}) ASSERT_EQ(zel_add(h, "path", v), 0);
         },
         [](zel_handle *h) { return zel_add(h, "path", "6"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_EQ(zel_get_count(h), 12u); }, false, 0, kText, true},
        {"zel_add new key", none, [](zel_handle *h) { return zel_add(h, "fresh", " v "); },
         -ENOMEM, [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "fresh"), "v"); }},
        {"zel_commit after adds",
         [](zel_handle *h) {
             ASSERT_EQ(zel_add(h, "path", "/srv"), 0);
             ASSERT_EQ(zel_add(h, "name", "beta"), 0);
             ASSERT_EQ(zel_add(h, "added", "yes"), 0);
         },
         [](zel_handle *h) { return zel_commit(h); }, -ENOMEM,
         [path](zel_handle *) {
             EXPECT_EQ(fixture::read_file(path),
                       "# settings\nname=alpha\nname=beta\npath=/usr/local\r\npath=/srv\n"
                       "raw=  keep  \rempty=\n\ngone=x\nlast=one\nadded=yes\n");
         },
         true},
        {"zel_enum_key", [](zel_handle *h) { ASSERT_EQ(zel_add(h, "path", "/srv"), 0); },
         [](zel_handle *h) {
             errno = 0;
             zel_enum *e = zel_enum_key(h, nullptr, " path ");
             if (e == nullptr) return errno == ENOMEM ? 1 : 2;
             zel_item *item = nullptr;
             int rc = zel_enum_next(e, &item) == 0 && strcmp(item->value, "/usr/local") == 0 &&
                              zel_enum_next(e, &item) == 0 && strcmp(item->value, "/srv") == 0 &&
                              zel_enum_next(e, &item) == 1
                          ? 0
                          : 3;
             zel_enum_end(e);
             return rc;
         },
         1, none, false, 0, kText, true},
        {"zel_enum_set longer value", none,
         [](zel_handle *h) {
             zel_enum *e = zel_enum_key(h, nullptr, "path");
             if (e == nullptr) return errno == ENOMEM ? -ENOMEM : 1;
             zel_item *item = nullptr;
             int rc = zel_enum_next(e, &item);
             if (rc == 0) rc = zel_enum_set(e, "/a/much/longer/path");
             zel_enum_end(e);
             return rc;
         },
         -ENOMEM, [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "path"), "/a/much/longer/path"); }},
        {"zel_add_in after the key's copy", none,
         [](zel_handle *h) { return zel_add_in(h, " a", "k", "9"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get_in(h, "a", "k"), "1"); },
         false, ZEL_SECTIONS, kSectionText, true},
        {"zel_add_in new section", none,
         [](zel_handle *h) { return zel_add_in(h, "c", "k", "9"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get_in(h, "c", "k"), "9"); },
         false, ZEL_SECTIONS, kSectionText, true},
        {"zel_enum_key every pair of a trimmed section",
         [](zel_handle *h) { ASSERT_EQ(zel_add_in(h, "a", "added", "4"), 0); },
         [](zel_handle *h) {
             errno = 0;
             zel_enum *e = zel_enum_key(h, " a  ", nullptr);
             if (e == nullptr) return errno == ENOMEM ? 1 : 2;
             // No std::string: its memory would fail as well.
             const char *const want[][2] = {{"k", "1"}, {"j", "3"}, {"added", "4"}};
             int rc = 0;
             zel_item *item = nullptr;
             for (const auto &pair : want) {
                 if (zel_enum_next(e, &item) != 0 || strcmp(item->key, pair[0]) != 0 ||
                     strcmp(item->value, pair[1]) != 0) {
                     rc = 3;
                 }
             }
             if (zel_enum_next(e, &item) != 1) rc = 3;
             zel_enum_end(e);
             return rc;
         },
         1, none, false, ZEL_SECTIONS, kSectionText},
        {"zel_enum_lines with added rows to place",
         [](zel_handle *h) { ASSERT_EQ(zel_add_in(h, "a", "added", "4"), 0); },
         [](zel_handle *h) {
             errno = 0;
             zel_enum *e = zel_enum_lines(h);
             if (e == nullptr) return errno == ENOMEM ? 1 : 2;
             // The nine lines, the added pair after the last of its section.
             size_t n = 0;
             zel_item *item = nullptr;
             int rc = 0;
             for (; zel_enum_next(e, &item) == 0; n++) {
                 if (n == 9 && strcmp(item->key, "added") != 0) rc = 3;
             }
             zel_enum_end(e);
             return n == 10 ? rc : 3;
         },
         1, none, false, ZEL_SECTIONS, kSectionText},
        {"zel_enum_insert after a text line", none,
         [](zel_handle *h) {
             zel_enum *e = zel_enum_lines(h);
             if (e == nullptr) return -ENOMEM;
             zel_item *item = nullptr;
             int rc = zel_enum_next(e, &item);
             if (rc == 0) rc = zel_enum_insert(e, " fresh", " v ");
             zel_enum_end(e);
             return rc;
         },
         -ENOMEM, [](zel_handle *h) { EXPECT_STREQ(zel_get(h, "fresh"), "v"); }, false, 0, kText,
         true},
        {"zel_get_in trimmed section and key", none,
         [](zel_handle *h) {
             const char *v = zel_get_in(h, " a  ", "\tj ");
             return v == nullptr ? 1 : strcmp(v, "3") == 0 ? 0 : 2;
         },
         1, none, false, ZEL_SECTIONS, kSectionText},
        {"zel_set_in longer value", none,
         [](zel_handle *h) { return zel_set_in(h, "b ", "k", "a longer value"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get_in(h, "b", "k"), "a longer value"); },
         false, ZEL_SECTIONS, kSectionText},
        {"zel_set_in new key of a section", none,
         [](zel_handle *h) { return zel_set_in(h, "A", " x ", "1"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get_in(h, "a", "x"), "1"); },
         false, ZEL_SECTIONS, kSectionText, true},
        {"zel_set_in new section", none,
         [](zel_handle *h) { return zel_set_in(h, " c ", "y", "2"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get_in(h, "c", "y"), "2"); },
         false, ZEL_SECTIONS, kSectionText, true},
        // The new section's header and pair need the sixth added row.
        {"zel_set_in new section when added is full",
         [](zel_handle *h) {
             for (const char *k : {"k1", "k2", "k3", "k4"}) ASSERT_EQ(zel_set_in(h, "b", k, k), 0);
         },
         [](zel_handle *h) { return zel_set_in(h, "c", "y", "2"); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_STREQ(zel_get_in(h, "c", "y"), "2"); },
         false, ZEL_SECTIONS, kSectionText, true},
        // Added rows of a document without headers, then a first header.
        {"zel_set_in first section of a flat document",
         [](zel_handle *h) { ASSERT_EQ(zel_set(h, "fresh", "1"), 0); },
         [](zel_handle *h) { return zel_set_in(h, "c", "y", "2"); }, -ENOMEM,
         [](zel_handle *h) {
             EXPECT_STREQ(zel_get_in(h, "c", "y"), "2");
             EXPECT_STREQ(zel_get(h, "fresh"), "1");
         },
         false, ZEL_SECTIONS, kText, true},
        {"zel_unset_in trimmed section and key", none,
         [](zel_handle *h) { return zel_unset_in(h, "b ", "k "); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_EQ(zel_get_in(h, "b", "k"), nullptr); },
         false, ZEL_SECTIONS, kSectionText},
        {"zel_commit with sections",
         [](zel_handle *h) {
             ASSERT_EQ(zel_set_in(h, "a", "x", "1"), 0);
             ASSERT_EQ(zel_set_in(h, "c", "y", "2"), 0);
             ASSERT_EQ(zel_set_in(h, "", "t", "3"), 0);
             ASSERT_EQ(zel_unset_in(h, "b", "k"), 0);
         },
         [](zel_handle *h) { return zel_commit(h); }, -ENOMEM,
         [path](zel_handle *) {
             EXPECT_EQ(fixture::read_file(path),
                       "top=1\nt=3\n[ a ]\nk=1\n\n[b]\n# end\n[a]\nj=3\nx=1\n\n[c]\ny=2\n");
         },
         true, ZEL_SECTIONS, kSectionText},
        // The order of a document with sections and added rows is planned.
        {"zel_first_eol with sections",
         [](zel_handle *h) { ASSERT_EQ(zel_set_in(h, "a", "x", "1"), 0); },
         [](zel_handle *h) { return zel_first_eol(h); }, -ENOMEM,
         [](zel_handle *h) { EXPECT_EQ(zel_first_eol(h), ZEL_EOL_LF); }, false, ZEL_SECTIONS,
         kSectionText},
    };
}

// Each failed call gives its documented result and changes nothing: the
// same pairs are visible and the same bytes are committed; the handle stays
// usable and the same call then succeeds.
TEST_F(AllocFail, EditsQueriesAndCommitChangeNothingWhenAnAllocationFails) {
    for (const EditCase &c : edit_cases(path)) {
        each_failure(c.name, [&](long k) {
            fixture::write_file(path, c.text);
            zel_handle *h = zel_load_opt(path.c_str(), kOptions | c.extra, kVerbatim);
            ASSERT_NE(h, nullptr);
            c.setup(h);
            const std::string pairs = fixture::dump(h);
            if (!c.commits) {
                ASSERT_EQ(zel_commit(h), 0);
            }
            const std::string bytes = fixture::read_file(path);

            int rc = 0;
            Shot s = call_armed(k, [&] { rc = c.call(h); });
            if (s.in_library || (s.injected && rc != 0)) {
                EXPECT_EQ(rc, c.failure);
                if (!c.keeps_room) {
                    EXPECT_EQ(s.live_after, 0);
                }
                EXPECT_EQ(s.foreign_frees, 0);
                EXPECT_EQ(fixture::dump(h), pairs);
                if (!c.commits) {
                    EXPECT_EQ(zel_commit(h), 0);
                }
                EXPECT_EQ(fixture::read_file(path), bytes);
                EXPECT_EQ(c.call(h), 0);  // usable: the same call succeeds now
            } else {
                EXPECT_EQ(rc, 0);
            }
            c.check(h);
            zel_unload(h);
            EXPECT_EQ(still_live(), 0);
        });
    }
}

// A journaled commit's allocations (the document with room for the
// journal's head and tail, the journal's names) and those of a load that
// finds the journal (its names, its document) fail in turn.  The commit
// gives -ENOMEM and leaves the file and the directory as they were; a failed
// load leaves nothing allocated, open or locked, and the next load finishes
// the commit the journal holds.
TEST_F(AllocFail, JournaledCommitAndRecoveryCleanUpAfterEachFailedAllocation) {
    constexpr uint32_t journaled = kOptions | ZEL_LOCK | ZEL_JOURNAL;
    const std::string journal = dir.file(".doc.conf.zel-journal");
    auto exists = [](const std::string &p) { return access(p.c_str(), F_OK) == 0; };
    auto open_edited = [&] {
        zel_handle *h = zel_load_opt(path.c_str(), journaled, kVerbatim);
        EXPECT_NE(h, nullptr);
        if (h != nullptr) {
            EXPECT_EQ(zel_set(h, "path", "/a/longer/path/than/before"), 0);
            EXPECT_EQ(zel_set(h, "added", "yes"), 0);
        }
        return h;
    };
    zel_handle *probe = open_edited();
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(zel_commit(probe), 0);
    zel_unload(probe);
    const std::string expected = fixture::read_file(path);

    each_failure("journaled zel_commit", [&](long k) {
        fixture::write_file(path, kText);
        zel_handle *h = open_edited();
        ASSERT_NE(h, nullptr);
        int rc = 0;
        Shot s = call_armed(k, [&] { rc = zel_commit(h); });
        // The C library's own allocations (a stream's buffer) may fail
        // without failing the call.
        if (s.in_library || (s.injected && rc != 0)) {
            EXPECT_EQ(rc, -ENOMEM);
            EXPECT_EQ(s.live_after, 0);
            EXPECT_EQ(fixture::read_file(path), kText);
            EXPECT_FALSE(exists(journal));
            EXPECT_EQ(zel_commit(h), 0);
        } else {
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(fixture::read_file(path), expected);
        EXPECT_FALSE(exists(journal));
        zel_unload(h);
        EXPECT_EQ(still_live(), 0);
    });

    fixture::write_file(path, kText);
    zel_handle *h = open_edited();
    ASSERT_NE(h, nullptr);
    refuse_unlink = true;
    EXPECT_EQ(zel_commit(h), -EPERM);
    refuse_unlink = false;
    zel_unload(h);
    const std::string kept = fixture::read_file(journal);
    each_failure("recovering zel_load_opt", [&](long k) {
        fixture::write_file(path, kText);  // as a commit cut short may leave it
        fixture::write_file(journal, kept);
        const int fds = fixture::open_fd_count();
        zel_handle *loaded = nullptr;
        Shot s = call_armed(k, [&] { loaded = zel_load_opt(path.c_str(), journaled, kVerbatim); });
        if (loaded == nullptr) {
            EXPECT_TRUE(s.injected);
            EXPECT_EQ(s.live_after, 0);
            EXPECT_EQ(fixture::open_fd_count(), fds);
            EXPECT_TRUE(fixture::lock_is_free(path));
            loaded = zel_load_opt(path.c_str(), journaled, kVerbatim);
            ASSERT_NE(loaded, nullptr);
        }
        EXPECT_STREQ(zel_get(loaded, "added"), "yes");
        zel_unload(loaded);
        EXPECT_EQ(fixture::read_file(path), expected);
        EXPECT_FALSE(exists(journal));
        EXPECT_EQ(still_live(), 0);
    });
}

// A batch tries every item, so a failed allocation loses exactly the one
// item it belonged to: the handle ends as if that item alone were left out.
TEST_F(AllocFail, SetBatchLosesOnlyTheItemWhoseAllocationFailed) {
    const zel_item items[] = {
        {" name ", "a longer value"}, {"new1", " v1 "}, {nullptr, "skipped"},
        {"new2", nullptr},           {"raw", "r"},
    };
    const size_t count = sizeof items / sizeof items[0];
    auto state_without = [&](size_t skip) {
        zel_handle *h = load();
        for (size_t i = 0; i < count; i++) {
            if (i != skip && items[i].key != nullptr) {
                EXPECT_EQ(zel_set(h, items[i].key, items[i].value ? items[i].value : ""), 0);
            }
        }
        std::string d = fixture::dump(h);
        zel_unload(h);
        return d;
    };
    const std::string all = state_without(count);
    std::vector<std::string> partial;
    for (size_t i = 0; i < count; i++) partial.push_back(state_without(i));

    each_failure("zel_set_batch", [&](long k) {
        zel_handle *h = load();
        ASSERT_NE(h, nullptr);
        int rc = 0;
        Shot s = call_armed(k, [&] { rc = zel_set_batch(h, items, count); });
        const std::string d = fixture::dump(h);
        if (s.in_library) {
            EXPECT_EQ(rc, -ENOMEM);
            bool one_lost = false;
            for (size_t i = 0; i < count; i++) {
                one_lost |= items[i].key != nullptr && d == partial[i];
            }
            EXPECT_TRUE(one_lost) << d;
            // Usable: the retry sets every item (the lost new key now last).
            EXPECT_EQ(zel_set_batch(h, items, count), 0);
            EXPECT_STREQ(zel_get(h, "name"), "a longer value");
            EXPECT_STREQ(zel_get(h, "new1"), "v1");
            EXPECT_STREQ(zel_get(h, "new2"), "");
            EXPECT_STREQ(zel_get(h, "raw"), "r");
            EXPECT_EQ(zel_get_count(h), 8u);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(d, all);
        }
        zel_unload(h);
        EXPECT_EQ(still_live(), 0);
    });
}

// ---- Documents large enough to be searched through the key index --------

// Pairs enough for the index, one of them with a key above 0x7F (kept
// apart from the hashed keys), one key written twice (the index then keeps
// where removals of its copies leave off), and comments between them.
std::string indexed_text(int pairs) {
    std::string text = "# indexed\ndup = first\n";
    for (int i = 0; i < pairs; i++) {
        text += "key" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
        if (i % 4 == 0) text += "# between\n";
    }
    text += "cl\xc3\xa9 = wide\ndup = last\n";
    return text;
}

// The second lookup of a large document builds its index (the first scans).
// When that cannot allocate, the lookup still answers, by a scan, keeps
// nothing it made, and a later lookup builds the index and answers alike.
TEST_F(AllocFail, TheLookupThatBuildsTheIndexAnswersWhenItCannotBuildIt) {
    const std::string text = indexed_text(30);
    each_failure("second lookup of an indexed document", [&](long k) {
        zel_handle *h = zel_load_buf_opt(text.data(), text.size(), kOptions, kVerbatim);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(zel_get(h, "key29"), "value29");  // a scan
        const char *value = nullptr;
        const Shot s = call_armed(k, [&] { value = zel_get(h, "KEY7"); });
        EXPECT_STREQ(value, "value7");
        if (s.injected) {
            EXPECT_EQ(s.live_after, 0);
            EXPECT_EQ(s.foreign_frees, 0);
        }
        for (int i = 0; i < 30; i++) {
            EXPECT_STREQ(zel_get(h, ("key" + std::to_string(i)).c_str()),
                         ("value" + std::to_string(i)).c_str());
        }
        EXPECT_STREQ(zel_get(h, "DUP"), "first");
        EXPECT_STREQ(zel_get(h, "cl\xc3\xa9"), "wide");
        EXPECT_EQ(zel_unset(h, "dup"), 0);
        EXPECT_STREQ(zel_get(h, "dup"), "last");
        zel_unload(h);
    });
}

// Loading a document that gets an index fails cleanly at every allocation,
// and a load that succeeds finds every key.
TEST_F(AllocFail, IndexedLoadCleansUpAfterEachFailedAllocation) {
    const std::string text = indexed_text(60);
    fixture::write_file(path, text);
    for (bool file : {false, true}) {
        each_failure(file ? "zel_load_opt indexed" : "zel_load_buf_opt indexed", [&](long k) {
            auto load = [&] {
                return file ? zel_load_opt(path.c_str(), kOptions | ZEL_LOCK, kVerbatim)
                            : zel_load_buf_opt(text.data(), text.size(), kOptions, kVerbatim);
            };
            const LoadShot r = load_armed(k, load, [](zel_handle *h) {
                EXPECT_STREQ(zel_get(h, "KEY59"), "value59");
                EXPECT_STREQ(zel_get(h, "cl\xc3\xa9"), "wide");
                EXPECT_STREQ(zel_get(h, "DUP"), "first");
                EXPECT_EQ(zel_get_count(h), 63u);
            });
            if (r.shot.in_library) {
                EXPECT_FALSE(r.loaded);
            }
            EXPECT_TRUE(fixture::lock_is_free(path));
        });
    }
}

// Adding the n-th new key fails cleanly at every allocation, for every n up
// to well past the sizes where the index is built (a small document
// growing), grows its table, or grows its list of keys above 0x7F.  A failed
// add changes nothing; the same add then succeeds and every key is found.
TEST_F(AllocFail, AddsToAnIndexedDocumentChangeNothingWhenAnAllocationFails) {
    struct Growth {
        const char *name;
        int pairs;           // pairs in the loaded document
        const char *prefix;  // of the added keys
    };
    const Growth growths[] = {
        {"small document growing an index", 4, "new"},
        {"indexed document, new keys", 30, "new"},
        {"indexed document, new keys above 0x7F", 30, "n\xc3\xa9w"},
    };
    for (const Growth &g : growths) {
        const std::string text = indexed_text(g.pairs);
        for (int n = 0; n < 40; n++) {
            const std::string name = std::string(g.name) + ", key " + std::to_string(n);
            const std::string key = g.prefix + std::to_string(n);
            each_failure(name.c_str(), [&](long k) {
                zel_handle *h = zel_load_buf_opt(text.data(), text.size(), kOptions, kVerbatim);
                ASSERT_NE(h, nullptr);
                for (int i = 0; i < n; i++) {
                    ASSERT_EQ(zel_set(h, (g.prefix + std::to_string(i)).c_str(), "v"), 0);
                }
                // The second lookup builds the index of a large document.
                EXPECT_STREQ(zel_get(h, "KEY1"), "value1");
                EXPECT_STREQ(zel_get(h, "KEY0"), "value0");
                const std::string before = fixture::dump(h);
                int rc = 0;
                Shot s = call_armed(k, [&] { rc = zel_set(h, key.c_str(), "added"); });
                if (s.injected) {
                    EXPECT_EQ(rc, -ENOMEM);
                    EXPECT_EQ(s.live_after, 0);
                    EXPECT_EQ(s.foreign_frees, 0);
                    EXPECT_EQ(fixture::dump(h), before);
                    EXPECT_EQ(zel_get(h, key.c_str()), nullptr);
                    EXPECT_EQ(zel_set(h, key.c_str(), "added"), 0);
                } else {
                    EXPECT_EQ(rc, 0);
                }
                EXPECT_STREQ(zel_get(h, key.c_str()), "added");
                for (int i = 0; i < n; i++) {
                    EXPECT_STREQ(zel_get(h, (g.prefix + std::to_string(i)).c_str()), "v");
                }
                for (int i = 0; i < g.pairs; i++) {
                    EXPECT_STREQ(zel_get(h, ("KEY" + std::to_string(i)).c_str()),
                                 ("value" + std::to_string(i)).c_str());
                }
                EXPECT_STREQ(zel_get(h, "CL\xc3\xa9"), "wide");
                EXPECT_STREQ(zel_get(h, "DUP"), "first");
                zel_unload(h);
                EXPECT_EQ(still_live(), 0);
            });
        }
    }
}

// Sections of a document large enough for the index: pairs in sections of
// several spellings, one key in every section, and one name above 0x7F.
std::string indexed_section_text() {
    std::string text = "top = 0\n";
    for (int b = 0; b < 6; b++) {
        text += b % 2 ? "[Part" + std::to_string(b / 2) + "]\n" : "[part" + std::to_string(b / 2) + "]\n";
        text += "shared = s" + std::to_string(b) + "\n";
        for (int i = 0; i < 5; i++) text += "key" + std::to_string(5 * b + i) + " = v\n";
    }
    text += "[n\xc3\xa9]\nshared = wide\n";
    return text;
}

// The lookup in a section that builds the index answers by a scan when the
// build cannot allocate; and adding the n-th new section, for every n up to
// well past a regrowth of the table of section names, fails cleanly at
// every allocation: it changes nothing, and the same add then succeeds, or
// it stands without the table (when only the table could not grow), and
// every section's keys are found, by a scan where the table is gone.
TEST_F(AllocFail, SectionsOfAnIndexedDocumentChangeNothingWhenAnAllocationFails) {
    const std::string text = indexed_section_text();
    const uint32_t options = kOptions | ZEL_SECTIONS;
    each_failure("second lookup in a section", [&](long k) {
        zel_handle *h = zel_load_buf_opt(text.data(), text.size(), options, kVerbatim);
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(zel_get_in(h, "part0", "shared"), "s0");  // a scan
        const char *value = nullptr;
        const Shot s = call_armed(k, [&] { value = zel_get_in(h, "PART2", "shared"); });
        EXPECT_STREQ(value, "s4");
        if (s.injected) {
            EXPECT_EQ(s.live_after, 0);
            EXPECT_EQ(s.foreign_frees, 0);
        }
        EXPECT_STREQ(zel_get_in(h, "n\xc3\xa9", "SHARED"), "wide");
        EXPECT_STREQ(zel_get(h, "top"), "0");
        zel_unload(h);
    });
    int stood = 0;  // adds that stood although an allocation failed
    for (int n = 0; n < 24; n++) {
        const std::string name = "new sections, section " + std::to_string(n);
        each_failure(name.c_str(), [&](long k) {
            zel_handle *h = zel_load_buf_opt(text.data(), text.size(), options, kVerbatim);
            ASSERT_NE(h, nullptr);
            // The second lookup builds the index.
            EXPECT_STREQ(zel_get_in(h, "part0", "key0"), "v");
            EXPECT_STREQ(zel_get_in(h, "part0", "key1"), "v");
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(zel_set_in(h, ("new" + std::to_string(i)).c_str(), "shared", "v"), 0);
            }
            const std::string section = "NEW" + std::to_string(n);
            const std::string before = fixture::dump(h);
            int rc = 0;
            Shot s = call_armed(k, [&] { rc = zel_set_in(h, section.c_str(), "shared", "added"); });
            if (s.injected && rc != 0) {
                // It may keep the room it made in the tables, as every edit
                // with sections may; the unload below frees it.
                EXPECT_EQ(rc, -ENOMEM);
                EXPECT_EQ(fixture::dump(h), before);
                EXPECT_EQ(zel_get_in(h, section.c_str(), "shared"), nullptr);
                EXPECT_EQ(zel_set_in(h, section.c_str(), "shared", "added"), 0);
            } else {
                EXPECT_EQ(rc, 0);
                stood += s.injected;
            }
            EXPECT_STREQ(zel_get_in(h, section.c_str(), "SHARED"), "added");
            // The last block of a section already there takes its new keys.
            EXPECT_EQ(zel_set_in(h, "PART1", "later", "l"), 0);
            EXPECT_STREQ(zel_get_in(h, "part1", "later"), "l");
            for (int i = 0; i < n; i++) {
                EXPECT_STREQ(zel_get_in(h, ("new" + std::to_string(i)).c_str(), "shared"), "v");
            }
            for (int b = 0; b < 6; b++) {
                EXPECT_STREQ(zel_get_in(h, ("part" + std::to_string(b / 2)).c_str(), "shared"),
                             ("s" + std::to_string(b / 2 * 2)).c_str());
            }
            EXPECT_STREQ(zel_get_in(h, "n\xc3\xa9", "shared"), "wide");
            zel_unload(h);
            EXPECT_EQ(still_live(), 0);
        });
    }
    EXPECT_GT(stood, 0) << "no table of names failed to grow";
}

}  // namespace
