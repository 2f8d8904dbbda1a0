/*
 * Assembles a DICOM file in memory from chained calls. The file meta group and the data set grow
 * in separate buffers, the first in explicit little endian whatever the encoding, the second in
 * the encoding chosen at construction; Build joins them. Elements come out in the order of the
 * calls, with no sorting or check of tags. Sequences and items are kept on a stack, so each End
 * closes the innermost one still open and must be paired with its Begin.
 */
#include "support/dicom_builder.h"

#include <fstream>
#include <stdexcept>

#include "core/paths.h"

namespace kestrova::test {
namespace {

// In explicit encodings these VRs are followed by two reserved bytes and a 32-bit length; the
// others have a 16-bit length. A VR missing here gets the short form.
bool longVR(std::string_view vr) {
  for (std::string_view v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV"})
    if (v == vr) return true;
  return false;
}

}  // namespace

std::string_view TransferSyntaxOf(DICOMEncoding encoding) {
  switch (encoding) {
    case DICOMEncoding::ImplicitLittle: return kImplicitLittleUID;
    case DICOMEncoding::ExplicitBig: return kExplicitBigUID;
    case DICOMEncoding::ExplicitLittle: break;
  }
  return kExplicitLittleUID;
}

DICOMBuilder::DICOMBuilder(DICOMEncoding dataSet) : encoding_(dataSet) {}

DICOMBuilder& DICOMBuilder::WithoutPreamble() {
  preamble_ = false;
  return *this;
}

void DICOMBuilder::u16(std::string& out, std::uint16_t v, bool big) const {
  const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>(v >> 8);
  out.push_back(big ? hi : lo);
  out.push_back(big ? lo : hi);
}

void DICOMBuilder::u32(std::string& out, std::uint32_t v, bool big) const {
  if (big) {
    u16(out, static_cast<std::uint16_t>(v >> 16), true);
    u16(out, static_cast<std::uint16_t>(v & 0xFFFF), true);
  } else {
    u16(out, static_cast<std::uint16_t>(v & 0xFFFF), false);
    u16(out, static_cast<std::uint16_t>(v >> 16), false);
  }
}

// Group and element are swapped separately, not as one 32-bit number: (7FE0,0010) in little endian
// is E0 7F 10 00.
void DICOMBuilder::tag(std::string& out, std::uint16_t group, std::uint16_t element, bool big) const {
  u16(out, group, big);
  u16(out, element, big);
}

DICOMBuilder& DICOMBuilder::Meta(std::uint16_t element, std::string_view vr, std::string_view value) {
  std::string v(value);
  // DICOM values have even length; the padding is added first so that the length written below
  // counts it.
  if (v.size() % 2 != 0) v.push_back('\0');
  tag(meta_, 0x0002, element, false);
  meta_.append(vr);
  if (longVR(vr)) {
    u16(meta_, 0, false);
    u32(meta_, static_cast<std::uint32_t>(v.size()), false);
  } else {
    u16(meta_, static_cast<std::uint16_t>(v.size()), false);
  }
  meta_ += v;
  return *this;
}

DICOMBuilder& DICOMBuilder::StandardMeta(std::string_view sopClass) {
  // The explicit size is needed because the value starts with a NUL, at which a plain C string
  // would end.
  Meta(0x0001, "OB", std::string("\0\1", 2));
  Meta(0x0002, "UI", sopClass);
  return TransferSyntax(TransferSyntaxOf(encoding_));
}

// Writes the tag, the VR where the encoding has one, and the length. Returns the offset of the
// length field, which End needs to fill in a length known only later.
std::size_t DICOMBuilder::header(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                 std::uint32_t length) {
  const bool big = encoding_ == DICOMEncoding::ExplicitBig;
  tag(data_, group, element, big);
  // Implicit encoding stores no VR and has a 32-bit length for every element, so `vr` is neither
  // written nor checked here.
  if (encoding_ == DICOMEncoding::ImplicitLittle) {
    const std::size_t at = data_.size();
    u32(data_, length, false);
    return at;
  }
  if (vr.size() != 2) throw std::logic_error("a VR has two letters");
  data_.append(vr);
  if (longVR(vr)) {
    u16(data_, 0, big);
    const std::size_t at = data_.size();
    u32(data_, length, big);
    return at;
  }
  if (length > 0xFFFF) throw std::logic_error("a short VR holds at most 65535 bytes");
  const std::size_t at = data_.size();
  u16(data_, static_cast<std::uint16_t>(length), big);
  return at;
}

// Writes the value as given, without padding or byte swapping; Text pads and US and UL order their
// bytes before calling it.
DICOMBuilder& DICOMBuilder::Bytes(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                  std::string_view value) {
  header(group, element, vr, static_cast<std::uint32_t>(value.size()));
  data_.append(value);
  return *this;
}

DICOMBuilder& DICOMBuilder::Text(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                 std::string_view value) {
  std::string v(value);
  // The padding depends on the VR: a UID takes a NUL, other text a space, so "DOE^J" becomes six
  // bytes.
  if (v.size() % 2 != 0) v.push_back(vr == "UI" ? '\0' : ' ');
  return Bytes(group, element, vr, v);
}

DICOMBuilder& DICOMBuilder::US(std::uint16_t group, std::uint16_t element, std::uint16_t value) {
  std::string v;
  u16(v, value, encoding_ == DICOMEncoding::ExplicitBig);
  return Bytes(group, element, "US", v);
}

DICOMBuilder& DICOMBuilder::UL(std::uint16_t group, std::uint16_t element, std::uint32_t value) {
  std::string v;
  u32(v, value, encoding_ == DICOMEncoding::ExplicitBig);
  return Bytes(group, element, "UL", v);
}

// Writes only the header, so the stated length need not match what follows. In explicit encodings
// a short VR still throws above 65535.
DICOMBuilder& DICOMBuilder::Header(std::uint16_t group, std::uint16_t element, std::string_view vr,
                                   std::uint32_t length) {
  header(group, element, vr, length);
  return *this;
}

DICOMBuilder& DICOMBuilder::BeginSequence(std::uint16_t group, std::uint16_t element, bool undefinedLength,
                                          std::string_view vr) {
  // A defined length starts as 0 and is filled in by End, which overwrites four bytes; in explicit
  // encodings `vr` must therefore be one with a 32-bit length.
  const std::size_t at = header(group, element, vr, undefinedLength ? kUndefinedDICOMLength : 0);
  open_.push_back({undefinedLength, false, at, data_.size()});
  return *this;
}

DICOMBuilder& DICOMBuilder::BeginItem(bool undefinedLength) {
  const bool big = encoding_ == DICOMEncoding::ExplicitBig;
  // Items carry no VR in any encoding, so their tag and length are written here instead of through
  // header.
  tag(data_, 0xFFFE, 0xE000, big);
  const std::size_t at = data_.size();
  u32(data_, undefinedLength ? kUndefinedDICOMLength : 0, big);
  open_.push_back({undefinedLength, true, at, data_.size()});
  return *this;
}

DICOMBuilder& DICOMBuilder::Delimiter(std::uint16_t element, std::uint32_t length) {
  const bool big = encoding_ == DICOMEncoding::ExplicitBig;
  tag(data_, 0xFFFE, element, big);
  u32(data_, length, big);
  return *this;
}

DICOMBuilder& DICOMBuilder::End() {
  if (open_.empty()) throw std::logic_error("End without an open sequence or item");
  const open o = open_.back();
  open_.pop_back();
  // An undefined length is closed by a delimiter, E00D for an item and E0DD for a sequence, and
  // its length field stays as written.
  if (o.undefinedLength) return Delimiter(o.item ? 0xE00D : 0xE0DD, 0);
  std::string len;
  // Counts everything since the header, closed inner items included. An item with one explicit US
  // element gets 4 + 2 + 2 + 2 = 10.
  u32(len, static_cast<std::uint32_t>(data_.size() - o.valueAt), encoding_ == DICOMEncoding::ExplicitBig);
  // Four bytes replace four, so the offsets kept for outer sequences and items stay valid.
  data_.replace(o.lengthAt, 4, len);
  return *this;
}

DICOMBuilder& DICOMBuilder::Raw(std::string_view bytes) {
  data_.append(bytes);
  return *this;
}

// Leaves the builder unchanged, so it can be called again after more elements. It does not check
// for open sequences: a defined length without its End stays 0.
std::string DICOMBuilder::Build() const {
  std::string out;
  if (preamble_) {
    out.assign(128, '\0');
    out += "DICM";
  }
  if (!meta_.empty()) {
    // The group length counts the bytes after its own element, hence the size of the meta buffer
    // alone. Without any meta elements the group is left out.
    tag(out, 0x0002, 0x0000, false);
    out += "UL";
    u16(out, 4, false);
    u32(out, static_cast<std::uint32_t>(meta_.size()), false);
    out += meta_;
  }
  out += data_;
  return out;
}

void DICOMBuilder::Write(const std::filesystem::path& path) const {
  const std::string bytes = Build();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so testing the stream afterwards also catches a write that fails
  // only then.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + core::Utf8Of(path));
}

}  // namespace kestrova::test
