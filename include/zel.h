/*
 * zel.h - read and edit key=value configuration files in place.
 *
 * A handle holds one document: every line of a file or buffer, in order,
 * each with its own line ending.  Comments, blank lines and other text are
 * kept as they stood; pairs can be looked up, changed, added and removed;
 * a file handle can be committed back into the file it came from.
 *
 * Conventions:
 *  - Functions returning int give 0 on success and a negated errno value on
 *    failure (-EINVAL for a null handle or unusable argument, -ENOMEM when a
 *    copy cannot be made, otherwise the errno of the failing system call).
 *  - Loaders return a new handle, or null with errno saying why.
 *  - Strings handed out point into the handle.  They stay valid until that
 *    entry's value is replaced or the handle is unloaded.
 *  - Calls on one handle must not overlap, except queries (zel_get,
 *    zel_get_in, zel_get_count, zel_get_all), which may run in parallel with
 *    each other.
 *  - The library keeps no global state, starts no threads, prints nothing.
 */
#ifndef ZEL_H
#define ZEL_H

#include <stddef.h>
#include <stdint.h>

/* The version of these headers, from zel_version.h (installed beside this
 * file): ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR and ZEL_VERSION_PATCH are
 * integer constants, ZEL_VERSION_STRING is "MAJOR.MINOR.PATCH".  The
 * library that a program runs with tells its own through zel_version. */
#include "zel_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the library's exported functions; everything else is hidden. */
#if defined(__GNUC__) && __GNUC__ >= 4
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

/* ---- Types ------------------------------------------------------------ */

/* A loaded document.  Opaque; made by a loader, ended by zel_unload. */
typedef struct zel_handle zel_handle;

/* A cursor over the visible pairs, or over every line.  Opaque; made by
 * zel_enum_init, zel_enum_key or zel_enum_lines. */
typedef struct zel_enum zel_enum;

/* One key=value pair.  Both strings are NUL-terminated. */
typedef struct zel_item {
    const char *key;
    const char *value;
} zel_item;

/* ---- Option bits, given to the loaders and kept by the handle ---------- */

/* File loaders hold a flock on the file until zel_unload: exclusive, or
 * shared with ZEL_READ_ONLY. */
#define ZEL_LOCK             0x01u
/* Blanks (space, tab) around keys are ignored, in the text and in every
 * key argument. */
#define ZEL_TRIM_KEYS        0x02u
/* Blanks around values are ignored when parsing and when setting, except
 * for the keys of the verbatim-key list. */
#define ZEL_TRIM_VALUES      0x04u
/* Commit leaves out lines whose first non-blank character is '#'. */
#define ZEL_DROP_COMMENTS    0x08u
/* Commit leaves out the other text lines: blank lines, lines without '='. */
#define ZEL_DROP_OTHER_LINES 0x10u
/* Commit ends each line with its own ending; without it, every line gets
 * the handle's default ending (see zel_set_default_eol). */
#define ZEL_KEEP_EOL         0x20u
/* Keys compare byte for byte; without it, they compare ignoring case as
 * strcasecmp does in the caller's locale. */
#define ZEL_CASE_SENSITIVE   0x40u
/* File loaders open the file for reading only, so a file the caller may not
 * write can be loaded; with ZEL_LOCK the lock is a shared one, which other
 * read-only handles may hold at the same time while an exclusive holder
 * waits for them all (and they for it).  Edits work in memory; zel_commit
 * refuses with -EBADF.  Memory handles ignore it. */
#define ZEL_READ_ONLY        0x80u
/* With ZEL_LOCK, file loaders do not wait: when another handle, in this or
 * any process, holds a lock that conflicts, the load fails at once with
 * errno EWOULDBLOCK. */
