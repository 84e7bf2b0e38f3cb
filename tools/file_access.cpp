// The tool's file access: reading a file or standard input under the lock,
// the document written out to read it back, and loading a file for a
// command, for an edit under the exclusive lock, or for a preview.
#include "cli.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel_cli {
namespace {

// Closes a descriptor when it goes out of scope.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Reads from `fd` to the end.  Returns 0 or the errno of the failed read.
int read_to_end(int fd, std::string &text) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// The document as zel_write_to gives it, read back from an anonymous file.
// Returns 0 or an errno.
int document_text(const zel::document &doc, std::string &text) {
    descriptor fd(::memfd_create("zel-document", MFD_CLOEXEC));
    if (fd.get() < 0) return errno;
    if (const int written = -zel_write_to(doc.handle(), fd.get()); written != 0) return written;
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return errno;
    return read_to_end(fd.get(), text);
}

// The ending of the first line of the document as a commit would write it
// (LF when it writes none, or when that cannot be told for want of memory).
zel::eol first_ending(const zel::document &doc) {
    std::error_code ec;
    return doc.first_eol(ec).value_or(zel::eol::lf);
}

namespace {

// A load that waits for the lock on a thread of its own, for --wait.
struct waiting_load {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    zel::document doc;
    std::error_code ec;
};

}  // namespace

// Loads FILE with the library: under the lock (shared with ZEL_READ_ONLY
// in `options`) unless --no-lock, waiting for it as --wait says.
//
// With --wait SECONDS (more than 0) the load waits for the lock as it does
// without --wait, in the library's queue, on a thread of its own, while this
// one waits for it until the time is up.  A writer that tried again and
// again instead would hold no turn between its tries, and readers that keep
// overlapping could keep it out for ever.  When the time is up the load is
// left waiting (the thread owns all it uses) and the tool ends without it;
// a lock it gets meanwhile goes with the process.
std::error_code open_document(const std::string &path, std::uint32_t options, const arguments &args,
                              zel::document &doc) {
    if (!args.no_lock) options |= ZEL_LOCK;
    std::error_code ec;
    if (args.no_lock || !args.wait || *args.wait <= 0) {
        if (args.wait) options |= ZEL_NO_WAIT;
        doc = zel::document::open(path, options, args.verbatim, ec);
        return ec;
    }
    auto load = std::make_shared<waiting_load>();
    std::thread([load, path, options, verbatim = args.verbatim] {
        std::error_code err;
        zel::document opened = zel::document::open(path, options, verbatim, err);
        const std::lock_guard<std::mutex> hold(load->lock);
        load->doc = std::move(opened);
        load->ec = err;
        load->done = true;
        load->ended.notify_one();
    }).detach();
    std::unique_lock<std::mutex> hold(load->lock);
    if (!load->ended.wait_for(hold, std::chrono::duration<double>(*args.wait),
                              [&] { return load->done; })) {
        return std::make_error_code(std::errc::operation_would_block);
    }
    doc = std::move(load->doc);
    return load->ec;
}

// Checks that a reading command got FILE and exactly `words` positional
// words in all, then reads and parses FILE into `doc`.
int load_for_reading(const char *command, const arguments &args, std::size_t words,
                     zel::document &doc) {
    const std::vector<std::string> &pos = args.positional;
    if (pos.size() < words)
        return usage(std::string(command) + ": missing " + (pos.size() < 2 ? "FILE" : "KEY"));
    if (pos.size() > words)
        return usage(std::string(command) + ": unexpected argument '" + pos[words] + "'");
    const std::string &path = pos[1];

    std::error_code ec;
    if (path != "-") {
        // A journal left by an edit with --journal that was cut short holds
        // the whole document the file may hold only in part: read that.
        ec = open_document(path, ZEL_READ_ONLY | ZEL_JOURNAL | args.options, args, doc);
        if (ec) return fail(path, reason(ec, not_plain_or_nul), file_error);
        return ok;
    }
    std::string text;
    if (int err = read_to_end(STDIN_FILENO, text); err != 0)
        return fail(display_name(path), std::strerror(err), file_error);
    doc = zel::document::parse(text, args.options, args.verbatim, ec);
    if (ec) return fail(display_name(path), reason(ec, nul_byte), file_error);
    return ok;
}

// Each line keeps its layout; with --eol, every line gets that ending, so
// only the endings that differ change.
std::uint32_t edit_options(const arguments &args) {
    const std::uint32_t options = args.options | ZEL_KEEP_EOL;
    return args.have_eol ? options | ZEL_REWRITE_EOL : options;
}

// Whether the write may change the file where no pair changed.
bool rewrites_lines(const arguments &args) {
    return args.have_eol || (args.options & (ZEL_DROP_COMMENTS | ZEL_DROP_OTHER_LINES));
}

// Whether `bytes` parse into the document that `doc` was loaded as: the
// same text written back under the edit's options.
bool same_document(const std::string &bytes, const zel::document &doc, const arguments &args) {
    std::error_code ec;
    const zel::document copy = zel::document::parse(bytes, edit_options(args), args.verbatim, ec);
    std::string a, b;
    return !ec && document_text(copy, a) == 0 && document_text(doc, b) == 0 && a == b;
}

namespace {

// Creates FILE, empty, with mode 0666 less the umask; one made at the same
// time by another program is as good.
int create_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) return errno;
    if (fd >= 0) ::close(fd);
    return 0;
}

}  // namespace

