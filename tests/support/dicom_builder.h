#pragma once
// Builds DICOM files for tests byte by byte: preamble or not, a meta group, and a data set in
// explicit or implicit VR, little or big endian, with sequences and items of any depth and of
// defined or undefined length. Malformed files come from Header, Delimiter and Raw.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::test {

enum class DICOMEncoding { ExplicitLittle, ImplicitLittle, ExplicitBig };

inline constexpr std::string_view kImplicitLittleUID = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitLittleUID = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kExplicitBigUID = "1.2.840.10008.1.2.2";
inline constexpr std::string_view kCTImageUID = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr std::string_view kEnhancedCTImageUID = "1.2.840.10008.5.1.4.1.1.2.1";
inline constexpr std::uint32_t kUndefinedDICOMLength = 0xFFFFFFFFu;

// The transfer syntax UID of an encoding.
std::string_view TransferSyntaxOf(DICOMEncoding encoding);

class DICOMBuilder {
 public:
  explicit DICOMBuilder(DICOMEncoding dataSet = DICOMEncoding::ExplicitLittle);

  // Leaves out the 128-byte preamble and "DICM".
  DICOMBuilder& WithoutPreamble();

  // A meta group element: group 0002, always explicit VR little endian, text padded to even
  // length with NUL. The group length (0002,0000) is written in front of them.
  DICOMBuilder& Meta(std::uint16_t element, std::string_view vr, std::string_view value);
  DICOMBuilder& TransferSyntax(std::string_view uid) { return Meta(0x0010, "UI", uid); }
  // Meta group with (0002,0002) and the transfer syntax of the data set's encoding.
  DICOMBuilder& StandardMeta(std::string_view sopClass = kCTImageUID);

  // A data set element in the builder's encoding. Text is padded to even length (NUL for UI,
  // a space otherwise); Bytes is written as given.
  DICOMBuilder& Text(std::uint16_t group, std::uint16_t element, std::string_view vr, std::string_view value);
  DICOMBuilder& Bytes(std::uint16_t group, std::uint16_t element, std::string_view vr, std::string_view value);
  // An unsigned 16-bit value in the data set's byte order.
  DICOMBuilder& US(std::uint16_t group, std::uint16_t element, std::uint16_t value);
  // An unsigned 32-bit value in the data set's byte order (VR "UL").
  DICOMBuilder& UL(std::uint16_t group, std::uint16_t element, std::uint32_t value);
  // A header alone that declares `length`; no value follows.
  DICOMBuilder& Header(std::uint16_t group, std::uint16_t element, std::string_view vr, std::uint32_t length);

  // Opens an element whose value is a nested structure: of undefined length (closed by a
  // sequence delimitation item) or of defined length (written at End).
  DICOMBuilder& BeginSequence(std::uint16_t group, std::uint16_t element, bool undefinedLength = true,
                              std::string_view vr = "SQ");
  // Opens an item (FFFE,E000): undefined length closes with an item delimitation item.
  DICOMBuilder& BeginItem(bool undefinedLength = true);
  // Closes the innermost open sequence or item.
  DICOMBuilder& End();
  // A delimiter (FFFE,`element`) with any length, for malformed files.
  DICOMBuilder& Delimiter(std::uint16_t element, std::uint32_t length);
  // Bytes appended to the data set as they are.
  DICOMBuilder& Raw(std::string_view bytes);

  // Size of the data set so far; with the preamble and meta group in front, the file offset.
  std::size_t DataSetSize() const { return data_.size(); }

  // The file's bytes. Structures still open stay unclosed, as in a cut or malformed file.
  std::string Build() const;
  // Writes Build() to `path`; throws on failure.
  void Write(const std::filesystem::path& path) const;

 private:
  struct open {
    bool undefinedLength;
    bool item;
    std::size_t lengthAt;  // position of the 32-bit length field
    std::size_t valueAt;
  };

  void tag(std::string& out, std::uint16_t group, std::uint16_t element, bool big) const;
  void u16(std::string& out, std::uint16_t v, bool big) const;
  void u32(std::string& out, std::uint32_t v, bool big) const;
  // Writes a data set element header; returns the position of its length field.
  std::size_t header(std::uint16_t group, std::uint16_t element, std::string_view vr, std::uint32_t length);

  DICOMEncoding encoding_;
  bool preamble_ = true;
  std::string meta_;
  std::string data_;
  std::vector<open> open_;
};

}  // namespace kestrova::test