#define ZEL_NO_WAIT          0x100u
/* Commit keeps the file's layout.  Keys and values are matched, returned
 * and enumerated exactly as without it (trimmed or not, as the other
 * options say), but a commit writes:
 *  - every line that no call changed byte for byte as it was read: its
 *    blanks, its key's own spelling and case, its ending;
 *  - a pair whose value was set to a different value as the line's own text
 *    up to where its old value began, the new value, then what followed the
 *    old value on that line (trailing blanks, ending): "name = 'a b'  "
 *    set to x becomes "name = x  ";
 *  - a pair set after zel_unset at its old line, in the same way;
 *  - a new pair as its neighbour is written, the last pair (not deleted) of
 *    the section it joins, or of the document without sections: with that
 *    pair's indentation when keys are trimmed, and with the blanks before
 *    and after its '=' when values are trimmed too ("\tname = x" brings
 *    "\tnew = 1"; after an empty value the blanks before the '=' stand for
 *    both); a verbatim key or an empty value gets no blank after the '='.
 *    In a section with no pair yet (a new section too) it is written as the
 *    nearest pair of the document is: the last written before it, else the
 *    first after it.  In a document without any pair left it is key=value,
 *    or "key = value" when keys and values are trimmed and the document's
 *    first pair, deleted, had blanks around its '=' (its first blank on each
 *    side is copied; not for a verbatim key);
 *  - a new section after a blank line, as with ZEL_SECTIONS alone, unless
 *    the document has headers after its first and none of them has a blank
 *    line among the lines between it and the pair or header before it (as
 *    git writes its files): then right after the line before.
 * Deleted and dropped lines are left out as without it.  Each line keeps its
 * own ending, as with ZEL_KEEP_EOL (a last line without one gains LF).  A
 * UTF-8 byte-order mark (EF BB BF) at the very start of the text is not part
 * of the first line, and a commit writes it back.  Setting a value to what
 * it already is (after trimming) changes nothing. */
#define ZEL_KEEP_LAYOUT      0x200u
/* Crash-safe commits for file handles (memory handles ignore it).  A commit
 * first writes the whole new document to a journal beside the file
 * (".NAME.zel-journal" in the directory of the path loaded, for a file
 * NAME; a relative path is taken from the working directory of the
 * moment), then overwrites the file in place as without the bit, and
 * removes the journal.  The file keeps its inode, owner, mode, hard links
 * and lock; the directory must be writable.  Whoever may read the file may
 * read its journal, and nobody but its owner may write it.
 * Every file load with ZEL_LOCK, and every load with this bit, looks for a
 * journal.  One that applies (of this very file, from a trusted owner, and
 * with the file in a state its commit could have left) is written over the
 * file and removed under an exclusive lock (ZEL_LOCK without
 * ZEL_READ_ONLY), and its document parsed instead of the file's bytes
 * without that lock, which writes nothing.  Anything else at its path but a
 * directory is removed under the exclusive lock, where it can be, and the
 * file's own bytes are parsed.  So a writer that loads with ZEL_LOCK alone
 * after a crash starts from the whole new document.
 * The guarantee: after a crash of the process or of the machine at any
 * moment of a journaled commit, the next locked or journaled load sees
 * either the whole old document or the whole new one, never a mix.  It
 * does not cover a program that writes the file without any lock between
 * the crash and that load.  A journal the loader may not read fails the
 * load with EACCES.  Without the bit, a crash during a commit can leave the
 * file partly rewritten. */
#define ZEL_JOURNAL          0x400u
/* The document has sections.  A line whose first non-blank byte is '[' and
 * whose last non-blank byte is ']' is a section header (also when it holds
 * '='); its name is the text between, without the blanks around it.  The
 * pairs before the first header are in the section "" (empty); a section
 * may have several blocks (headers of the same name), and its pairs are
 * those of all its blocks, in file order.  Section names compare as keys do
 * (ignoring case unless ZEL_CASE_SENSITIVE).  Headers are text lines:
 * zel_get_count, zel_get_all and enumeration see the pairs of every section,
 * as without the option; zel_enum_section tells a pair's section.
 * zel_get, zel_set, zel_add and zel_unset act on the section "" alone; the
 * _in functions on the section they are given.  A pair added to an existing
 * section is written after the last pair of the section's last block
 * (before the blank lines and comments that end that block), or after its
 * header when that block has no pair; one added to the section "" of a
 * document with headers but no pair before them, before the first line; one
 * added to a text without headers, after its last line, as without the
 * option.  A new section is written at the end as a header "[name]" and its
 * pairs, after a blank line unless what comes before ends with one (or, under
 * ZEL_KEEP_LAYOUT, the document writes its headers without one).
 * ZEL_DROP_OTHER_LINES keeps the headers. */
#define ZEL_SECTIONS         0x800u

