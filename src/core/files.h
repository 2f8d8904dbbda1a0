#pragma once
// The safe file primitives: every path the program reads from the data folder, writes, moves or
// deletes passes through these. They hold no state and take no lock; each caller decides the
// folder that bounds it. All OS work goes through Fs().
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestrova::core {

// True only when `path` lies strictly inside `base` (`base` itself is not). Lexical: both are
// made absolute against the current folder with "." and ".." resolved; no link is resolved,
// which is why callers pair it with NoLinks.
bool Within(const std::filesystem::path& base, const std::filesystem::path& path);

// Within by the Windows rules, on UTF-8 texts with either separator: drive letters and UNC
// shares, elements compared without regard to letter case, a different volume is never within.
// Relative paths are taken against `currentFolder` (absolute); without it they give false.
bool WithinWindows(std::string_view base, std::string_view path, std::string_view currentFolder = {});

// The refusal of a path that reaches through a link: a symbolic link, a reparse point, or a file
// that has another name elsewhere (a hard link).
Error LinkError(const std::filesystem::path& path);

// Success when no existing component of the absolute path, from the path itself up to the root,
// is a symbolic link or a reparse point. Components still to be created are fine.
Status NoLinks(const std::filesystem::path& path);

// Removes `path` and everything below it, only when it lies strictly inside `base` and is free of
// links. A missing `path` is success; links inside the tree are removed, never followed.
Status RemoveManaged(const std::filesystem::path& base, const std::filesystem::path& path);

// Replaces the whole content; a crash leaves the old or the new content. Temp file ".ks-write-<random>"
// beside the target, permission, write, fsync, close, rename over the target, fsync the folder.
// Missing parent folders are created with 0700. A failure leaves the target untouched.
Status AtomicWrite(const std::filesystem::path& path, std::string_view bytes, unsigned permission = 0600);

// The name of the temporary file that AtomicWrite leaves when it is killed between its write and
// its rename: ".ks-write-" and a decimal number. A write check (".ks-write-check-...") is not one.
bool AtomicWriteLeftoverName(std::string_view name);
// Removes `path` when it is such a leftover: that name on a plain file (no folder, link or
// device). True when it was one and is gone, false when it is none; a failed removal is an error.
// Only for a folder whose writers cannot be running meanwhile.
Result<bool> RemoveAtomicWriteLeftover(const std::filesystem::path& path);

// Writes one piece of the content; a failure shows in what AtomicWriteInPieces returns.
using PutPiece = std::function<void(std::string_view)>;
// AtomicWrite of content made while it is written: `produce` hands the pieces to `put` in order
// and each starts on its way to the disk at once. The target is replaced only when `produce`
// succeeds; its error, or else the first write's, is returned.
Status AtomicWriteInPieces(const std::filesystem::path& path, const std::function<Status(const PutPiece&)>& produce,
                           unsigned permission = 0600);

// Moves a file or folder to `to`, which must not exist yet (an empty folder counts), flushing
// both folders. Never copies: a move to another volume fails.
Status MoveNew(const std::filesystem::path& from, const std::filesystem::path& to);

// Whole file; a missing file fails with ErrorKind::NotFound.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Whether anything (a link too) stands at `path`; a missing entry is no failure.
Result<bool> EntryExists(const std::filesystem::path& path);

}  // namespace kestrova::core
