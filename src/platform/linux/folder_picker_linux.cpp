/*
 * Lets the user pick folders in GTK's native chooser and returns them as paths.
 * NativePickImportFolders asks showPicker for a pickResult; showPicker settles which thread may
 * touch GTK, and runPicker builds the dialog there and blocks until it is answered. The picked
 * paths then pass through limitPickedFolders, while a GTK that cannot start becomes an error.
 */
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dialogs.h"
#include "platform/linux/gtk_owner.h"

namespace kestrova::platform {

PickFoldersFunc PickImportFolders = NativePickImportFolders;

namespace {

// Cancelling leaves shown true and chosen empty; shown stays false only if GTK could not
// initialise.
struct pickResult {
  bool shown = false;
  std::vector<std::filesystem::path> chosen;
};

// On the thread that owns GTK's main context.
pickResult runPicker() {
  pickResult r;
  if (!gtk_init_check(nullptr, nullptr)) return r;
  r.shown = true;
  const std::string title(kPickFoldersTitle);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), gtkOwnerWindow(),
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Выбрать", "Отмена");
  auto* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);  // file-system folders only
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // The list and its strings belong to this code, so each name is copied into a path and freed
    // before the nodes go.
    GSList* names = gtk_file_chooser_get_filenames(fc);
    for (GSList* n = names; n; n = n->next) {
      r.chosen.emplace_back(static_cast<const char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
  }
  g_object_unref(chooser);
  while (gtk_events_pending()) gtk_main_iteration();
  return r;
}

// GTK is touched only by the thread that runs its main loop: when another thread runs it, the
// picker is handed over there and this thread waits; otherwise this thread takes the loop.
pickResult showPicker() {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) return runPicker();
  if (g_main_context_acquire(ctx)) {
    pickResult r = runPicker();
    g_main_context_release(ctx);
    return r;
  }
  struct job {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<pickResult> result;
  };
  auto j = std::make_shared<job>();
  // The callback holds its own reference, which the destroy notifier deletes.
  auto* held = new std::shared_ptr<job>(j);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& jb = *static_cast<std::shared_ptr<job>*>(data);
        pickResult r = runPicker();
        std::lock_guard lock(jb->mu);
        jb->result = std::move(r);
        jb->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<job>*>(data); });
  // Locked only after the invoke: if the loop's owner has let go meanwhile, GLib may run the
  // callback on this thread, and it takes the same mutex. The predicate then finds the result
  // already set.
  std::unique_lock lock(j->mu);
  j->cv.wait(lock, [&] { return j->result.has_value(); });
  return std::move(*j->result);
}

}  // namespace

Result<std::vector<std::filesystem::path>> NativePickImportFolders() {
  pickResult r = showPicker();
  if (!r.shown) return Fail(Error(kPickerUnavailableText));
  return limitPickedFolders(std::move(r.chosen));
}

}  // namespace kestrova::platform