/* File loaders refuse a path whose last component is a symbolic link
 * (errno ELOOP), as open(2) with O_NOFOLLOW does; links among the
 * directories before it are still followed.  Without it a link is followed
 * and the file it names is loaded, locked and committed (its journal lies
 * beside the link, in the directory of the path given).  Memory handles
 * ignore it. */
#define ZEL_NO_FOLLOW        0x1000u
/* Commit ends every line with the handle's default ending (see
 * zel_set_default_eol), whatever ending it was read with, ZEL_KEEP_EOL or
 * not.  Under ZEL_KEEP_LAYOUT every other byte of each line is written as
 * that option says, so only the endings that differ change.  Without
 * ZEL_KEEP_LAYOUT and ZEL_KEEP_EOL it changes nothing. */
#define ZEL_REWRITE_EOL      0x2000u
/* With ZEL_SECTIONS, a header may end in a comment, as in INI files: a ';'
 * or '#' after a blank, and what follows it, are no part of the line's
 * header ("[protocol]  ; Protocol configuration" is the header of the
 * section "protocol").  Without it such a line is text. */
#define ZEL_HEADER_COMMENTS  0x4000u

/* ---- Line endings ------------------------------------------------------ */

typedef enum zel_eol {
    ZEL_EOL_LF = 0,   /* "\n"   */
    ZEL_EOL_CR = 1,   /* "\r"   */
    ZEL_EOL_CRLF = 2  /* "\r\n" */
} zel_eol;

/* ---- Loading and release ----------------------------------------------- */

/* Loads `length` bytes of text (need not end in NUL) into a new handle.
 * `verbatim_keys`, if not null, is a list of keys ended by a null pointer
 * whose values are never trimmed; the handle keeps its own copy, so the
 * caller may free its data and list at once.  A memory handle has no file:
 * ZEL_LOCK takes no lock and zel_commit does nothing.
 * Returns null, with errno set and nothing left allocated, on failure:
 * EINVAL when `data` is null with a nonzero length or when the text holds a
 * NUL byte (it could not be written back unchanged); ENOMEM when memory runs
 * out. */
ZEL_API zel_handle *zel_load_buf_opt(const char *data, size_t length, uint32_t options,
                             const char *const *verbatim_keys);

/* zel_load_buf_opt without a verbatim-key list. */
ZEL_API zel_handle *zel_load_buf(const char *data, size_t length, uint32_t options);

/* Opens an existing file for reading and writing (it must be writable even
 * to be read, unless ZEL_READ_ONLY is given), reads it to its end and parses
 * it.  With ZEL_LOCK it first takes a flock on the file: exclusive, or
 * shared under ZEL_READ_ONLY; it waits for other holders, unless
 * ZEL_NO_WAIT is given.  Writers get their turn: while an exclusive load
 * waits, no new shared lock is granted (the readers already holding one
 * finish first), so readers that keep overlapping cannot keep a writer out.
 * The turn is an open-file-description lock (F_OFD_SETLKW) on one byte at
 * offset 2^63 - 2, far past any text, which a writer holds while it waits
 * and a reader while it takes its flock; a program holding an fcntl lock
 * over that byte holds up every locked load.  So a process that holds a
 * ZEL_READ_ONLY handle and loads the same file again waits for a writer
 * that waits for it: end the first handle first.  With ZEL_NO_WAIT a writer
 * takes no turn it would have to wait for.  Once the lock is held the path
 * must still name the file locked: if another program replaced it meanwhile
 * (a new file renamed over the path), the load lets go and starts again on
 * the file the path names now.  The file stays open, and locked, until zel_unload; the
 * descriptor is not inherited by child processes.
 * Returns null on failure, with nothing left open, locked or allocated and
 * errno set:
 *   ENOENT       the path names nothing (also: it vanished while waiting)
 *   EACCES       the file (or a directory on the way) may not be opened so
 *   EISDIR       the path names a directory
 *   ELOOP        ZEL_NO_FOLLOW and the path's last component is a
 *                symbolic link
 *   EINVAL       a null path; a FIFO, socket or device, which are refused
 *                before anything is read (a FIFO never makes this wait); or
 *                a NUL byte in the text
 *   EWOULDBLOCK  ZEL_LOCK | ZEL_NO_WAIT and another handle holds a lock
 *                that conflicts
 *   ENOMEM       memory ran out
 *   otherwise    the errno of the failing open, flock, fcntl, stat or
 *                read; with ZEL_LOCK or ZEL_JOURNAL also of reading a
 *                journal found (EACCES: one of a trusted owner that the
 *                caller may not read), or of writing it back and removing
 *                it (the journal then stays for the next load). */
