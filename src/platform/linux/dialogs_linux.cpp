/*
 * Shows message boxes through GTK and reports which button was pressed. The public calls build a
 * request, make its texts valid UTF-8 and give it to showBox, which finds the thread allowed to
 * touch GTK and has runBox put up the dialog there. The answer travels back as a number, where 0
 * is kept for a box that could not be shown. NativeConfirm turns that 0 into an error, while
 * ShowStartupError falls back to stderr.
 */
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/dialogs.h"
#include "platform/linux/gtk_owner.h"

namespace kestrova::platform {

ConfirmFunc Confirm = NativeConfirm;

namespace {

using boxRequest = MessageBoxRequest;

// GTK wants valid UTF-8 where the Windows box would show a replacement character.
std::string validText(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  // g_utf8_make_valid returns a new block, so the text is copied out before g_free.
  std::string v = valid;
  g_free(valid);
  return v;
}

boxRequest valid(boxRequest r) {
  r.title = validText(r.title);
  r.text = validText(r.text);
  return r;
}

// Runs on the thread that owns GTK's main context. 0 when no box could be shown.
int runBox(const boxRequest& r) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;
  const unsigned buttons = r.flags & 0xF;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  switch (r.flags & 0xF0) {
    case kBoxIconError: type = GTK_MESSAGE_ERROR; break;
    case kBoxIconQuestion: type = GTK_MESSAGE_QUESTION; break;
    case kBoxIconWarning: type = GTK_MESSAGE_WARNING; break;
    case kBoxIconInformation: type = GTK_MESSAGE_INFO; break;
    default: break;
  }
  GtkWindow* owner = gtkOwnerWindow();
  // The text goes in as an argument of "%s", so a percent sign in it is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(owner, owner ? GTK_DIALOG_MODAL : GtkDialogFlags(0), type,
                                             GTK_BUTTONS_NONE, "%s", r.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  std::vector<int> answers;
  auto add = [&](const char* label, int answer) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label, answer);
    answers.push_back(answer);
  };
  int onClose = kAnswerOk;
  switch (buttons) {
    case kBoxOkCancel:
      add("ОК", kAnswerOk);
      add("Отмена", kAnswerCancel);
      onClose = kAnswerCancel;
      break;
    case kBoxYesNoCancel:
      add("Да", kAnswerYes);
      add("Нет", kAnswerNo);
      add("Отмена", kAnswerCancel);
      onClose = kAnswerCancel;
      break;
    case kBoxYesNo:
      add("Да", kAnswerYes);
      add("Нет", kAnswerNo);
      // A question with only Yes and No cannot be dismissed on Windows; closing it says No.
      onClose = kAnswerNo;
      break;
    default:
      add("ОК", kAnswerOk);
      break;
  }
  // The second button becomes the default only if there is one: with Yes and No and the flag set,
  // def is 1 and the default answer is No; with a lone OK button it stays 0.
  const std::size_t def = (r.flags & kBoxDefaultButton2) && answers.size() > 1 ? 1 : 0;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), answers[def]);
  if (owner == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only starts the teardown; handling the pending events lets the window leave the
  // screen even if no main loop runs afterwards.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  // GTK reports a closed window with a negative response, which becomes onClose; button answers
  // must therefore stay above 0.
  return response > 0 ? response : onClose;
}

// GTK is touched only by the thread that runs its main loop: when another thread runs it,
// the box is handed over there and this thread waits; otherwise this thread takes the loop.
int showBox(const boxRequest& r) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) return runBox(r);
  if (g_main_context_acquire(ctx)) {
    const int answer = runBox(r);
    g_main_context_release(ctx);
    return answer;
  }
  struct job {
    const boxRequest* request;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> answer;
  };
  auto j = std::make_shared<job>();
  j->request = &r;
  // The callback holds a shared_ptr of its own, so the mutex outlives its unlock even if the
  // waiting thread has already returned. The request needs no copy, because this thread waits
  // until the answer is set.
  auto* held = new std::shared_ptr<job>(j);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& jb = *static_cast<std::shared_ptr<job>*>(data);
        const int a = runBox(*jb->request);
        std::lock_guard lock(jb->mu);
        jb->answer = a;
        jb->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<job>*>(data); });
  std::unique_lock lock(j->mu);
  j->cv.wait(lock, [&] { return j->answer.has_value(); });
  return *j->answer;
}

}  // namespace

GtkWindow* gtkOwnerWindow() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_transient_for(w) == nullptr &&
        gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) {
      found = w;
    }
  }
  // Frees the list alone; the windows still belong to GTK, and found is borrowed.
  g_list_free(all);
  return found;
}

Result<int> NativeConfirm(const std::string& title, const std::string& text, unsigned flags) {
  const int answer = showBox(valid(confirmBox(title, text, flags)));
  if (answer == 0) return Fail(Error(kConfirmFailedText));
  return answer;
}

void ShowStartupError(const Error& error) {
  const boxRequest box = valid(startupErrorBox(error));
  if (showBox(box) == 0) std::fprintf(stderr, "Kestrova: %s\n", box.text.c_str());
}

}  // namespace kestrova::platform