// The path of the journal of a journaled commit of FILE, as the library
// names it; empty when that cannot be told (no memory).
std::string journal_path(const std::string &path) {
    std::error_code ec;
    return zel::journal_path(path, ec);
}

// What stands at the journal's path of FILE ("a directory", "a FIFO", ...),
// or nothing.
std::optional<std::string> at_journal_path(const std::string &path) {
    struct stat st;
    if (::lstat(journal_path(path).c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (!S_ISREG(st.st_mode)) return "a device";
    return st.st_uid == ::geteuid() ? "a file" : "a file of another user";
}

namespace {

bool has_journal(const std::string &path) { return at_journal_path(path).has_value(); }

// Says on standard error that something stands at the journal's path of
// FILE that the load just made did not apply, so that a plain edit does not
// pass over it in silence.
void note_journal_left(const arguments &args, const std::string &path) {
    const std::optional<std::string> what = at_journal_path(path);
    if (!what) return;
    const std::string why = args.no_lock
                                ? "without the lock it is not applied, and the file may be "
                                  "partly rewritten by an edit cut short"
                                : "it is no journal of this file that could be applied, and was "
                                  "left as it is";
    std::fprintf(stderr, "zel: %s: note: %s stands at %s: %s\n", path.c_str(), what->c_str(),
                 journal_path(path).c_str(), why.c_str());
}

// Reads all of the plain file FILE, opened so that a FIFO cannot block;
// what is not a plain file is refused.  Returns 0 or an errno.
int read_plain_file(const std::string &path, const arguments &args, std::string &text) {
    const int follow = (args.options & ZEL_NO_FOLLOW) ? O_NOFOLLOW : 0;
    descriptor fd(::open(path.c_str(), O_RDONLY | follow | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return errno;
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return errno;
    if (S_ISDIR(opened.st_mode)) return EISDIR;
    if (!S_ISREG(opened.st_mode)) return EINVAL;
    return read_to_end(fd.get(), text);
}

// Reads all of FILE for a preview, or standard input for "-".  Unless
// --no-lock the library holds the shared lock meanwhile: a read-only load
// takes it as every locked load does, behind a writer waiting for its turn
// and for as long as --wait says, and lets it go once the bytes are read.
// They are read here rather than written out of that document, in which a
// last line without an ending would gain one.  Returns 0 or an errno.
int read_file(const std::string &path, const arguments &args, std::string &text) {
    if (path == "-") return read_to_end(STDIN_FILENO, text);
    zel::document holder;
    if (!args.no_lock) {
        const std::error_code ec =
            open_document(path, ZEL_READ_ONLY | (args.options & ZEL_NO_FOLLOW), args, holder);
        // A file that is not plain, or holds a NUL byte, gives no document:
        // the read tells which, and its bytes make no document either.
        if (ec && ec != std::errc::invalid_argument) return ec.value();
    }
    return read_plain_file(path, args, text);
}

// Reads FILE for a preview (see read_file) and parses it; a missing file
// that set would create reads as empty.
int load_for_preview(const arguments &args, bool setting, edit &e) {
    // A journal left by a journaled edit cut short will be written over the
    // file by the next one, before its edits: the bytes read here would not
    // be what that edit starts from.
    if ((args.options & ZEL_JOURNAL) && has_journal(e.path)) {
        return fail(e.path,
                    "a journal of an edit cut short stands beside it; no preview until an "
                    "edit with --journal finishes it",
                    file_error);
    }
    const int err = read_file(e.path, args, e.before);
    e.before_known = err == 0 || err == ENOENT;
    if (err == ENOENT && args.existing)
        return absent(args, e.path, "no such file (nothing is created with --existing)");
    e.created = err == ENOENT && setting;
    if (err != 0 && !e.created) {
        return fail(display_name(e.path),
                    reason(std::error_code(err, std::generic_category()), not_plain), file_error);
    }
    std::error_code ec;
    e.doc = zel::document::parse(e.before, edit_options(args), args.verbatim, ec);
    if (ec) return fail(display_name(e.path), reason(ec, nul_byte), file_error);
    return ok;
}

}  // namespace

// Loads FILE for an edit with the library's exclusive lock (unless
// --no-lock).  set creates a missing file, unless --existing (run_set has
// made sure that every pair will be accepted).
//
// An edit that rewrites lines also reads the file's bytes, while the
// library holds the lock, to tell afterwards whether its write changes
// them.  They count only when they make the document the library loaded: a
// program that takes no lock may have changed the file meanwhile.
int load_for_editing(const arguments &args, bool setting, edit &e) {
    if (args.preview != arguments::preview_mode::none) return load_for_preview(args, setting, e);
    std::error_code ec = open_document(e.path, edit_options(args), args, e.doc);
    if (ec == std::errc::no_such_file_or_directory && args.existing)
        return absent(args, e.path, "no such file (nothing is created with --existing)");
    if (ec == std::errc::no_such_file_or_directory && setting) {
        if (int err = create_file(e.path); err != 0)
            return fail(e.path, std::strerror(err), file_error);
        e.created = true;
        ec = open_document(e.path, edit_options(args), args, e.doc);
    }
    if (ec) return fail(e.path, reason(ec, not_plain_or_nul), file_error);
    if (rewrites_lines(args)) {
        e.before_known = read_plain_file(e.path, args, e.before) == 0 &&
                         same_document(e.before, e.doc, args);
    }
    // A journaled edit refuses what stands there when it commits.
    if (!(args.options & ZEL_JOURNAL)) note_journal_left(args, e.path);
    return ok;
}

}  // namespace zel_cli