ZEL_API zel_handle *zel_load_opt(const char *path, uint32_t options,
                         const char *const *verbatim_keys);

/* zel_load_opt without a verbatim-key list. */
ZEL_API zel_handle *zel_load(const char *path, uint32_t options);

/* Releases the lock, closes the file and frees the handle and everything
 * that came from it.  Never writes the file: edits not committed are lost.
 * Returns 0, also for a null handle. */
ZEL_API int zel_unload(zel_handle *handle);

/* ---- Queries ----------------------------------------------------------- */

/* Returns the value of the first visible pair whose key matches, or null
 * (also for a null handle or key).  The string belongs to the handle; a
 * later zel_set of the key may overwrite it in place or free it. */
ZEL_API const char *zel_get(const zel_handle *handle, const char *key);

/* Returns the number of visible pairs; 0 for a null handle. */
ZEL_API size_t zel_get_count(const zel_handle *handle);

/* Stores through `out` a new array of every visible pair, in file order,
 * then the added pairs in the order they were added, and returns its length.
 * The array is the caller's (free it with zel_free_items); the strings are
 * the handle's.  Returns 0 and leaves `out` untouched when there are no
 * pairs, when memory runs out, or for a null argument. */
ZEL_API size_t zel_get_all(const zel_handle *handle, zel_item **out);

/* Frees an array from zel_get_all; null is ignored. */
ZEL_API void zel_free_items(zel_item *items);

/* ---- Edits (in memory until zel_commit) --------------------------------- */

/* Sets the value of the first pair whose key matches, deleted or not (a
 * deleted key comes back at its old line), or appends a new pair.  Returns
 * 0; -EINVAL for a null argument, for a key or value holding CR or LF, for a
 * key holding '=' or starting with '#' (each would be written back as other
 * lines); -ENOMEM when a copy cannot be made, leaving the value as it was. */
ZEL_API int zel_set(zel_handle *handle, const char *key, const char *value);

/* Sets `count` pairs in order.  An item with a null key is skipped, a null
 * value means "".  Every item is tried; returns 0 when all succeeded, else
 * the result of the first that failed; -EINVAL for a null handle or items
 * or a count of 0. */
ZEL_API int zel_set_batch(zel_handle *handle, const zel_item *items, size_t count);

/* Removes the first visible pair whose key matches; its line is not written
 * at commit.  Returns 0, also when no pair matched; -EINVAL for a null
 * argument; -ENOMEM if a trimmed copy of the key cannot be made. */
ZEL_API int zel_unset(zel_handle *handle, const char *key);

/* Adds a pair whether or not the key is there: a new pair, never a change
 * to another.  When the key has visible pairs (as zel_get matches them; in
 * a handle with sections, in the section ""), the new one is written right
 * after the last of them, in the order zel_enum_next hands them out, and
 * after the pairs added there before it; otherwise it is written where
 * zel_set writes a new key.  Lookups and enumeration see it after every
 * pair loaded, as any added pair, so zel_get still gives the first copy.
 * Returns 0; -EINVAL for a null argument and for what zel_set refuses;
 * -ENOMEM when memory runs out, with nothing changed. */
ZEL_API int zel_add(zel_handle *handle, const char *key, const char *value);

/* ---- Sections (handles loaded with ZEL_SECTIONS) ----------------------- */

/* The _in functions work as zel_get, zel_set and zel_unset do (first match,
 * trimming, refusals, verbatim keys), on the pairs of one section only.
 * `section` is a section name; blanks around it are ignored, as they are
 * around the names of headers, and "" is the section before the first
 * header.  A null section, one holding ']', CR or LF (or, under
 * ZEL_HEADER_COMMENTS, a ';' or '#' after a blank, which its header would
 * read back as a comment), and a handle loaded without ZEL_SECTIONS are
 * refused: null from zel_get_in, -EINVAL from the others. */

/* Returns the value of the first visible pair of `section` whose key
 * matches, or null (also on refusal).  The string belongs to the handle, as
 * with zel_get. */
ZEL_API const char *zel_get_in(const zel_handle *handle, const char *section,
                               const char *key);

