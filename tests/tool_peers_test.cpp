// The files the zel tool writes, read by the programs they are for: GLib's
// key-file parser and desktop-file-validate for a desktop entry,
// systemd-analyze for a unit, git for a git config.  Each row edits a small
// real-looking file and has the file's own program judge the result; the
// rows that add a key before the first header on purpose show that each
// judge does refuse or ignore what the tool refuses to write by default.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <glib.h>

#include "fixture.hpp"

namespace {

using fixture::read_file;
using fixture::write_file;

struct ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (the first word found on PATH unless it holds a '/') in
// `dir` with standard input from /dev/null, and waits for it within the
// fixture's bound; a program still running then is killed and fails.
ran run(const std::string &dir, const std::vector<std::string> &argv) {
    const std::string out = dir + "/peer.out", err = dir + "/peer.err";
    fixture::Child child([&] {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0 || ::chdir(dir.c_str()) != 0) return 127;
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char *> words;
        for (const std::string &w : argv) words.push_back(const_cast<char *>(w.c_str()));
        words.push_back(nullptr);
        ::execvp(words[0], words.data());
        return 127;
    });
    ran r;
    r.status = child.wait(fixture::kMust);
    if (r.status < 0) ADD_FAILURE() << argv[0] << " did not finish in time";
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// GLib's verdict on a key file: the error message, or "" when it loads; and
// the value of `group`/`key` when asked for and there.
std::string glib_load(const std::string &path, const char *group = nullptr,
                      const char *key = nullptr, std::string *value = nullptr) {
    GKeyFile *kf = g_key_file_new();
    GError *error = nullptr;
    std::string verdict;
    if (!g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &error)) {
        verdict = error != nullptr ? error->message : "not loaded";
        g_clear_error(&error);
    } else if (group != nullptr && value != nullptr) {
        if (gchar *v = g_key_file_get_value(kf, group, key, nullptr)) {
            *value = v;
            g_free(v);
        }
    }
    g_key_file_free(kf);
    return verdict;
}

const std::string desktop_entry =
    "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor %F\nActions=new-window;\n\n"
    "[Desktop Action new-window]\nName=New Window\nExec=editor --new-window\n";
const std::string unit =
    "[Unit]\nDescription=Demo daemon\n\n[Service]\nType=simple\nExecStart=/bin/true\n\n"
    "[Install]\nWantedBy=multi-user.target\n";
const std::string git_config =
    "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
    "[remote \"origin\"]\n\turl = https://example.org/demo.git\n";

struct peer_case {
    const char *name;
    const char *file;      // its name, which some judges read
    std::string text;
    std::vector<std::string> zel;  // the tool's arguments; "@" is the file
    int zel_status;
    // Judges the file after the edit; `dir` is where it lies.
    std::function<void(const std::string &dir, const std::string &path)> judge;
};

void desktop_entry_valid(const std::string &dir, const std::string &path) {
    EXPECT_EQ(glib_load(path), "");
    const ran v = run(dir, {"desktop-file-validate", path});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

void unit_clean(const std::string &dir, const std::string &path) {
    EXPECT_EQ(glib_load(path), "");
    const ran v = run(dir, {"systemd-analyze", "verify", path});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.err, "");
}

std::function<void(const std::string &, const std::string &)> git_reads(const std::string &key,
                                                                        const std::string &value) {
    return [key, value](const std::string &dir, const std::string &path) {
        const ran list = run(dir, {"git", "config", "--file", path, "--list"});
        EXPECT_EQ(list.status, 0) << list.err;
        const ran get = run(dir, {"git", "config", "--file", path, key});
        EXPECT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(get.out, value + "\n");
    };
}

// git_reads, and the file's bytes are those `git config --file` writes for
// the same key into a copy of `text`.
std::function<void(const std::string &, const std::string &)> git_writes(
    const std::string &text, const std::string &key, const std::string &value) {
    return [text, key, value](const std::string &dir, const std::string &path) {
        git_reads(key, value)(dir, path);
        const std::string copy = dir + "/by-git";
        write_file(copy, text);
        const ran set = run(dir, {"git", "config", "--file", copy, key, value});
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(read_file(path), read_file(copy));
    };
}

