// The feature modules the shell creates and wires. Each entry is a factory that receives its
// collaborators and returns its operations, the ones listed beside each name; the shell calls
// them without checking, so every entry must be here. Adding a feature means importing its
// factory here and calling its operations from the shell.
import { createRecordsView } from "./records.js";
import { createAccountMenu } from "./account.js";
import { createAppExit } from "./app-exit.js";
import { createPatientCard } from "./card.js";
import { createDownloadQueue } from "./download-queue.js";
import { createViewerDialogs } from "./viewer-dialogs.js";
import { createStudyDeletion } from "./study-deletion.js";
import { createLocalOpening } from "./local-opening.js";
import { createViewerControl } from "./viewer-control.js";
import { createViewerReminder } from "./viewer-reminder.js";
import { createAppUpdate } from "./app-update.js";
import { createDocumentViewer } from "./documents.js";
import { createImageEditor } from "./image-editor.js";
import { createOnlineOpening } from "./online-opening.js";
import { createStudyImport } from "./study-import.js";
import { createOnlineSavesMenu } from "./online-saves.js";
import { createOnlineInvitesMenu } from "./online-invites.js";
import { createDisc } from "./disc.js";
import { createImportedRecordEditor } from "./imported-record.js";

export const factories = {
  // reset(keepLayout), suspend(), show(filter) -> Promise, renderLocal(), backgroundCheck(),
  // refreshIndicators(), click(el) -> handled
  createRecordsView,
  // update(), close(), render(page) -> Promise, dropBonusRun(), showsBonusForm(), busy(), click(el)
  createAccountMenu,
  // render(), resetPreview(), closeFileMenu(), finishPendingOpens(), clearPending(), click(el)
  createPatientCard,
  createStudyDeletion, // onProgress(p), busy(), click(el); the card calls open(study)
  createViewerDialogs, // refresh() (= update), busy() (= deletionBusy while shown), click(el) (= act), showVersions(), showInstalled({missing})
  createDownloadQueue, // refresh(), count(), show()
  createLocalOpening, // refresh() (= sync), open(study, version), busy()
  createViewerControl, // takeState(s) (= sync), refresh(), focus(key), action(key, force), isOpen(key), status()
  createDocumentViewer, // close(); the card calls open(study)
  createImageEditor, // forceClose(), forgetCounts(); the card calls open(study), showGallery(study), busy()
  createAppUpdate, // takeState(s) (= sync), check(), busy(), ready()
  createViewerReminder, // recheck() (= sync)
  createStudyImport, // reset(), onProgress(p), busy(), open(), click(el)
  createDisc, // onState(s), sync(p), show(), hide()
  createImportedRecordEditor, // reset(), busy(); the card calls show(section)
  createAppExit, // subscribes to app-exit-request itself
  createOnlineOpening, // takeState(s), refresh(), closeMenus(), busy(), click(el)
  createOnlineSavesMenu, // close(), refreshBadges(), busy(), click(el)
  createOnlineInvitesMenu, // close(), sync(), click(el)
};