/* Sets the value of the first pair of `section` whose key matches, deleted
 * or not, or adds a pair to the section: after the last pair of its last
 * block, or, for a section the document does not have, in a new section
 * written at the end (see ZEL_SECTIONS).  Returns 0; -EINVAL on refusal, for
 * a null key or value, for a key or value zel_set refuses, and for a key
 * starting with '[' whose value ends with ']' (the line would read back as
 * a header); -ENOMEM when memory runs out, with nothing changed. */
ZEL_API int zel_set_in(zel_handle *handle, const char *section, const char *key,
                       const char *value);

/* zel_add within one section: the new pair is written right after the
 * last visible pair of `section` whose key matches, or, when the section
 * has none, where zel_set_in adds a pair (in a new section at the end for a
 * section the document does not have).  Returns 0; -EINVAL on refusal and
 * for what zel_set_in refuses; -ENOMEM when memory runs out, with nothing
 * changed. */
ZEL_API int zel_add_in(zel_handle *handle, const char *section, const char *key,
                       const char *value);

/* Removes the first visible pair of `section` whose key matches.  Returns 0,
 * also when none matched; -EINVAL on refusal or for a null key; -ENOMEM if
 * a trimmed copy of the key or name cannot be made. */
ZEL_API int zel_unset_in(zel_handle *handle, const char *section, const char *key);

/* Returns 1 when a header can be written for the section `name`, reading
 * back as that name and nothing more: the _in functions accept it on a
 * handle loaded without ZEL_HEADER_COMMENTS.  Returns 0 for a null name and
 * for one holding ']', CR or LF.  "" (the section before the first header)
 * and names with blanks around them (ignored, as around a header's name)
 * return 1.  Under ZEL_HEADER_COMMENTS the _in functions also refuse a name
 * holding ';' or '#' after a blank, which this call, knowing no handle,
 * does not judge.  Changes nothing; the name stays the caller's. */
ZEL_API int zel_section_name_valid(const char *name);

/* ---- Enumeration ------------------------------------------------------- */

/* Returns a new cursor over the visible pairs of `handle` (the same pairs in
 * the same order as zel_get_all), or null for a null handle or when memory
 * runs out.  The cursor is the caller's; end it with zel_enum_end. */
ZEL_API zel_enum *zel_enum_init(zel_handle *handle);

/* Stores through `out` the next visible pair and returns 0, or returns 1
 * when none is left; -EINVAL for a null argument.  The item is the handle's
 * own row: a later zel_set of its key shows through it, and an item of an
 * added pair becomes invalid when a new pair is added.  Edits between calls
 * take effect on the rest of the walk. */
ZEL_API int zel_enum_next(zel_enum *cursor, zel_item **out);

/* Returns the name of the section of the pair zel_enum_next handed out
 * last: "" for the section before the first header, and for every pair of a
 * handle loaded without ZEL_SECTIONS.  Null before the first pair and for a
 * null cursor.  The string belongs to the handle and lives as long as it. */
ZEL_API const char *zel_enum_section(const zel_enum *cursor);

/* Returns a new cursor over the visible copies of `key`: the pairs whose
 * key matches it as zel_get matches (trimmed, with or without case), in
 * section `section` or, when `section` is null, in the whole document, in
 * the order of zel_enum_next.  It is walked with zel_enum_next and
 * zel_enum_section and ended with zel_enum_end.  The walk is of the copies
 * visible when the cursor is made: a copy removed before the walk reaches
 * it is skipped, and one added later (zel_add) is not handed out, so a walk
 * that adds copies ends.  A null `key` with a section walks every visible
 * pair of that section instead, in the same order and under the same rules
 * (zel_enum_set and zel_enum_unset act on the pair handed out).
 * The caller owns the cursor.  Returns null, with errno set, on failure:
 * EINVAL for a null handle, a null key with a null section, and for a
 * non-null section that the _in functions refuse (a handle without
 * ZEL_SECTIONS; ']', CR or LF); ENOMEM when memory runs out. */
ZEL_API zel_enum *zel_enum_key(zel_handle *handle, const char *section, const char *key);

