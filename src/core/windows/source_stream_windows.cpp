#include "core/windows/source_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/windows/com_object.h"

namespace kestrova::core {

namespace {

class sourceStream final : public ComObject<IStream> {
 public:
  sourceStream(std::shared_ptr<const ByteSource> source, std::uint64_t offset, std::uint64_t length)
      : source_(std::move(source)), begin_(offset), length_(length) {}

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer) return STG_E_INVALIDPOINTER;
    std::lock_guard lock(mu_);
    if (at_ >= length_ || count == 0) return count == 0 ? S_OK : S_FALSE;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - at_));
    auto bytes = source_->ReadAt(begin_ + at_, n);
    if (!bytes || bytes->empty() || bytes->size() > n) return STG_E_READFAULT;
    std::memcpy(buffer, bytes->data(), bytes->size());
    at_ += bytes->size();
    if (read) *read = static_cast<ULONG>(bytes->size());
    return bytes->size() == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::lock_guard lock(mu_);
    std::int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<std::int64_t>(at_); break;
      case STREAM_SEEK_END: base = static_cast<std::int64_t>(length_); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    const std::int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    at_ = static_cast<std::uint64_t>(to);
    if (position) position->QuadPart = at_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return STG_E_REVERTED; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = length_;
    stat->grfMode = STGM_READ;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  ~sourceStream() override = default;
  void* Find(REFIID riid) override {
    return IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream) ? static_cast<IStream*>(this)
                                                                                     : nullptr;
  }

  std::mutex mu_;  // a source takes one read at a time
  std::shared_ptr<const ByteSource> source_;
  const std::uint64_t begin_;
  const std::uint64_t length_;
  std::uint64_t at_ = 0;
};

}  // namespace

IStream* NewSourceStream(std::shared_ptr<const ByteSource> source, std::uint64_t offset, std::uint64_t length) {
  return new sourceStream(std::move(source), offset, length);
}

}  // namespace kestrova::core
