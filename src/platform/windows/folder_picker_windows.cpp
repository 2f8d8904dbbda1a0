// The CT import's folder picker: the shell's file-open dialog in multi-select folder mode.
#include <windows.h>
#include <shobjidl.h>

#include "core/windows/wide.h"
#include "platform/dialogs.h"
#include "platform/windows/owner_window.h"

namespace kestrova::platform {

// A variable, so the picker can be swapped for another function with the same signature.
PickFoldersFunc PickImportFolders = NativePickImportFolders;

namespace {

// Folders only, file-system ones, several at once, that exist; links taken as they are and
// nothing added to the recent list.
constexpr FILEOPENDIALOGOPTIONS kPickFolderOptions = FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_ALLOWMULTISELECT |
                                                     FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_NODEREFERENCELINKS |
                                                     FOS_DONTADDTORECENT;
// Pins the combined value, so a change to the flags above stops the build until this number is
// changed too.
static_assert(kPickFolderOptions == 0x02101A60);

// Owns one COM reference and gives it back on scope exit, which covers the early returns below.
// Don't copy it: both copies would release the same reference.
template <class T>
struct released {
  T* p = nullptr;
  ~released() {
    if (p) p->Release();
  }
};

Error failed(HRESULT hr) { return pickerFailure(static_cast<std::uint32_t>(hr)); }

Result<std::vector<std::filesystem::path>> runPicker() {
  released<IFileOpenDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  reinterpret_cast<void**>(&dialog.p));
  if (FAILED(hr)) return Fail(failed(hr));
  FILEOPENDIALOGOPTIONS options = 0;
  if (hr = dialog.p->GetOptions(&options); FAILED(hr)) return Fail(failed(hr));
  // Added to the options read just before, so the dialog's defaults stay in force.
  if (hr = dialog.p->SetOptions(options | kPickFolderOptions); FAILED(hr)) return Fail(failed(hr));
  const std::wstring title = core::WideFromUtf8(kPickFoldersTitle);
  if (hr = dialog.p->SetTitle(title.c_str()); FAILED(hr)) return Fail(failed(hr));
  hr = dialog.p->Show(ownerWindow());
  // Closing the dialog without a choice is an empty list, not an error.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::vector<std::filesystem::path>{};
  if (FAILED(hr)) return Fail(failed(hr));
  released<IShellItemArray> items;
  if (hr = dialog.p->GetResults(&items.p); FAILED(hr)) return Fail(failed(hr));
  DWORD count = 0;
  if (hr = items.p->GetCount(&count); FAILED(hr)) return Fail(failed(hr));
  // Hands over a list of the same length with empty paths, so no names are fetched for an
  // oversized selection.
  if (count > kMaxPickedFolders) return limitPickedFolders(std::vector<std::filesystem::path>(count));
  std::vector<std::filesystem::path> chosen;
  for (DWORD i = 0; i < count; ++i) {
    released<IShellItem> item;
    if (hr = items.p->GetItemAt(i, &item.p); FAILED(hr)) return Fail(failed(hr));
    wchar_t* path = nullptr;
    if (hr = item.p->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr)) return Fail(failed(hr));
    // Copied because the shell's string is freed next.
    chosen.emplace_back(std::wstring(path));
    ::CoTaskMemFree(path);
  }
  return chosen;
}

}  // namespace

Result<std::vector<std::filesystem::path>> NativePickImportFolders() {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // A failed start must not be paired with CoUninitialize; S_FALSE, COM already being set up on
  // this thread, isn't a failure and is paired.
  if (FAILED(init)) return Fail(failed(init));
  // A separate function, so its COM pointers are released before COM is shut down.
  auto chosen = runPicker();
  ::CoUninitialize();
  if (!chosen) return chosen;
  return limitPickedFolders(std::move(*chosen));
}

}  // namespace kestrova::platform