/* Sets the value of the pair the cursor (of either kind) handed out last,
 * as zel_set sets a pair's value: trimmed as zel_set trims, refused as
 * zel_set refuses it, and as the pair's own row, so it shows through the
 * item handed out (whose old value string may be freed).  Returns 0;
 * -EINVAL for a null argument, before the first pair, for a value holding
 * CR or LF, and under ZEL_SECTIONS for a value ending with ']' when the key
 * starts with '['; -ENOENT when the pair was removed since it was handed
 * out; -ENOMEM when a copy cannot be made, leaving the value as it was.
 * A line that is no pair (zel_enum_lines) is refused with -EINVAL. */
ZEL_API int zel_enum_set(zel_enum *cursor, const char *value);

/* Removes the pair the cursor handed out last, or, on a cursor from
 * zel_enum_lines, the line (a comment, a blank line, other text); its line
 * is not written at commit, and the walk goes on after it.  Returns 0, also
 * when it was removed already; -EINVAL for a null cursor, before the first
 * pair, and for a section header, whose removal would move its pairs to the
 * section before. */
ZEL_API int zel_enum_unset(zel_enum *cursor);

/* Returns a new cursor over every line of the document in the order a
 * commit would write them: the loaded lines and the added pairs and headers
 * where they are written, not the lines removed (lines the drop options
 * leave out at commit are handed out; the blank line written before a new
 * section is no line of the document's and is not).  zel_enum_next hands
 * out each line as an item: a pair as the other cursors do, any other line
 * (a comment, a blank line, other text, a section header) with a null
 * `value` and, as `key`, the line's text as read, without its ending.
 * zel_enum_section tells each line's section (a header's is the one it
 * opens); zel_enum_set sets a pair handed out, zel_enum_unset removes a
 * pair or a line, and zel_enum_insert adds a pair after it.  The walk is of
 * the lines there when the cursor is made: one removed before the walk
 * reaches it is skipped, one added later is not handed out.  The caller
 * owns the cursor.
 * Returns null, with errno set, on failure: EINVAL for a null handle,
 * ENOMEM when memory runs out. */
ZEL_API zel_enum *zel_enum_lines(zel_handle *handle);

/* Adds a pair after the line a cursor from zel_enum_lines handed out last
 * (also one removed since), in that line's section: a new pair, never a
 * change to another.  After a loaded line it is written right after it, and
 * after the pairs zel_add or zel_enum_insert placed right after that line
 * before, in the order they were added; after an added pair, where that
 * pair is written, after the pairs added at that place later than it.
 * Under ZEL_KEEP_LAYOUT it is spelt as ZEL_KEEP_LAYOUT spells a new pair
 * placed there (after a pair as that pair; after another line as the
 * nearest pair).  The walk goes on after it: the next zel_enum_next hands out the
 * line that came after the one handed out, and zel_enum_section,
 * zel_enum_set and zel_enum_unset act on the new pair until then.  Lookups
 * and zel_enum_init see it after every pair loaded, as any added pair.
 * Returns 0; -EINVAL for a null argument, before the first line, for what
 * zel_add refuses, and for a cursor from zel_enum_init or zel_enum_key,
 * which walk pairs, not lines (zel_add and zel_add_in add a copy after a
 * key's last); -ENOMEM when memory runs out, with nothing changed.  An item
 * of an added row handed out before may become invalid, as after zel_add. */
ZEL_API int zel_enum_insert(zel_enum *cursor, const char *key, const char *value);

/* Returns 1 when the line a cursor from zel_enum_lines handed out last is a
 * section header of a handle loaded with ZEL_SECTIONS (one the document
 * had or one a call added for a new section), and 0 when it is any other
 * line or a pair (the pair zel_enum_insert added, until the next step).
 * On a cursor from zel_enum_init or zel_enum_key, which hand out pairs
 * only, it returns 0.  Returns -EINVAL for a null cursor and before the
 * first line or pair.  Changes nothing. */
ZEL_API int zel_enum_is_header(const zel_enum *cursor);

/* Frees the cursor (it may outlive its handle for this call only).
 * Returns 0, or -EINVAL for a null cursor. */
ZEL_API int zel_enum_end(zel_enum *cursor);

/* ---- Persistence ------------------------------------------------------- */

