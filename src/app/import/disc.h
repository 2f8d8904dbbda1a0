#pragma once
// The disc dialog's one operation at a time: its state (`DiscState`, pushed as `disc-state`),
// the scan, cancellation, the lookup of a scanned study for a further action, and the start-up
// clean-up of copies that a crash interrupted. Disc access itself happens in the disc worker.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/import/disc_state.h"
#include "app/library/signed_in.h"
#include "app/shell/app.h"
#include "optical/protocol.h"
#include "optical/worker.h"

namespace kestrova {

inline constexpr const char* kDiscBusyText = "Дождитесь завершения операции с диском или отмените её";
inline constexpr const char* kDiscAccountChangedText = "Кабинет изменился. Проверьте диск заново";
inline constexpr const char* kDiscChooseStudyText = "Выберите исследование после проверки диска";
inline constexpr const char* kDiscCancelledText =
    "Операция отменена. Незавершённая копия не добавлена. Можно начать заново";
inline constexpr const char* kDiscInterruptedText =
    "Предыдущее копирование с диска было прервано. Проверьте диск и начните заново";
inline constexpr const char* kDiscMarkerName = ".ks-disc.json";

// Bound operations.
Result<Json> DiscStatus(App& app);
Result<Json> ScanDisc(App& app, const std::string& drive);
Result<Json> CancelDisc(App& app);

// A deep copy of the state; the empty state when nobody is signed in or another account owns it.
Json discSnapshot(App& app);

// Starts an operation in its running status ("scanning", "copying", "opening"); pushes nothing.
Result<discBegun> beginDisc(App& app, const std::string& status);
// Ends operation `id`: `status` on success, "error" or "cancelled" by `error`; always pushes.
void endDisc(App& app, const std::string& id, const std::string& status, const Status& error);
void discProgress(App& app, const std::string& id, const std::string& step, const std::string& phase,
                  std::int64_t done, std::int64_t total);
void emitDisc(App& app);
bool discActive(App& app);
// The request for a further action on a study of the last scan (the caller sets `action`).
Result<optical::Request> discRequest(App& app, const std::string& studyID);
// One worker action with this program (or the options' worker) as the worker.
optical::DiscRun runDiscWorker(App& app, const Context& ctx, const std::function<void(const optical::Event&)>& progress,
                               const optical::Request& request);
// Start-up: removes the stages of interrupted copies and tells their owner, if signed in.
void recoverDisc(App& app);

Status RegisterDisc(App& app, webview::Bindings& table);

}  // namespace kestrova
