/*
 * Opens documents read-only, inspects paths, moves a finished copy to its final name, and lets the
 * user pick a program for a file. ReadOnlyFile owns one descriptor: Open fills it, moves hand it
 * on, and the destructor closes it. Read and Rewind work on the descriptor's own position, while
 * ReadAt leaves that position alone. Failed system calls are reported with errno, saved before
 * anything else can overwrite it. OpenFileWith goes through showChooser, which runs the GTK dialog
 * on the thread that owns the main context and blocks the caller until it ends.
 */
#include "core/paths.h"
#include "platform/documents.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/folders.h"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.regular = S_ISREG(st.st_mode);
  i.size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds only: two changes within one second give the same value.
  i.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  i.device = static_cast<std::uint64_t>(st.st_dev);
  i.inode = static_cast<std::uint64_t>(st.st_ino);
  return i;
}

// The GTK program chooser; true when it ran (chosen or cancelled).
bool runChooser(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_MODAL, file);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  bool ok = true;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
    if (app != nullptr) {
      // A one-element list on the stack; launching does not take over the list or the file, so
      // file is released once, at the end.
      GList files{file, nullptr, nullptr};
      ok = g_app_info_launch(app, &files, nullptr, nullptr);
      // gtk_app_chooser_get_app_info hands over a reference, which has to be given back.
      g_object_unref(app);
    }
  }
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  g_object_unref(file);
  return ok;
}

// GTK only on the thread of its main loop: handed over when another thread runs it.
bool showChooser(const fs::path& path) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) return runChooser(path);
  if (g_main_context_acquire(ctx)) {
    const bool ok = runChooser(path);
    g_main_context_release(ctx);
    return ok;
  }
  struct job {
    fs::path path;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;
  };
  auto j = std::make_shared<job>();
  // The job keeps its own copy of the path and is shared with the callback, so neither side
  // depends on the other's stack.
  j->path = path;
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& jb = *static_cast<std::shared_ptr<job>*>(data);
        const bool a = runChooser(jb->path);
        std::lock_guard lock(jb->mu);
        jb->answer = a;
        jb->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<job>(j), [](gpointer data) { delete static_cast<std::shared_ptr<job>*>(data); });
  std::unique_lock lock(j->mu);
  j->cv.wait(lock, [&] { return j->answer.has_value(); });
  return *j->answer;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(std::exchange(o.handle_, kNoHandle)) {}
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed first, or it would leak; the source is left with
    // kNoHandle, so its destructor closes nothing.
    if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}
ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const fs::path& path) {
  // The system reads a path up to its first NUL, so a path with one inside would name a different
  // file.
  if (core::CutByNul(path)) return Fail(Error::System("open", EINVAL, kFileOpenFailedText));
  // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error::System("open", err, kFileOpenFailedText));
  }
  return ReadOnlyFile(fd);
}

Result<FileInfo> ReadOnlyFile::Info() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    const int err = errno;
    return Fail(Error::System("fstat", err, kFileInfoFailedText));
  }
  return infoOf(st);
}

Result<std::string> ReadOnlyFile::Read(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // One read may return less than asked, so it repeats until n bytes or the end: with n = 10 and 4
  // bytes left, it reads 4, then 0, and returns 4 bytes.
  while (got < n) {
    const ssize_t r = ::read(static_cast<int>(handle_), out.data() + got, n - got);
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(Error::System("read", err, kFileReadFailedText));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> ReadOnlyFile::ReadAt(std::uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(static_cast<int>(handle_), out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Fail(Error::System("pread", err, kFileReadFailedText));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Status ReadOnlyFile::Rewind() {
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
    const int err = errno;
    return Fail(Error::System("lseek", err, kFileReadFailedText));
  }
  return Ok();
}

Result<EntryInfo> LookAt(const fs::path& path) {
  if (core::CutByNul(path)) return Fail(Error::System("lstat", EINVAL, kFileCheckFailedText));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A missing entry is an answer, not a failure: the default EntryInfo is returned. A link is
    // described itself, since lstat does not follow it.
    if (err == ENOENT) return EntryInfo{};
    return Fail(Error::System("lstat", err, kFileCheckFailedText));
  }
  return EntryInfo{true, infoOf(st)};
}

Status CommitDocumentCopy(const fs::path& temporary, const fs::path& target, bool replace) {
  if (core::CutByNul(temporary) || core::CutByNul(target)) return Fail(Error::System("rename", EINVAL, kDocumentSaveFailedText));
  // RENAME_NOREPLACE makes the check and the rename one step, so a target that appears at the last
  // moment is kept and reported as EEXIST.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(Error::System("renameat2", err, kDocumentTargetAppearedText));
    return Fail(Error::System("renameat2", err, kDocumentSaveFailedText));
  }
  // The new name is on the disk once its folder is.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so an error from here on means an unconfirmed flush, with the
  // document under its new name.
  if (dir < 0) {
    const int err = errno;
    return Fail(Error::System("open", err, kDocumentFlushFailedText));
  }
  const int rc = ::fsync(dir);
  // Read before close, which may change errno.
  const int err = errno;
  ::close(dir);
  if (rc != 0) return Fail(Error::System("fsync", err, kDocumentFlushFailedText));
  return Ok();
}

Status OpenFileWith(const fs::path& path) {
  if (core::CutByNul(path)) return Fail(Error::System("open-with", EINVAL, kOpenWithFailedText));
  if (!showChooser(path)) return Fail(Error(kOpenWithFailedText));
  return Ok();
}

}  // namespace kestrova::platform