/* Writes the document back into its file, in place: every line that is not
 * deleted or dropped, in order, then the added pairs, each with its ending.
 * The file keeps its inode, owner, mode and lock.  Returns 0 once the whole
 * document has reached the disk; otherwise the negated errno of the first
 * failing step.  When the space a longer document needs cannot be reserved
 * (-ENOSPC, -EDQUOT), or the document is longer than the process's file-size
 * limit (RLIMIT_FSIZE: -EFBIG, whatever the file's own length), nothing is
 * written and the file keeps its previous bytes; a failure once writing has
 * begun can leave it partly rewritten.  After any failure the handle is
 * intact and a later commit can retry.  A memory handle: 0, nothing done.  A handle loaded with
 * ZEL_READ_ONLY: -EBADF, nothing written.  -EINVAL for a null handle.
 * With ZEL_JOURNAL the journal's steps come first.  A journal of an earlier
 * commit of this file that still applies (that commit failed once the
 * file's writing began) is first written over the file and removed, as a
 * load would.  Anything else at the journal's path is removed; what cannot
 * be fails the commit before anything is written: a directory (-EISDIR),
 * a symbolic link, FIFO, socket or device (-EEXIST), a file the caller may
 * not remove (-EPERM, -EACCES).  When the journal cannot be made (the
 * directory not writable, no space, a name too long for the journal's
 * name: -ENAMETOOLONG) the result is that errno and the file is untouched.
 * A commit that fails before the file's writing began leaves no journal (one
 * it cannot remove it empties, and an empty one is never applied), so a
 * refused document never takes effect later.  When a failure comes once the
 * file's writing began, the journal stays beside it, and the next locked
 * load writes the whole new document; a retry of the commit does too.  A
 * failure to remove the journal afterwards is the result as well (the file
 * then holds the whole new document).  A journaled commit reads the file's
 * bytes once more and holds, besides the document, those from the first
 * one it changes to the file's end. */
ZEL_API int zel_commit(zel_handle *handle);

/* Writes the document to the open descriptor `fd`, exactly the bytes
 * zel_commit would write into the file, from the descriptor's current
 * offset; it neither touches the handle's own file nor changes the handle.
 * Works for every handle, a memory handle too.  Short writes and
 * interrupted calls are continued.  The document is never held whole
 * twice: its bytes go out as they are made.  Returns 0
 * once every byte was handed to `fd`; -EINVAL for a null handle or a
 * negative `fd`; -ENOMEM when memory runs out before anything is written;
 * otherwise the negated errno of the failing write(2), when part of the
 * document may already have been written (on a non-blocking descriptor,
 * -EAGAIN).  The descriptor stays the caller's. */
ZEL_API int zel_write_to(zel_handle *handle, int fd);

/* The ending of the first line that zel_commit and zel_write_to would
 * write for the document as it is now: a zel_eol code (ZEL_EOL_LF,
 * ZEL_EOL_CR or ZEL_EOL_CRLF).  Lines the drop options leave out do not
 * count, added pairs count where they are written, and the ending is the
 * one that line is written with (its own, or the default ending, as the
 * options say).  Returns -ENOENT when no line would be written, -ENOMEM
 * when memory runs out, -EINVAL for a null handle.  Changes nothing. */
ZEL_API int zel_first_eol(const zel_handle *handle);

/* Chooses the ending for pairs added from now on and, without ZEL_KEEP_EOL
 * or ZEL_KEEP_LAYOUT (or with ZEL_REWRITE_EOL), for every line at commit.
 * The default after loading is ZEL_EOL_LF.
 * Returns 0, or -EINVAL for a null handle or an unknown code. */
ZEL_API int zel_set_default_eol(zel_handle *handle, uint32_t eol);

/* The path of the journal that a ZEL_JOURNAL commit of the file at `path`
 * writes, and that locked and journaled loads of it look for: for a file
 * NAME, ".NAME.zel-journal" in the directory `path` names it in (relative
 * when `path` is).  Returns a new string, which the caller frees with
 * free(); null, with errno set, on failure: EINVAL for a null or empty
 * path, ENOMEM when memory runs out.  Looks at no file. */
ZEL_API char *zel_journal_path(const char *path);

/* ---- Version ----------------------------------------------------------- */

/* Returns the version of the library in use as "MAJOR.MINOR.PATCH": a
 * string of the library's own, never null, never to be freed or changed.
 * It can be newer than the ZEL_VERSION_STRING of the headers a program was
 * compiled with.  Never fails. */
ZEL_API const char *zel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