// The key is gone for git, and the file's bytes are those `git config
// --unset` leaves of a copy of `text`.
std::function<void(const std::string &, const std::string &)> git_unsets(const std::string &text,
                                                                         const std::string &key) {
    return [text, key](const std::string &dir, const std::string &path) {
        EXPECT_EQ(run(dir, {"git", "config", "--file", path, "--get", key}).status, 1);
        const std::string copy = dir + "/by-git";
        write_file(copy, text);
        const ran unset = run(dir, {"git", "config", "--file", copy, "--unset", key});
        EXPECT_EQ(unset.status, 0) << unset.err;
        EXPECT_EQ(read_file(path), read_file(copy));
    };
}

// Every value git reads for `key`, one a line (`git config --get-all`).
std::function<void(const std::string &, const std::string &)> git_reads_all(
    const std::string &key, const std::string &values) {
    return [key, values](const std::string &dir, const std::string &path) {
        const ran all = run(dir, {"git", "config", "--file", path, "--get-all", key});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(all.out, values);
    };
}

const std::string git_lines =
    "[core]\n\tbare = false\n\tsparse\n\tpager = less \\\n  -R\n[alias]\n"
    "\tlg = \"log \\\n --oneline\"\n\tst = status\n";

const peer_case cases[] = {
    {"desktop entry: a key set in its section", "app.desktop", desktop_entry,
     {"-s", "Desktop Entry", "set", "@", "Hidden", "true"}, 0,
     [](const std::string &dir, const std::string &path) {
         desktop_entry_valid(dir, path);
         std::string hidden;
         EXPECT_EQ(glib_load(path, "Desktop Entry", "Hidden", &hidden), "");
         EXPECT_EQ(hidden, "true");
     }},
    {"desktop entry: a key without a section is refused", "app.desktop", desktop_entry,
     {"set", "@", "Hidden", "true"}, 2, desktop_entry_valid},
    {"desktop entry: a key put before the first header on purpose is refused by both",
     "app.desktop", desktop_entry, {"-s", "", "set", "@", "Hidden", "true"}, 0,
     [](const std::string &dir, const std::string &path) {
         EXPECT_NE(glib_load(path), "");
         EXPECT_EQ(run(dir, {"desktop-file-validate", path}).status, 1);
     }},
    {"unit: a key set in [Service]", "demo.service", unit,
     {"-s", "Service", "set", "@", "Type", "forking"}, 0, unit_clean},
    {"unit: a command over two lines set on one", "demo.service",
     "[Unit]\nDescription=Demo\n\n[Service]\nExecStart=/bin/true \\\n  --version\n",
     {"-s", "Service", "set", "@", "ExecStart", "/bin/false"}, 0,
     [](const std::string &dir, const std::string &path) {
         unit_clean(dir, path);
         EXPECT_EQ(read_file(path), "[Unit]\nDescription=Demo\n\n[Service]\nExecStart=/bin/false\n");
     }},
    // zel reads WantedBy in [Unit] (the dialect tests), as systemd does.
    {"unit: a header a value goes on over is part of the value", "demo.service",
     "[Unit]\nDescription=Demo \\\n[Install]\nWantedBy=multi-user.target\n",
     {"-s", "Unit", "get", "@", "WantedBy"}, 0,
     [](const std::string &dir, const std::string &path) {
         const ran v = run(dir, {"systemd-analyze", "verify", path});
         // "Unknown key 'WantedBy' in section [Unit], ignoring." (older
         // releases quote the names otherwise).
         for (const char *word : {"Unknown key", "WantedBy", "Unit"}) {
             EXPECT_NE(v.err.find(word), std::string::npos) << v.err;
         }
     }},
    {"unit: [service] is refused", "demo.service", unit,
     {"-s", "service", "set", "@", "Type", "forking"}, 2, unit_clean},
    {"unit: a key put before the first header on purpose is ignored", "demo.service", unit,
     {"-s", "", "set", "@", "Type", "forking"}, 0,
     [](const std::string &dir, const std::string &path) {
         const ran v = run(dir, {"systemd-analyze", "verify", path});
         EXPECT_NE(v.err.find("Assignment outside of section"), std::string::npos) << v.err;
     }},
    {"git config: a key added as its neighbours are", "config", git_config,
     {"-s", "core", "set", "@", "editor", "vim"}, 0, git_reads("core.editor", "vim")},
    {"git config: --eol keeps the layout", "config", git_config,
     {"--eol", "lf", "-s", "core", "set", "@", "bare", "true"}, 0, git_reads("core.bare", "true")},
    {"git config: a new section", "config", git_config,
     {"-s", "user", "set", "@", "name", "A U Thor"}, 0, git_reads("user.name", "A U Thor")},
    {"git config: a new subsection is written as git writes it", "config", git_config,
     {"-s", "branch \"main\"", "set", "@", "remote", "origin"}, 0,
     git_writes(git_config, "branch.main.remote", "origin")},
    {"git config: a value over two lines set on one, as git sets it", "config", git_lines,
     {"--dialect", "git", "set", "@", "core.pager", "more"}, 0,
     git_writes(git_lines, "core.pager", "more")},
    {"git config: a quoted value over two lines set", "config", git_lines,
     {"--dialect", "git", "set", "@", "alias.lg", "log --graph"}, 0,
     git_writes(git_lines, "alias.lg", "log --graph")},
    {"git config: a value over two lines removed whole", "config", git_lines,
     {"--dialect", "git", "unset", "@", "alias.lg"}, 0, git_unsets(git_lines, "alias.lg")},
    {"git config: a key alone set, as git sets it", "config", git_lines,
     {"--dialect", "git", "set", "@", "core.sparse", "false"}, 0,
     git_writes(git_lines, "core.sparse", "false")},
    {"git config: a key alone removed", "config", git_lines,
     {"--dialect", "git", "unset", "@", "core.sparse"}, 0, git_unsets(git_lines, "core.sparse")},
    {"git config: another copy after a value over two lines", "config", git_lines,
     {"--dialect", "git", "set", "--add", "@", "core.pager", "most"}, 0,
     git_reads_all("core.pager", "less   -R\nmost\n")},
    // zel reads m in [a] (the dialect tests), as git does.
    {"git config: a header a value goes on over is part of the value", "config",
     "[a]\n\tk = v \\\n[x]\n\tm = 1\n", {"--dialect", "git", "get", "@", "a.m"}, 0,
     git_reads("a.m", "1")},
    {"git config: a key before the first header is in no section", "config", git_config,
     {"-s", "", "set", "@", "editor", "vim"}, 0,
     [](const std::string &dir, const std::string &path) {
         const ran list = run(dir, {"git", "config", "--file", path, "--list"});
         EXPECT_EQ(list.out.rfind("editor=vim\n", 0), 0u) << list.out;
         EXPECT_EQ(run(dir, {"git", "config", "--file", path, "core.editor"}).status, 1);
     }},
};

// The files the tool writes are read by their own programs as meant.
TEST(ToolPeers, FilesReadByTheirOwnPrograms) {
    for (const peer_case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture::TempDir tmp;
        const std::string path = tmp.file(c.file);
        write_file(path, c.text);
        std::vector<std::string> argv{ZEL_TOOL};
        for (const std::string &a : c.zel) argv.push_back(a == "@" ? path : a);
        const ran tool = run(tmp.path(), argv);
        EXPECT_EQ(tool.status, c.zel_status) << tool.err;
        if (c.zel_status != 0) {
            EXPECT_EQ(read_file(path), c.text);
        }
        c.judge(tmp.path(), path);
    }
}

}  // namespace
