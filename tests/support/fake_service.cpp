/*
 * Runs an HTTPS server inside the test process that answers the API from maps in memory, with a
 * certificate issued by a CA made afresh for each instance. A request is logged, may meet a
 * scripted fault, and is then routed under one mutex that the public setters share, so tests can
 * change the data while clients are connected. Download bodies are streamed outside that lock from
 * shared pieces of bytes. The constructor returns once its listeners run; the destructor wakes
 * waiting handlers before it stops the servers and joins their threads.
 */
#include "support/fake_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "support/fake_viewer.h"
#include "support/image_files.h"
#include "support/pdf_files.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace kestrova::test {
namespace {

// --- the test CA -------------------------------------------------------------------------------

struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The helpers that use it run while the constructor sets up TLS and the sockets, so a failure
// surfaces in the test as an exception naming the step.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("fake service: " + what); }

// Whether this machine has the IPv6 loopback address (a container may have none).
bool ipv6LoopbackWorks() {
  // Binding tests the address itself: a kernel may give out an IPv6 socket although the loopback
  // interface has no ::1.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The port in the zeroed address is 0, so the system picks a free one. A failure then speaks of
  // the address and not of a port that someone else holds.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

PKey newKey() {
  // The curve fixes the size of a signature's halves: P-256 gives numbers of up to 32 bytes, the
  // length that signatureFull compares with. Another curve would need that number changed too.
  PKey k(EVP_EC_gen("P-256"));
  if (!k) fail("EVP_EC_gen");
  return k;
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends
// it after those already there.
void addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) fail("X509V3_EXT_conf_nid");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Both halves of the certificate's ECDSA signature at the curve's full 32 bytes.
bool signatureFull(const X509* x) {
  // `sig` points into the certificate and is not freed. d2i_ECDSA_SIG moves the pointer it is
  // given past what it read, hence the separate `at`.
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  const unsigned char* at = sig->data;
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &at, sig->length);
  if (es == nullptr) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(es, &r, &s);
  // BN_num_bytes leaves out leading zero bytes, so a half below 2^248 counts as 31 bytes or fewer.
  // The DER form drops those zeros as well, which is why the length varies from one signature to
  // the next.
  const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(es);
  return full;
}

// Wine's certificate check refuses an ECDSA signature whose r or s is shorter than 32 bytes
// (about one in 128), so the Windows tests would fail at random: a certificate is signed again,
// with a fresh random nonce, until both halves are full.
void signFull(X509* x, EVP_PKEY* signer) {
  // Signing again replaces the signature already in the certificate. At about one short result in
  // 128, the first or second attempt nearly always does; 64 short ones in a row would point to
  // something other than chance, so that ends in an error instead of an endless loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(x, signer, EVP_sha256()) == 0) fail("X509_sign");
    if (signatureFull(x)) return;
  }
  fail("X509_sign: no full-length signature");
}

// Without an issuer this makes a self-signed CA, signed with `key` itself, and `san` is not used.
// With an issuer it makes a server certificate signed by `issuerKey`, so the two issuer arguments
// must be given together.
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, const std::string& san) {
  Cert x(X509_new());
  if (!x) fail("X509_new");
  // The field counts from zero: 2 stands for X.509 version 3, the version that may carry the
  // extensions added below.
  X509_set_version(x.get(), 2);
  std::uint8_t serial[8];
  core::RandomBytes(serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()),
                          (static_cast<std::uint64_t>(serial[0] & 0x7f) << 56) | (serial[1] << 16) | serial[2]);
  // Validity starts an hour in the past, so a client whose clock runs slightly behind does not
  // find the certificate not yet valid. It ends 172800 seconds, two days, from now, which bounds
  // how long one instance can serve.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 86400);
  X509_set_pubkey(x.get(), key);
  // This is the certificate's own name object, not a copy, so the entry added next goes straight
  // into the certificate.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For the CA the issuer is its own subject. The call copies the name, so it has to come after
  // the CN is in place, or the CA would carry an empty issuer and not count as self-signed.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension values "hash" and "keyid" are computed from this context: the first from the
  // subject's public key, the second from the issuer's key identifier. So the public key must be
  // set before this point, and the CA must have its identifier before it issues the server
  // certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  if (issuer == nullptr) {
    addExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    addExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth");
    // TLS clients match the name they connected to against this list and not against the CN, so a
    // host missing here fails verification even though the chain is good.
    addExt(x.get(), &ctx, NID_subject_alt_name, san.c_str());
    addExt(x.get(), &ctx, NID_authority_key_identifier, "keyid");
  }
  // The signature covers all fields and extensions, so it has to be the last change; anything
  // altered afterwards would make it invalid.
  signFull(x.get(), issuerKey ? issuerKey : key);
  return x;
}

std::string pem(X509* x) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  // `data` points into the BIO's own buffer and is not terminated by a zero. The returned string
  // copies it by length before the BIO is freed at the end of the function.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// --- helpers -----------------------------------------------------------------------------------

std::string apiPath(const std::string& path) {
  // An empty path is handed back as it is, because in a fault it means any path. Tests may write
  // "/records" or the full "/api/..." form, and both end up as the same key.
  if (path.empty() || path.starts_with("/api/")) return path;
  return std::string(kFakeAPIBase) + path;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json okEnvelope(Json data) {
  Json j = Json::object();
  j["ok"] = true;
  j["data"] = std::move(data);
  return j;
}

// An empty reason and a zero `retryAfter` leave their fields out altogether, so the client also
// meets error answers that lack them.
Json errorEnvelope(const std::string& error, const std::string& reason, std::int64_t retryAfter = 0) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = error;
  if (!reason.empty()) j["reason"] = reason;
  if (retryAfter != 0) j["retryAfter"] = retryAfter;
  return j;
}

void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

// Lower case for ASCII and Russian letters in UTF-8, as the service's search ignores case.
std::string foldCase(std::string_view s) {
  // Works on bytes: of the two-byte Cyrillic letters it changes the capitals under lead byte D0
  // and leaves other sequences as they are. Bytes of other multi-byte characters are 0x80 or
  // above, so the test for A to Z cannot hit them.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (c == 0xD0 && i + 1 < s.size()) {
      // Capitals and small letters do not keep the same lead byte. D0 90 becomes D0 B0, but D0 A0
      // becomes D1 80, since the small letters run on into the next block of 64. Small letters
      // under D0 already have a second byte from B0 up and take the last branch unchanged.
      const auto d = static_cast<unsigned char>(s[++i]);
      if (d >= 0x90 && d <= 0x9F) out += "\xD0", out += static_cast<char>(d + 0x20);  // А..П
      else if (d >= 0xA0 && d <= 0xAF) out += "\xD1", out += static_cast<char>(d - 0x20);  // Р..Я
      else if (d == 0x81) out += "\xD1\x91";  // Ё
      else out += "\xD0", out += static_cast<char>(d);
    } else {
      // Small letters under lead byte D1 come through here one byte at a time, as does a D0 that
      // ends the text with no second byte after it.
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::int64_t> parseID(std::string_view s) {
  // Eighteen digits are at most 999999999999999999, below the limit of a signed 64-bit number, so
  // the loop cannot overflow. A nineteenth digit could.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Zero is refused as well, so "0" counts as no id; leading zeros are accepted, and "007" gives
  // 7.
  return v > 0 ? std::optional(v) : std::nullopt;
}

// Shifts fix the order as little endian whatever the host uses: 0x7FE0 goes out as E0 7F. The
// DICOM and the ZIP writers below both rely on this.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}

// The start of a DICOM Part 10 file for a sample CT, up to and with the header of its pixel
// data of `pixels` bytes (none: no pixel data) in `frames` slices of 256 × 256.
std::string sampleDICOMHead(std::string_view patient, std::string_view birth, std::uint32_t pixels, int frames) {
  // Writes the short explicit form of an element: tag, VR, a 16-bit length, then the value. It
  // suits only VRs with that form and values under 64 KiB; the pixel data, which needs a 32-bit
  // length, is written by hand further down. The length is taken after padding, because DICOM
  // values have even length.
  auto element = [&](std::uint16_t g, std::uint16_t e, std::string_view vr, std::string value, char pad) {
    if (value.size() % 2) value += pad;
    std::string out;
    put16(out, g), put16(out, e);
    out += vr;
    put16(out, static_cast<std::uint16_t>(value.size()));
    return out + value;
  };
  auto us = [](std::uint16_t v) {
    std::string s;
    put16(s, v);
    return s;
  };
  // Each header takes 8 bytes, and the three UIDs of 25, 17 and 19 characters are padded to 26, 18
  // and 20, so the group comes to 88 bytes.
  std::string meta = element(0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.2", '\0') +
                     element(0x0002, 0x0003, "UI", "1.2.3.4.5.6.7.8.9", '\0') +
                     element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1", '\0');
  std::string out(128, '\0');
  out += "DICM";
  // The group length counts only what follows this element, which is why the rest of the group is
  // built first. Here its value is 88.
  put16(out, 0x0002), put16(out, 0x0000);
  out += "UL";
  put16(out, 4), put32(out, static_cast<std::uint32_t>(meta.size()));
  out += meta;
  out += element(0x0008, 0x0060, "CS", "CT", ' ');
  out += element(0x0010, 0x0010, "PN", std::string(patient), ' ');
  out += element(0x0010, 0x0030, "DA", std::string(birth), ' ');
  // The small form describes an image of 4 by 4 and stops there, with no pixel element. It is
  // enough for code that reads the patient's fields and cheap to make.
  if (pixels == 0) {
    out += element(0x0028, 0x0010, "US", us(4), ' ');
    out += element(0x0028, 0x0011, "US", us(4), ' ');
    return out;
  }
  // "136" has three characters and goes out as "136 " with a length of 4.
  out += element(0x0028, 0x0008, "IS", std::to_string(frames), ' ');
  out += element(0x0028, 0x0010, "US", us(256), ' ');
  out += element(0x0028, 0x0011, "US", us(256), ' ');
  out += element(0x0028, 0x0100, "US", us(16), ' ');
  put16(out, 0x7FE0), put16(out, 0x0010);
  out += "OW";
  // OW uses the long form: two reserved zero bytes, then a 32-bit length. The caller must append
  // exactly `pixels` bytes; for 136 slices of 131072 bytes that is 17825792.
  put16(out, 0), put32(out, pixels);
  return out;
}

// The patient file beside a sample CT, in the form the viewer reads: the family name, the
// other words of the name and the birth date as eight digits.
std::string samplePatientTXT(std::string_view name, std::string_view birth) {
  // Splits at the first space: "A B C" gives the family name "A" and the first name "B C". A name
  // without a space is all family name, since substr then runs to the end, and the first name
  // stays empty.
  const auto space = name.find(' ');
  const std::string_view family = name.substr(0, space);
  const std::string_view first = space == std::string_view::npos ? std::string_view() : name.substr(space + 1);
  return "\xEF\xBB\xBF[PATIENT]\r\nFAMILYNAME=" + std::string(family) + "\r\nFIRST_NAME=" + std::string(first) +
         "\r\nBIRTH_DATE=" + std::string(birth) + "\r\n";
}

// Passing an earlier result as `crc` continues it over the next bytes, so a long text can be
// summed in parts.
std::uint32_t crcOf(std::string_view d, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

// One stored (uncompressed) ZIP entry's local header, or its central record at `offset`.
std::string zipHeader(bool central, const std::string& name, std::uint32_t crc, std::uint32_t size, std::uint32_t offset) {
  // Both kinds of header share the fields from the needed version to the length of the extra
  // field. The central record has one more field in front and five more behind, so the order of
  // the writes here is the layout itself.
  std::string h;
  put32(h, central ? 0x02014b50 : 0x04034b50);
  // The high byte 3 marks a Unix host, which lets a reader take the upper half of the external
  // attributes, set below to 0100644, as the file's mode.
  if (central) put16(h, 0x031E);
  put16(h, 20), put16(h, 0), put16(h, 0);  // version, flags, stored
  put16(h, 0), put16(h, 0x5A21);           // time, date
  // Compressed and uncompressed size are the same number because the data is stored as it is. The
  // CRC stands before the data, so the caller must know it before a byte goes out.
  put32(h, crc), put32(h, size), put32(h, size);
  put16(h, static_cast<std::uint16_t>(name.size())), put16(h, 0);
  if (central) {
    put16(h, 0), put16(h, 0), put16(h, 0);  // comment, disk, internal attributes
    put32(h, 0100644u << 16);
    put32(h, offset);
  }
  return h + name;
}

// The made-up volume all large sample CTs share, and the CRC-32 of each of its sizes.
struct SampleVolume {
  // One slice of 256 by 256 pixels at 16 bits: 131072 bytes. It must match the rows, columns and
  // bits that sampleDICOMHead declares.
  static constexpr std::uint32_t kSlice = 256 * 256 * 2;
  // The sizes must stay in ascending order with the largest at index 3: the constructor allocates
  // by that one and extends the checksum from each size to the next.
  static constexpr int kFrames[] = {136, 184, 232, 304};  // slices per CT: volumes of 17.8 to 39.8 MB
  std::shared_ptr<const std::string> bytes;
  std::map<int, std::uint32_t> crc;  // by frames

  SampleVolume() {
    auto v = std::make_shared<std::string>(static_cast<std::size_t>(kSlice) * kFrames[3], '\0');
    // A xorshift generator with a fixed start, so each run gets the same bytes. The start must not
    // be zero, since zero would yield nothing but zeros. The size is a multiple of 4, so the last
    // copy ends exactly at the end.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < v->size(); i += 4) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      std::memcpy(v->data() + i, &x, 4);
    }
    // Each size is a prefix of the same volume, so its CRC continues the one before. For 184
    // slices only slices 136 to 183 are read, and the whole volume is gone through once instead of
    // four times.
    std::uint32_t c = 0;
    std::size_t done = 0;
    for (int frames : kFrames) {
      const std::size_t n = static_cast<std::size_t>(kSlice) * frames;
      c = crcOf(std::string_view(*v).substr(done, n - done), c);
      done = n;
      crc[frames] = c;
    }
    bytes = std::move(v);
  }
};

// A sample CT package as pieces: the DICOM file (its pixels taken from `volume`) and its
// patient file in a stored ZIP. `expanded` gets the size of both files.
std::vector<FakePiece> sampleCTZip(const SampleVolume& volume, int frames, const std::string& dcmName,
                                   const std::string& head, const std::string& txtName, const std::string& txt,
                                   std::int64_t& expanded) {
  // Sizes and offsets are kept in 32 bits, as the plain ZIP format has them. The largest volume of
  // about 40 MB is far below that limit.
  const std::uint32_t pixels = SampleVolume::kSlice * static_cast<std::uint32_t>(frames);
  const std::uint32_t dcmSize = static_cast<std::uint32_t>(head.size()) + pixels;
  // The file is the head followed by the pixels, and zlib can join the two checksums from the
  // length of the second part. The pixels are not read again for a CT.
  const std::uint32_t dcmCrc = static_cast<std::uint32_t>(crc32_combine(crcOf(head), volume.crc.at(frames), pixels));
  const std::string first = zipHeader(false, dcmName, dcmCrc, dcmSize, 0) + head;
  // Offsets count from the start of the archive. The pixels lie between `first` and `last` without
  // being part of either string, so their size has to be added by hand.
  const std::uint32_t txtOffset = static_cast<std::uint32_t>(first.size()) + pixels;
  std::string last = zipHeader(false, txtName, crcOf(txt), static_cast<std::uint32_t>(txt.size()), 0) + txt;
  const std::uint32_t dirOffset = txtOffset + static_cast<std::uint32_t>(last.size());
  const std::string dir = zipHeader(true, dcmName, dcmCrc, dcmSize, 0) +
                          zipHeader(true, txtName, crcOf(txt), static_cast<std::uint32_t>(txt.size()), txtOffset);
  last += dir;
  // The end record: this disk and the directory's disk are both 0, two entries on this disk and
  // two in all, then the directory's size and offset, and an empty comment.
  put32(last, 0x06054b50);
  put16(last, 0), put16(last, 0), put16(last, 2), put16(last, 2);
  put32(last, static_cast<std::uint32_t>(dir.size())), put32(last, dirOffset);
  put16(last, 0);
  // The bytes after unpacking, without the ZIP headers, so it is a little smaller than the archive
  // itself.
  expanded = static_cast<std::int64_t>(dcmSize) + static_cast<std::int64_t>(txt.size());
  auto a = std::make_shared<const std::string>(first);
  auto b = std::make_shared<const std::string>(last);
  // The middle piece points into the shared volume, so another CT costs only its two short
  // strings. The shared pointers keep the volume alive after its SampleVolume is gone.
  return {{a, 0, a->size()}, {volume.bytes, 0, pixels}, {b, 0, b->size()}};
}

// Sends a body of `bodySize` bytes through `piece`: chunked without a `length`, else announcing
// it (a body shorter than the length ends with a cut connection).
void provideBody(httplib::Response& res, size_t bodySize, std::optional<size_t> length,
                 std::function<bool(size_t offset, httplib::DataSink& sink)> piece) {
  // In both forms `piece` gets the offset within the body and returns false to end the connection
  // early. The chunked form has no length for the server library to count against, so it must say
  // itself when the body is complete; without done() the client would wait for more.
  if (!length) {
    res.set_chunked_content_provider("application/octet-stream", [bodySize, piece](size_t offset, httplib::DataSink& sink) {
      if (offset >= bodySize) {
        sink.done();
        return true;
      }
      return piece(offset, sink);
    });
  } else {
    res.set_content_provider(*length, "application/octet-stream",
                             [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink); });
  }
}

}  // namespace

// --- the service ---------------------------------------------------------------------------------

struct FakeService::Impl {
  // Copying a Download copies pointers to the bytes and not the bytes, so a request can take its
  // own copy while it holds the lock.
  struct Download {
    std::vector<FakePiece> pieces;
    std::size_t size = 0;
    std::string sha256;  // empty until first asked for, for a download made of pieces
    core::Package package;
  };
  struct RecordEntry {
    Json record;
    // Account keys, in the form that Key() gives them. An account sees a record only when its key
    // is listed here.
    std::vector<std::string> owners;
  };
  struct Access {
    std::string account;
    std::int64_t expires = 0;
    // The refresh token issued together with this access token, so that signing out can drop both.
    std::string refresh;
  };

  FakeServiceOptions options;
  std::unique_ptr<TempDir> tempDir;
  std::filesystem::path caPath;
  std::string origin;
  int port = 0;
  // Held by pointer so that a server stays at one address: the listening threads keep raw pointers
  // to them.
  std::vector<std::unique_ptr<httplib::SSLServer>> servers;  // one per address served
  std::vector<std::thread> threads;

  // Guards the data below, which handlers and the public methods both change. It is not recursive:
  // issue, addDownload, saveState and the route helpers expect it to be held already, while
  // sleepFor and takeFault lock it themselves.
  mutable std::mutex mu;
  // One condition variable serves stopping, held requests and their release, so each waiter tests
  // its own condition again after waking.
  std::condition_variable cv;
  bool stopping = false;
  int held = 0;              // requests waiting at a Hold fault
  // A counter and not a flag: a held request waits for the number to change from what it saw on
  // arrival, so a release frees those waiting now and leaves later ones to wait for the next.
  std::uint64_t releases = 0;  // how many times ReleaseHeld was called

  std::vector<LoggedRequest> log;
  std::vector<Fault> faults;
  std::map<std::string, DownloadFault> downloadFaults;
  std::map<std::string, FakeAccount> accounts;  // by key
  std::map<std::int64_t, RecordEntry> records;
  std::map<std::int64_t, std::int64_t> fileRecord;  // file id -> record id
  std::map<std::int64_t, std::string> filePackage;  // file id -> download path
  std::map<std::string, Download> downloads;        // by path
  std::optional<FakeComponent> component;
  std::vector<std::string> viewers;                 // download paths
  std::optional<std::string> update;                // download path
  Json updateChanges = Json::array();
  // Keyed by method and by path without the API base, for example "GET" and "/records".
  std::map<std::pair<std::string, std::string>, Json> replies;
  std::map<std::string, Access> access;          // access token -> session
  std::map<std::string, std::string> refresh;    // refresh token -> account key
  std::set<std::string> saveTokens;
  std::map<std::string, std::int64_t> tickets;  // issued start tickets -> file id
  std::set<std::string> restores;                // accepted saved viewings, by restore id
  std::set<std::string> restoredTickets;         // start tickets that open a saved viewing
  std::set<std::string> visits;
  std::string onlineSaveXML = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><state/>";
  bool visitFeature = true;
  std::chrono::seconds tokenLifetime{3600};
  std::size_t pace = 0;  // bytes a second of every download; 0: as fast as it goes
  struct Payout {
    std::string account;
    std::string key;  // the request key it was made with
    Json entry;       // as the payouts list gives it
  };
  std::vector<Payout> payouts;
  std::set<std::string> bonusKeys;  // request keys handed out and not yet used

  // Waits `d` (0: until stopping); false when the fake is stopping.
  bool sleepFor(std::chrono::milliseconds d) {
    // Takes the mutex itself, so the caller must not hold it. wait_for returns whether the fake is
    // stopping, and the negation turns that into true for a wait that ran its full time.
    std::unique_lock lock(mu);
    if (d.count() == 0) {
      cv.wait(lock, [&] { return stopping; });
      return false;
    }
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // The kept state, written whole after every change of the tokens or visits.
  void saveState() {
    // The caller holds the mutex. Accounts, records and downloads are not kept: after a restart
    // the test adds them again, and a kept token works only once its account is there.
    if (options.stateFile.empty()) return;
    Json tokens = Json::array();
    for (const auto& [token, a] : access)
      tokens.push_back({{"access", token}, {"account", a.account}, {"expires", a.expires}, {"refresh", a.refresh}});
    Json refreshes = Json::object();
    for (const auto& [token, key] : refresh) refreshes[token] = key;
    Json state = {{"access", tokens}, {"refresh", refreshes}, {"visits", visits}};
    if (auto s = core::AtomicWrite(options.stateFile, state.dump(1)); !s)
      std::fprintf(stderr, "fake service: the state was not kept: %s\n", s.error().Detail().c_str());
  }

  // A missing or unreadable file is a fresh start.
  void loadState() {
    if (options.stateFile.empty()) return;
    std::ifstream in(options.stateFile, std::ios::binary);
    if (!in) return;
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object
    // either, so the next test covers both cases.
    const Json state = Json::parse(in, nullptr, false);
    if (!state.is_object()) return;
    try {
      for (const auto& t : state.value("access", Json::array()))
        access[t.at("access").get<std::string>()] = {t.at("account").get<std::string>(), t.at("expires").get<std::int64_t>(),
                                                     t.at("refresh").get<std::string>()};
      const Json refreshes = state.value("refresh", Json::object());
      for (const auto& [token, key] : refreshes.items()) refresh[token] = key.get<std::string>();
      for (const auto& v : state.value("visits", Json::array())) visits.insert(v.get<std::string>());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake service: the kept state is ignored: %s\n", e.what());
      // The loop may have stored some entries before the bad one, so everything read is dropped
      // again and no half of a session survives.
      access.clear(), refresh.clear(), visits.clear();
    }
  }

  // Adds a new pair without touching older ones, so an account can have several sessions at once.
  // An unknown key throws at the account lookup, before any token is stored.
  FakeTokens issue(const std::string& key) {
    FakeTokens t;
    t.access = "acc-" + core::RandomID();
    t.refresh = "ref-" + core::RandomID();
    t.expires = unixNow() + tokenLifetime.count();
    t.account = accounts.at(key).account;
    access[t.access] = {key, t.expires, t.refresh};
    refresh[t.refresh] = key;
    saveState();
    return t;
  }

  static Json tokensJson(const FakeTokens& t) {
    Json j = Json::object();
    j["access"] = t.access;
    j["refresh"] = t.refresh;
    j["expires"] = t.expires;
    j["account"] = core::ToJson(t.account);
    return j;
  }

  core::Package addDownload(FakePackage p, std::string defaultPath) {
    Download d;
    // Plain content becomes a download of a single piece, so the hashing and serving code has only
    // one form to handle. The size is read before the content is moved away.
    if (p.pieces.empty()) {
      const std::size_t n = p.content.size();
      d.pieces.push_back({std::make_shared<const std::string>(std::move(p.content)), 0, n});
    } else {
      d.pieces = std::move(p.pieces);
    }
    for (const auto& piece : d.pieces) d.size += piece.length;
    d.package.id = p.id;
    d.package.version = p.version;
    d.package.bytes = static_cast<std::int64_t>(d.size);
    // A test that gives no unpacked size gets the download size, which is right for files that are
    // not archives.
    d.package.expanded = p.expanded > 0 ? p.expanded : static_cast<std::int64_t>(d.size);
    d.package.adapter = p.adapter;
    // A download of pieces is hashed when it is first described, so that large sample CTs cost
    // nothing at start; it needs a path of its own, as its hash does not name it yet.
    if (p.pieces.empty() || p.path.empty()) hash(d);
    // The package's own path wins, then the caller's default, then a path named by the hash.
    // Identical contents without a path of their own share one entry, and a later one replaces the
    // earlier with the same bytes.
    std::string path = !p.path.empty() ? apiPath(p.path) : defaultPath.empty()
                                                               ? std::string(kFakeAPIBase) + "/packages/" + d.sha256 + "/content"
                                                               : defaultPath;
    d.package.url = path;
    core::Package out = d.package;
    downloads[path] = std::move(d);
    return out;
  }

  static void hash(Download& d) {
    // A second call returns at once, so callers may ask for the hash whenever they need it. The
    // pieces are fed in order, which gives the hash of the joined bytes. The hash also serves as
    // the id when the test set none, and in quotes as the ETag.
    if (!d.sha256.empty()) return;
    core::Sha256 h;
    for (const auto& piece : d.pieces) h.Update(std::string_view(*piece.bytes).substr(piece.offset, piece.length));
    d.sha256 = h.FinishHex();
    d.package.sha256 = d.sha256;
    if (d.package.id.empty()) d.package.id = d.sha256;
    d.package.etag = "\"" + d.sha256 + "\"";
  }

  // `n` bytes of `d` from `offset` appended to `out`.
  static void copyBytes(const Download& d, std::size_t offset, std::size_t n, std::string& out) {
    // Pieces that end before `offset` are skipped and their length taken off. With pieces of 100,
    // 1000 and 50 bytes, an offset of 120 and 1000 bytes asked for, the first is passed over, 980
    // bytes come from the second at 20, and the last 20 from the third.
    for (const auto& piece : d.pieces) {
      if (n == 0) return;
      if (offset >= piece.length) {
        offset -= piece.length;
        continue;
      }
      const std::size_t take = std::min(n, piece.length - offset);
      out.append(*piece.bytes, piece.offset + offset, take);
      n -= take;
      offset = 0;
    }
  }

  // The signed-in account of a request, or empty.
  std::string authorised(const httplib::Request& req) {
    // The token has to arrive in both headers with the same value, so a client that sets only one
    // of them is refused. The result is the account's key; the caller holds the mutex.
    std::string a = req.get_header_value("Authorization");
    std::string b = req.get_header_value("X-Kestrova-Authorization");
    if (!a.starts_with("Bearer ") || a != b) return {};
    auto it = access.find(a.substr(7));
    // A token counts as expired in the very second of its end. One whose account is not known, as
    // after a restart with kept state, is refused too.
    if (it == access.end() || it->second.expires <= unixNow() || !accounts.contains(it->second.account)) return {};
    return it->second.account;
  }

  // An unknown record and another account's record both give false, and the callers answer both
  // with the same 404, so a client cannot tell them apart.
  bool visible(std::int64_t recordId, const std::string& key) {
    auto it = records.find(recordId);
    if (it == records.end()) return false;
    return std::ranges::find(it->second.owners, key) != it->second.owners.end();
  }

  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    // Faults are tried in the order they were added and the first match wins. An empty method or
    // path matches anything, so a general fault placed first hides a more special one behind it.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != method) continue;
      if (!it->path.empty() && apiPath(it->path) != path) continue;
      Fault f = *it;
      // The caller gets a copy taken before the count goes down. Erasing breaks the iterator,
      // which is harmless only because the function returns right after.
      if (it->times > 0 && --it->times == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      // Logged before the faults are looked at, so a test also finds requests that were held, cut
      // off or answered with an error. `target` keeps the query, `path` does not.
      LoggedRequest l;
      l.method = req.method;
      l.path = req.path;
      l.target = req.target;
      for (const auto& [k, v] : req.headers) l.headers.emplace_back(k, v);
      l.body = req.body;
      std::lock_guard lock(mu);
      log.push_back(std::move(l));
    }
    // Byte ranges are answered here, not by the server library.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The server library reads no body of a GET, so its bytes would be taken for the next
    // request on the connection; closing the connection after the answer drops them.
    if ((req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") &&
        req.get_header_value("Content-Length") != "" && req.get_header_value("Content-Length") != "0")
      res.set_header("Connection", "close");

    // takeFault has let the mutex go by now, so a delayed or held request does not keep others
    // from being answered.
    if (auto f = takeFault(req.method, req.path)) {
      if (!applyFault(*f, req, res)) return;
    }
    route(req, res);
  }

  // False when the fault made the whole answer.
  bool applyFault(const Fault& f, const httplib::Request& req, httplib::Response& res) {
    if (f.kind != Fault::Kind::Delay && f.kind != Fault::Kind::Hold && !f.retryAfterHeader.empty()) res.set_header("Retry-After", f.retryAfterHeader);
    switch (f.kind) {
      case Fault::Kind::Delay:
        // The result is not needed: when the fake is stopping the wait ends early and the request
        // is simply answered.
        sleepFor(f.delay);
        return true;
      case Fault::Kind::Hold: {
        std::unique_lock lock(mu);
        // The number is read under the same lock that the wait releases, so a release cannot slip
        // in between unnoticed. The notification is for WaitHeld, which waits on the same variable
        // for `held` to rise.
        const auto release = releases;
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return stopping || releases != release; });
        --held;
        return true;
      }
      case Fault::Kind::Error:
        sendJson(res, f.status, errorEnvelope(f.error, f.reason, f.retryAfter));
        return false;
      case Fault::Kind::Html502:
        res.status = 502;
        res.set_content("<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>",
                        "text/html");
        return false;
      case Fault::Kind::Redirect:
        res.set_header("Location", f.location);
        // The body is a valid success envelope, so a client that ignores the status would take the
        // redirect for an answer.
        sendJson(res, 302, okEnvelope(Json::object()));
        return false;
      case Fault::Kind::Oversized: {
        std::string body = "{\"ok\":true,\"data\":\"";
        body.append(f.size, 'x');
        body += "\"}";
        res.status = 200;
        res.set_content(body, "application/json");
        return false;
      }
      case Fault::Kind::Cut:
        // A TLS close before any answer: the client sees the connection end with nothing.
        if (req.ssl != nullptr) SSL_shutdown(const_cast<SSL*>(req.ssl));
        res.status = 500;
        return false;
      case Fault::Kind::Stall: {
        // The full length is announced and one byte sent, then comes the pause, so the client has
        // its headers and the start of a body while it waits. After the delay the rest follows and
        // the answer is complete; with a delay of zero the pause lasts until the fake stops, and
        // the connection is then cut.
        std::string body = okEnvelope(Json::object()).dump();
        auto delay = f.delay;
        res.status = 200;
        res.set_content_provider(body.size(), "application/json",
                                 [this, body, delay](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(body.data(), 1);
                                     return sleepFor(delay);
                                   }
                                   sink.write(body.data() + offset, body.size() - offset);
                                   return true;
                                 });
        return false;
      }
      case Fault::Kind::Raw:
        res.status = f.status;
        res.set_content(f.body, f.contentType);
        return false;
    }
    return true;
  }

  void route(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    // Held through all the built-in answers, so each one sees the data in a single state. Only
    // downloads and the component give it up early, because their bodies can take long.
    std::unique_lock lock(mu);
    if (auto it = downloads.find(path); it != downloads.end() && (req.method == "GET" || req.method == "HEAD")) {
      if (authorised(req).empty()) return sendJson(res, 401, errorEnvelope("Требуется вход", "unauthorized"));
      hash(it->second);
      // A copy, since a test may replace the entry while the body is still going out. The same
      // holds for the download fault below.
      Download d = it->second;
      std::optional<DownloadFault> fault;
      // A count of 0 means the fault is used up, although its entry stays in the map; a negative
      // count never runs out.
      if (auto f = downloadFaults.find(path); f != downloadFaults.end() && f->second.times != 0) {
        fault = f->second;
        if (f->second.times > 0) --f->second.times;
      }
      lock.unlock();
      return serveDownload(req, res, d, fault.value_or(DownloadFault{}));
    }
    if (path == kFakeComponentPath && component && (req.method == "GET" || req.method == "HEAD")) {
      FakeComponent c = *component;
      // Lowered after the copy was made, so the copy still has the old number: with 2, the first
      // two requests are redirected and the third gets the content.
      if (component->redirects > 0) --component->redirects;
      lock.unlock();
      return serveComponent(req, res, c);
    }
    if (path == "/start" && req.method == "GET") return startPage(req, res);
    if (!path.starts_with(kFakeAPIBase)) return sendJson(res, 404, errorEnvelope("Не найдено", "not_found"));
    const std::string rel = path.substr(kFakeAPIBase.size());
    // A missing body is read as the JSON value null, so requests without one pass the check for
    // broken JSON. Handlers that read fields therefore test for an object first.
    Json body = Json::parse(req.body.empty() ? std::string("null") : req.body, nullptr, false);
    if (body.is_discarded()) return sendJson(res, 400, errorEnvelope("Некорректный запрос", "bad_request"));

    // Calls without a sign-in.
    if (rel == "/health" && req.method == "GET") {
      Json data = {{"status", "ok"}, {"service", "Kestrova"}};
      // With the feature switched off the whole "features" field is missing, not just set to
      // false.
      if (visitFeature) data["features"] = {{"authVisit", {{"version", 1}, {"path", "/auth/visit"}}}};
      return reply(res, req.method, rel, data);
    }
    if (rel == "/auth/login" && req.method == "POST") {
      if (!body.is_object()) return sendJson(res, 400, errorEnvelope("Некорректный запрос", "bad_request"));
      for (const auto& [key, acc] : accounts) {
        if (acc.account.kind == body.value("kind", "") && acc.login == body.value("login", "") &&
            acc.password == body.value("password", ""))
          return reply(res, req.method, rel, tokensJson(issue(key)));
      }
      return sendJson(res, 401, errorEnvelope("Неверный логин или пароль", "invalid_credentials"));
    }
    if (rel == "/auth/refresh" && req.method == "POST") {
      std::string token = body.is_object() ? body.value("refresh", "") : "";
      auto it = refresh.find(token);
      if (it == refresh.end() || !accounts.contains(it->second)) return sendJson(res, 401, errorEnvelope("Сессия истекла. Войдите снова", "refresh_invalid"));
      // Copied out first, because erasing the entry destroys the string that `it` refers to.
      // issue() then writes the kept state, so the loss of the old token is saved along with the
      // new pair. The old access token stays valid until it expires.
      std::string key = it->second;
      refresh.erase(it);  // refresh tokens are single-use
      return reply(res, req.method, rel, tokensJson(issue(key)));
    }
    if (rel == "/online-save" && req.method == "POST") {
      // This call carries no sign-in: the save token handed out by /launch stands in for it.
      std::string token = body.is_object() ? body.value("token", "") : "";
      if (!saveTokens.contains(token)) return sendJson(res, 403, errorEnvelope("Сохранение недоступно", "forbidden"));
      std::string action = body.value("action", "");
      if (action == "state") return reply(res, req.method, rel, {{"stage", "ready"}, {"error", ""}});
      if (action == "start") return reply(res, req.method, rel, {{"stage", "preparing"}, {"error", ""}});
      // The first poll already reports the save as done. The hash is that of the XML itself and
      // not of its base64 form, so the client has to decode before it compares.
      if (action == "poll")
        return reply(res, req.method, rel,
                     {{"stage", "saved"},
                      {"error", ""},
                      {"xml", core::Base64Encode(onlineSaveXML)},
                      {"sha256", core::Sha256Hex(onlineSaveXML)},
                      {"proof", "proof-" + core::RandomID()}});
      return sendJson(res, 400, errorEnvelope("Неизвестное действие", "bad_request"));
    }

    const std::string who = authorised(req);
    if (who.empty()) return sendJson(res, 401, errorEnvelope("Требуется вход", "unauthorized"));
    const FakeAccount& acc = accounts.at(who);

    // For calls that need a sign-in, a scripted reply is given before the built-in handler runs.
    // Nothing is checked or changed then: a scripted "/launch" answers for an unknown file, and a
    // scripted "/auth/logout" leaves the token valid.
    if (auto r = replies.find({req.method, rel}); r != replies.end()) return sendJson(res, 200, okEnvelope(r->second));

    if (rel == "/auth/logout" && req.method == "POST") {
      std::string token = req.get_header_value("Authorization").substr(7);
      if (auto it = access.find(token); it != access.end()) {
        // The refresh token goes first, since its name is stored in the access entry that the next
        // line removes.
        refresh.erase(it->second.refresh);
        access.erase(it);
        saveState();
      }
      return reply(res, req.method, rel, nullptr);
    }
    if (rel == "/auth/visit" && req.method == "POST") {
      std::string id = body.is_object() ? body.value("visitId", "") : "";
      if (id.size() != 32) return sendJson(res, 422, errorEnvelope("Некорректный визит", "invalid_visit"));
      // The insert tells whether the id is new. A repeated visit is answered with success too, but
      // as not counted, so a client may send the same visit again after a lost answer.
      bool counted = visits.insert(id).second;
      if (counted) saveState();
      return reply(res, req.method, rel,
                   {{"visitId", id},
                    {"loginCounted", counted},
                    {"dailyUniqueAdded", counted},
                    {"processedAt", "2026-01-01T00:00:00Z"},
                    {"statDate", "2026-01-01"},
                    {"nextCountAt", "2026-01-02T00:00:00Z"},
                    {"reason", counted ? "counted" : "interval_not_elapsed"}});
    }
    if (rel == "/profile" && req.method == "GET")
      return reply(res, req.method, rel,
                   {{"account", core::ToJson(acc.account)},
                    {"email", acc.email},
                    {"phone", acc.phone},
                    {"hideBalance", false},
                    {"menuDefault", "records"}});
    if (rel == "/records" && req.method == "GET") return listRecords(req, res, who);
    if (rel.starts_with("/records/") && req.method == "GET") {
      // The 9 characters of "/records/" are cut off; a rest such as "1001/x" is not a number and
      // ends in 404.
      auto id = parseID(rel.substr(9));
      if (!id || !visible(*id, who)) return sendJson(res, 404, errorEnvelope("Запись не найдена", "not_found"));
      return reply(res, req.method, rel, records[*id].record);
    }
    if (rel.starts_with("/files/") && rel.ends_with("/metadata") && req.method == "GET") {
      // Cuts 7 characters of "/files/" in front and 9 of "/metadata" behind:
      // "/files/5001/metadata" has 20 characters and leaves "5001". In "/files/metadata" the two
      // overlap and the count wraps to a huge one; substr then returns "metadata", which parseID
      // refuses.
      auto id = parseID(rel.substr(7, rel.size() - 7 - 9));
      // The file must be known, visible and have a package. The contains tests come before the
      // lookups because operator[] on a map would add an empty entry for an unknown id.
      if (!id || !fileRecord.contains(*id) || !visible(fileRecord[*id], who) || !filePackage.contains(*id))
        return sendJson(res, 404, errorEnvelope("Файл не найден", "not_found"));
      Download& d = downloads[filePackage[*id]];
      hash(d);
      return reply(res, req.method, rel, core::ToJson(d.package));
    }
    if ((rel == "/viewers" || rel == "/online-viewers") && req.method == "GET") {
      Json items = Json::array();
      for (const auto& p : viewers) items.push_back(core::ToJson(downloads[p].package));
      return reply(res, req.method, rel, {{"items", items}});
    }
    if (rel == "/updates" && req.method == "GET") {
      // When no update is set, the field is there with the value null.
      Json pkg = update ? core::ToJson(downloads[*update].package) : Json(nullptr);
      return reply(res, req.method, rel, {{"package", pkg}, {"changes", updateChanges}});
    }
    if (rel == "/launch" && req.method == "POST") return launch(req, res, body, acc);
    if (rel == "/online-restore" && req.method == "POST") {
      if (!body.is_object() || body.value("xml", "").empty() || body.value("proof", "").empty())
        return sendJson(res, 422, errorEnvelope("Некорректное сохранение", "invalid_save"));
      const std::string id = core::RandomID();
      // The contents are only checked for being present. The id is remembered, and /launch marks
      // its ticket as a restored viewing when the client passes this id back.
      restores.insert(id);
      return reply(res, req.method, rel, {{"id", id}});
    }
    if (rel == "/guest-link" && req.method == "POST") {
      std::int64_t file = body.is_object() ? body.value("fileId", std::int64_t{0}) : 0;
      if (!fileRecord.contains(file) || !visible(fileRecord[file], who))
        return sendJson(res, 404, errorEnvelope("Файл не найден", "not_found"));
      return reply(res, req.method, rel, {{"url", startURL(file, acc)}, {"expiresAt", unixNow() + 86400}});
    }
    if (rel == "/online-invite" && req.method == "POST") {
      std::string mode = body.is_object() ? body.value("mode", "") : "";
      std::string entry = body.is_object() ? body.value("entry", "") : "";
      std::int64_t file = body.is_object() ? body.value("fileId", std::int64_t{0}) : 0;
      if (mode != "watch" && mode != "help") return sendJson(res, 422, errorEnvelope("Неизвестный вид приглашения", "bad_request"));
      // The viewing is named by 32 hexadecimal digits in either case; the file is checked
      // separately, after the shape of the id.
      if (entry.size() != 32 || entry.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return sendJson(res, 422, errorEnvelope("Просмотр не найден", "not_found"));
      if (!fileRecord.contains(file) || !visible(fileRecord[file], who))
        return sendJson(res, 404, errorEnvelope("Файл не найден", "not_found"));
      return reply(res, req.method, rel, {{"url", origin + "/join/" + core::RandomID() + "?mode=" + mode}});
    }
    if (rel == "/options" && req.method == "GET") {
      Json doctors = Json::array();
      for (const auto& [key, a] : accounts)
        if (a.account.kind == "doctor") doctors.push_back({{"id", a.account.id}, {"name", a.account.name}});
      return reply(res, req.method, rel, {{"doctors", doctors}});
    }
    if (rel == "/payments" && req.method == "GET") {
      Json items = Json::array();
      // Payouts are stored oldest first and listed newest first.
      for (auto it = payouts.rbegin(); it != payouts.rend(); ++it)
        if (it->account == who) items.push_back(it->entry);
      return reply(res, req.method, rel, {{"items", items}});
    }
    if (rel == "/bonus-form" && req.method == "GET") {
      const std::int64_t available = bonusAvailable(who);
      // Reports a shortfall only when there is something to pay out: 1600 available gives 3400
      // missing, while 0 available gives 0, and so does 5000 or more.
      const std::int64_t missing = available > 0 && available < kBonusMinimum ? kBonusMinimum - available : 0;
      // Status 1 is a request still waiting. A doctor with one cannot make another until it is
      // cancelled.
      const bool open = acc.account.kind == "doctor" && std::ranges::none_of(payouts, [&](const Payout& p) {
        return p.account == who && p.entry.value("status", 0) == 1;
      });
      // Each opening of the form hands out a new key, which withdraw demands and uses up.
      const std::string key = core::RandomID();
      bonusKeys.insert(key);
      return reply(res, req.method, rel,
                   {{"available", available}, {"canRequest", open}, {"requestKey", key}, {"schedule", ""},
                    {"nextDate", open ? "" : "после обработки текущего запроса"}, {"minimumMissing", missing},
                    {"bankPhone", acc.phone}, {"bankCard", acc.account.kind == "doctor" ? "•••• 4417" : ""}});
    }
    if (rel == "/statistics" && req.method == "GET") return statistics(req, res, who);
    if (rel == "/lab" && req.method == "GET")
      return reply(res, req.method, rel,
                   {{"items", Json::array()}, {"partners", Json::array()}, {"page", 1}, {"pages", 1}, {"total", 0}});
    if (rel == "/actions" && req.method == "POST") {
      std::string action = body.is_object() ? body.value("action", "") : "";
      if (action == "copy_register_link") {
        std::int64_t id = 0;
        if (body.contains("ids") && body["ids"].is_object()) id = body["ids"].value("ID_register", std::int64_t{0});
        return reply(res, req.method, rel, {{"url", origin + "/register/" + std::to_string(id)}});
      }
      if (action == "bonus_withdrawal_create") return withdraw(req, res, body, who);
      if (action == "bonus_withdrawal_cancel") {
        std::int64_t id = 0;
        if (body.contains("ids") && body["ids"].is_object()) id = body["ids"].value("ID_accrual", std::int64_t{0});
        for (auto& p : payouts)
          if (p.account == who && p.entry.value("id", std::int64_t{0}) == id && p.entry.value("status", 0) == 1) {
            // Status 4 is what bonusAvailable leaves out, so cancelling makes the amount available
            // again with no further bookkeeping.
            p.entry["status"] = 4;
            p.entry["cancel_reason"] = "Отменено врачом";
            return reply(res, req.method, rel, {{"push", "Запрос выплаты отменён"}});
          }
        return sendJson(res, 404, errorEnvelope("Запрос выплаты не найден", "not_found"));
      }
      // Other actions get a plain success without any effect, so a client's buttons can be tried
      // without a handler for each.
      return reply(res, req.method, rel, {{"push", "Готово"}});
    }
    return sendJson(res, 404, errorEnvelope("Не найдено", "not_found"));
  }

  // A scripted answer wins over the built-in one.
  void reply(httplib::Response& res, const std::string& method, const std::string& rel, Json data) {
    // For the calls that need no sign-in this is the only place where a script takes effect: the
    // built-in handler has already run, so its checks and changes stand and just the data is
    // swapped.
    if (auto r = replies.find({method, rel}); r != replies.end()) data = r->second;
    sendJson(res, 200, okEnvelope(std::move(data)));
  }

  std::string startURL(std::int64_t file, const FakeAccount& acc) {
    std::string ticket = core::RandomID() + "." + core::RandomID().substr(0, 16);
    // The ticket stays in the map after use, so the page can be loaded again. Clinics get a doctor
    // id of 0 in the address.
    tickets[ticket] = file;
    return origin + "/start?ticket=" + ticket + "&file_id=" + std::to_string(file) +
           "&doctor_id=" + std::to_string(acc.account.kind == "doctor" ? acc.account.id : 0);
  }

  // The online viewer's start page as a stand-in: the CT of the ticket, its patient and study,
  // so that the online window shows which CT it opened.
  void startPage(const httplib::Request& req, httplib::Response& res) {
    auto ticket = tickets.find(req.get_param_value("ticket"));
    const std::int64_t file = ticket == tickets.end() ? 0 : ticket->second;
    // The file id in the address must agree with the one the ticket was issued for, so changing
    // the query does not open another CT. The file may also have been removed with its record
    // since then.
    if (file == 0 || std::to_string(file) != req.get_param_value("file_id") || !fileRecord.contains(file)) {
      res.status = 403;
      res.set_content(startPageHtml("Ссылка недействительна",
                                    "<h1>Ссылка на просмотр недействительна</h1>"
                                    "<p class=\"note\">Откройте КТ онлайн из карточки пациента ещё раз.</p>"),
                      "text/html; charset=utf-8");
      return;
    }
    const Json& record = records[fileRecord[file]].record;
    std::string ct = "КТ";
    // If no file of the record has this id, or it has no name, the general word set above stays.
    for (const auto& f : record.value("files", Json::array()))
      if (f.value("id", std::int64_t{0}) == file) ct = f.value("name", ct);
    const std::string patient = record.value("name", "");
    std::string when = record.value("date", "");
    if (const std::string time = record.value("time", ""); !time.empty()) when += ", " + time;
    // A saved viewing says so, so that it is not taken for a fresh one.
    const bool restored = restoredTickets.contains(req.get_param_value("ticket"));
    // The record's texts are escaped here one by one, because startPageHtml puts the body in as it
    // is.
    const std::string body =
        std::string(restored ? "<p id=\"restored\" class=\"restored\">Открыт сохранённый вариант просмотра: "
                               "положение срезов и разметка восстановлены.</p>"
                             : "") +
        "<p class=\"kicker\">Онлайн-просмотр КТ</p><h1 id=\"ct\">" + escapeHtml(ct) + "</h1><dl>" +
        "<dt>Пациент</dt><dd id=\"patient\">" + escapeHtml(patient) + "</dd>" +
        "<dt>Исследование</dt><dd>" + escapeHtml(when) + "</dd>" +
        "<dt>Врач</dt><dd>" + escapeHtml(record.value("doctor", "")) + "</dd>" +
        "<dt>Файл</dt><dd>№ " + std::to_string(file) + "</dd></dl>" +
        "<div class=\"volume\" aria-hidden=\"true\"><span>Аксиальный</span><span>Корональный</span>"
        "<span>Сагиттальный</span></div>"
        "<p class=\"note\">Это демо-сервис: здесь сервис показал бы трёхмерный просмотр этого КТ. Окно, "
        "полноэкранный режим (F11) и вопрос о сохранении при закрытии — настоящие.</p>";
    res.status = 200;
    res.set_content(startPageHtml(ct + " — " + patient + " — онлайн-просмотр", body), "text/html; charset=utf-8");
  }

  static std::string escapeHtml(const std::string& text) {
    std::string out;
    // Each input character is looked at once, so the ampersands that the replacements bring in are
    // not escaped a second time.
    for (char c : text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
      }
    }
    return out;
  }

  static std::string startPageHtml(const std::string& title, const std::string& body) {
    // Only the title is escaped here; `body` is taken as finished markup, and its callers escape
    // the data they put in.
    return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + escapeHtml(title) +
           "</title><style>"
           "html{background:#15191e;color:#e7ebef;font:16px/1.45 system-ui,sans-serif}"
           "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center}"
           "main{width:min(640px,calc(100vw - 48px));padding:28px 32px;background:#1f252c;border:1px solid #2f3942;"
           "border-radius:10px}"
           ".kicker{margin:0;color:#8fb3d9;font-size:13px;letter-spacing:.06em;text-transform:uppercase}"
           "h1{margin:6px 0 18px;font-size:26px;font-weight:600}"
           "dl{display:grid;grid-template-columns:max-content 1fr;gap:6px 18px;margin:0 0 20px}"
           "dt{color:#9aa6b2}dd{margin:0}"
           ".volume{display:grid;grid-template-columns:repeat(3,1fr);gap:8px;margin-bottom:18px}"
           ".volume span{aspect-ratio:1;display:flex;align-items:flex-end;padding:8px;border-radius:6px;"
           "font-size:12px;color:#9aa6b2;background:radial-gradient(circle at 50% 45%,#5b6670 0,#2a3138 38%,#0d1013 70%)}"
           ".note{margin:0;color:#9aa6b2;font-size:14px}"
           ".restored{margin:0 0 14px;padding:8px 12px;border-radius:6px;background:#1e3a2c;color:#9fe0b8;font-size:14px}"
           "</style></head><body><main>" +
           body + "</main></body></html>";
  }

  void launch(const httplib::Request& req, httplib::Response& res, const Json& body, const FakeAccount& acc) {
    std::int64_t file = body.is_object() ? body.value("fileId", std::int64_t{0}) : 0;
    const std::string key = acc.account.Key();
    if (!fileRecord.contains(file) || !visible(fileRecord[file], key))
      return sendJson(res, 404, errorEnvelope("Файл не найден", "not_found"));
    std::string save = "save-" + core::RandomID();
    saveTokens.insert(save);
    std::string url = startURL(file, acc);
    // The ticket is cut out of the finished address, from behind "ticket=" to the first "&". An
    // unknown restore id is ignored, and the CT opens as a fresh viewing.
    if (body.is_object() && body.contains("restoreId") && body["restoreId"].is_string() &&
        restores.contains(body["restoreId"].get<std::string>()))
      restoredTickets.insert(url.substr(url.find("ticket=") + 7, url.find('&') - url.find("ticket=") - 7));
    reply(res, req.method, "/launch", {{"url", url}, {"saveToken", save}, {"record", records[fileRecord[file]].record}});
  }

  // A doctor earns a bonus for every CT record of theirs; what a payout request holds (or has
  // paid) is no longer available.
  static constexpr std::int64_t kBonusPerCT = 400;
  // At 400 for each CT the limit is first passed with 13 of them: 12 give 4800, 13 give 5200.
  static constexpr std::int64_t kBonusMinimum = 5000;
  std::int64_t bonusEarned(const std::string& who) {
    // The account kind is read from the key's prefix, so clinics earn nothing although they own
    // the same records.
    if (!who.starts_with("doctor-")) return 0;
    std::int64_t sum = 0;
    for (const auto& [id, e] : records)
      if (std::ranges::find(e.owners, who) != e.owners.end() && hasCT(e.record)) sum += kBonusPerCT;
    return sum;
  }
  std::int64_t bonusAvailable(const std::string& who) {
    // Waiting payouts lower the sum just like paid ones; only cancelled ones do not. Removing a
    // record can bring the earnings below what was already requested, so the result is held at
    // zero.
    std::int64_t sum = bonusEarned(who);
    for (const auto& p : payouts)
      if (p.account == who && p.entry.value("status", 0) != 4) sum -= p.entry.value("amount", std::int64_t{0});
    return std::max<std::int64_t>(0, sum);
  }
  static bool hasCT(const Json& record) {
    for (const auto& f : record.value("files", Json::array()))
      if (f.value("ct", false)) return true;
    return false;
  }

  void withdraw(const httplib::Request& req, httplib::Response& res, const Json& body, const std::string& who) {
    // The form's fields lie in an inner "data" object. If that is missing the key and the reason
    // stay empty, and the request is refused below.
    const Json data = body.value("data", Json::object());
    const std::string key = data.is_object() ? data.value("bonus_withdrawal_request_key", "") : "";
    const std::string reason = data.is_object() ? data.value("bonus_withdrawal_reason", "") : "";
    // A repeated request (the same key) is the one already made.
    for (const auto& p : payouts)
      if (p.account == who && p.key == key) return reply(res, req.method, "/actions", {{"push", "Запрос выплаты сформирован"}});
    // A payout takes all that is available; the client has no say in the amount. The key must have
    // come from the bonus form and must not have been used.
    const std::int64_t amount = bonusAvailable(who);
    if (!bonusKeys.contains(key) || reason.empty() || amount < kBonusMinimum)
      return sendJson(res, 422, errorEnvelope("Запрос выплаты невозможен", "bonus_unavailable"));
    bonusKeys.erase(key);
    // Payouts are never removed, so the count gives each a new number: the first is 9001.
    const std::int64_t id = 9000 + static_cast<std::int64_t>(payouts.size()) + 1;
    payouts.push_back({who, key,
                       {{"id", id}, {"created_at", "17.12.2026"}, {"amount", amount}, {"status", 1}, {"reason", reason},
                        {"cancel_reason", ""}, {"source_type", "doctor_bonus_portal"}}});
    reply(res, req.method, "/actions", {{"push", "Запрос выплаты сформирован"}});
  }

  // The figures of the records the account's list shows, for the chosen year and month (the
  // sample records are all of December 2026).
  void statistics(const httplib::Request& req, httplib::Response& res, const std::string& who) {
    const std::string year = req.get_param_value("year"), month = req.get_param_value("month");
    // An empty value and "all" or "0" mean no limit. A period other than December 2026 gives zeros
    // and empty lists, not an error.
    const bool inPeriod = (year.empty() || year == "all" || year == "2026") && (month.empty() || month == "0" || month == "12");
    std::int64_t patients = 0, cts = 0;
    if (inPeriod)
      for (const auto& [id, e] : records)
        if (std::ranges::find(e.owners, who) != e.owners.end()) ++patients, cts += hasCT(e.record) ? 1 : 0;
    const std::int64_t bonus = who.starts_with("doctor-") ? cts * kBonusPerCT : 0;
    // What is still unpaid cannot exceed the bonus of the period, and a payout request lowers it
    // at once.
    const std::int64_t unpaid = inPeriod ? std::min(bonus, bonusAvailable(who)) : 0;
    Json rows = Json::array(), labels = Json::array(), series = Json::array();
    if (patients > 0) {
      rows.push_back({{"name", "КТ верхней и нижней челюсти"}, {"patients_count", cts}, {"bonus", bonus}, {"unpaid_bonus", unpaid}});
      labels = {"Ноябрь 2026", "Декабрь 2026"};
      // Two values for the two labels, November and December; the chart needs both lists at the
      // same length.
      series.push_back({{"name", "Бонусы"}, {"data", {0, bonus}}});
    }
    reply(res, req.method, "/statistics",
          {{"patients_total", patients}, {"bonus_sum", bonus}, {"unpaid_bonus_sum", unpaid}, {"revenue_labels", labels},
           {"revenue_series", series}, {"price_table_rows", rows}});
  }

  void listRecords(const httplib::Request& req, httplib::Response& res, const std::string& who) {
    const std::string q = foldCase(req.get_param_value("q"));
    const std::string filter = req.get_param_value("filter");
    const std::string doctor = req.get_param_value("doctor");
    // Turns the doctor's number into an account key, to be looked for among a record's owners. It
    // narrows the caller's own list and cannot open other records, since the check on `who` comes
    // first.
    const std::string byDoctor = doctor.empty() || doctor == "0" ? std::string() : "doctor-" + doctor;
    // Text that is not a number becomes 0 and then page 1, as do negative numbers.
    int page = std::max(1, std::atoi(req.get_param_value("page").c_str()));
    constexpr int kPageSize = 20;
    std::vector<Json> all;
    // The map is ordered by id, so going backwards gives the highest ids, the newest records,
    // first.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      const Json& r = it->second.record;
      if (std::ranges::find(it->second.owners, who) == it->second.owners.end()) continue;
      if (filter == "direction" && !r.value("direction", false)) continue;
      if (!byDoctor.empty() && std::ranges::find(it->second.owners, byDoctor) == it->second.owners.end()) continue;
      if (!q.empty() && foldCase(r.value("name", "")).find(q) == std::string::npos) continue;
      all.push_back(r);
    }
    // Rounds up, with at least one page for an empty list: 32 records give (32 + 19) / 20 = 2
    // pages.
    const int pages = std::max(1, static_cast<int>((all.size() + kPageSize - 1) / kPageSize));
    // A page past the end becomes the last one, and the answer names the page really given.
    page = std::min(page, pages);
    Json items = Json::array();
    for (size_t i = static_cast<size_t>(page - 1) * kPageSize; i < all.size() && items.size() < kPageSize; ++i)
      items.push_back(all[i]);
    reply(res, req.method, "/records",
          {{"items", items}, {"page", page}, {"pages", pages}, {"total", static_cast<std::int64_t>(all.size())}});
  }

  void serveComponent(const httplib::Request& req, httplib::Response& res, const FakeComponent& c) {
    if (c.redirects > 0) {
      res.status = 302;
      // Without a location of its own the redirect points back to the same address, so a client
      // that follows it arrives at the content once the count has run out.
      res.set_header("Location", c.location.empty() ? origin + std::string(kFakeComponentPath) : c.location);
      res.set_content("moved", "text/plain");
      return;
    }
    if (c.status != 200) {
      res.status = c.status;
      res.set_content("unavailable", "text/plain");
      return;
    }
    if (req.method == "HEAD") return;
    // With nothing to send there is no piece to provide, so the zero length is stated directly.
    if (!c.chunked && c.length.value_or(c.content.size()) == 0) {
      res.set_header("Content-Length", "0");
      return;
    }
    // The body is sent after this function has returned and `c` is gone; the shared copy lives as
    // long as the provider that captured it.
    auto body = std::make_shared<std::string>(c.content);
    // Pieces of 64 KiB; a body shorter than the announced length ends with a cut connection.
    auto piece = [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) return false;
      return sink.write(body->data() + offset, std::min<size_t>(64 * 1024, body->size() - offset));
    };
    // The announced length may exceed the content: with 200 announced over 100 bytes, the piece at
    // offset 100 returns false and the transfer breaks off there.
    provideBody(res, body->size(), c.chunked ? std::nullopt : std::optional<size_t>(c.length.value_or(body->size())), piece);
  }

  void serveDownload(const httplib::Request& req, httplib::Response& res, const Download& d, const DownloadFault& f) {
    if (f.status != 0) return sendJson(res, f.status, errorEnvelope("Загрузка недоступна", "unavailable"));
    const std::string etag = "\"" + d.sha256 + "\"";
    const size_t size = d.size;
    size_t start = 0, end = size;  // [start, end)
    bool partial = false;
    const std::string range = req.get_header_value("Range");
    const std::string ifRange = req.get_header_value("If-Range");
    // A range is honoured only if it is a single one and If-Range, when sent, names the current
    // ETag. Otherwise the whole file goes out with status 200, so a client resuming an outdated
    // copy starts over.
    if (!range.empty() && !f.ignoreRange && (ifRange.empty() || ifRange == etag) && range.starts_with("bytes=") &&
        range.find(',') == std::string::npos) {
      std::string spec = range.substr(6);
      auto dash = spec.find('-');
      // A range such as "bytes=-500", counted from the end, has its dash at position 0 and is
      // answered with the whole file.
      if (dash != std::string::npos && dash > 0) {
        start = static_cast<size_t>(std::stoull(spec.substr(0, dash)));
        std::string last = spec.substr(dash + 1);
        // The last byte of a Range header is included, whereas `end` is not, hence the 1. For
        // "bytes=100-199" the half-open range is 100 to 200. A last byte beyond the file is cut
        // back to its size.
        if (!last.empty()) end = std::min(size, static_cast<size_t>(std::stoull(last)) + 1);
        if (start >= size || start >= end) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        partial = true;
      }
    }
    res.status = partial ? 206 : 200;
    // Three cases for the test to choose from: no override sends the true ETag, an empty one sends
    // no header at all, and a text is sent in its place.
    if (!f.etag) {
      res.set_header("ETag", etag);
    } else if (!f.etag->empty()) {
      res.set_header("ETag", *f.etag);
    }
    res.set_header("Accept-Ranges", "bytes");
    // The override is sent whatever the status is, so a test can also put a Content-Range on a
    // full answer or one that contradicts the bytes.
    if (f.contentRange) {
      res.set_header("Content-Range", *f.contentRange);
    } else if (partial) {
      res.set_header("Content-Range",
                     "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" + std::to_string(size));
    }
    // The body is read from the download's pieces as it goes out, at the service's pace.
    const size_t bodySize = end - start + f.extra.size();
    // Shared among the copies of the provider, so the pause happens once for the whole answer and
    // not at each piece after the mark.
    auto stalled = std::make_shared<bool>(false);
    // The time for one 64 KiB piece, in microseconds: at 1048576 bytes a second it is 62500.
    const std::chrono::microseconds perPiece =
        pace == 0 ? std::chrono::microseconds(0) : std::chrono::microseconds(64 * 1024 * std::int64_t{1000000} / static_cast<std::int64_t>(pace));
    // Everything the lambda needs later is captured by value, for it runs after the handler has
    // returned.
    auto piece = [this, d, start, end, bodySize, f, stalled, perPiece](size_t offset, httplib::DataSink& sink) -> bool {
      constexpr size_t kPiece = 64 * 1024;
      if (offset >= bodySize) return true;
      size_t n = std::min(kPiece, bodySize - offset);
      // Shortens the last piece so that exactly `cutAfter` bytes leave before the next call ends
      // the connection. The count is from the start of this answer and not from the start of the
      // file.
      if (f.cutAfter) {
        if (offset >= *f.cutAfter) return false;
        n = std::min(n, *f.cutAfter - offset);
      }
      // The piece before the mark is shortened in the same way, so the client holds exactly
      // `stallAfter` bytes during the pause. A pause of zero lasts until the fake stops.
      if (f.stallAfter && !*stalled) {
        if (offset >= *f.stallAfter) {
          *stalled = true;
          if (!sleepFor(f.stallFor)) return false;
        } else {
          n = std::min(n, *f.stallAfter - offset);
        }
      }
      // A shorter piece waits its share of the time. The added millisecond matters: a short piece
      // can round down to 0 ms, and sleepFor takes 0 as waiting until the fake stops. A full piece
      // at 62500 microseconds waits 63 ms.
      if (perPiece.count() > 0 && !sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(perPiece * n / kPiece) + std::chrono::milliseconds(1)))
        return false;
      std::string bytes;
      const size_t body = end - start;
      // A piece may span the end of the file and the extra bytes. With 100 bytes of body and 20
      // extra, a piece of 120 from offset 0 copies 100 from the download, then 20 from position 0
      // of the extra text.
      if (offset < body) copyBytes(d, start + offset, std::min(n, body - offset), bytes);
      if (offset + n > body) {
        const size_t from = offset > body ? offset - body : 0;
        bytes += f.extra.substr(from, offset + n - body - from);
      }
      return sink.write(bytes.data(), bytes.size());
    };
    // The headers above are set for HEAD as well, so they agree with those of a GET.
    if (req.method == "HEAD") return;
    provideBody(res, bodySize, f.noContentLength ? std::nullopt : std::optional<size_t>(bodySize), piece);
  }
};

// The order matters: the kept state is loaded and the CA file written before a server listens, so
// the first request finds both in place.
FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  m.tokenLifetime = m.options.tokenLifetime;
  m.loadState();
  std::filesystem::path dir = m.options.dir;
  // Without a folder given, a temporary one is made that belongs to the instance and lives as long
  // as it does.
  if (dir.empty()) {
    m.tempDir = std::make_unique<TempDir>();
    dir = m.tempDir->Path();
  }
  std::filesystem::create_directories(dir);

  PKey caKey = newKey();
  // The random part of the name keeps the CAs of two instances apart for a client that looks
  // certificates up by name.
  Cert ca = makeCert(caKey.get(), "Kestrova Test CA " + core::RandomID().substr(0, 8), nullptr, nullptr, {});
  PKey key = newKey();
  Cert cert = makeCert(key.get(), m.options.host, ca.get(), caKey.get(), "DNS:localhost,IP:127.0.0.1");
  m.caPath = dir / "fake-service-ca.pem";
  {
    // The braces close the stream, so the file is complete on disk before a client can be pointed
    // at it.
    std::ofstream out(m.caPath, std::ios::binary | std::ios::trunc);
    out << pem(ca.get());
    if (!out) fail("cannot write the CA file");
  }

  auto makeServer = [&m, &cert, &key] {
    // OpenSSL takes its own references to the certificate and key, so the local owners may release
    // theirs when the constructor ends.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server->is_valid()) fail("TLS setup failed");
    // A worker stays with its connection while that is open, and held or stalled requests block
    // theirs. With too few workers, a handful of waiting requests would keep the test's next one
    // from being served.
    server->new_task_queue = [] { return new httplib::ThreadPool(24); };
    // The server waits this long for a connection's first request as well, which a client under
    // a loaded machine sends well after the TLS handshake (WinHTTP under Wine checks the chain
    // first): a shorter wait closes the connection under it, "invalid server response".
    server->set_keep_alive_timeout(5);
    server->set_payload_max_length(64 * 1024 * 1024);
    // The reference stays good because Impl lives on the heap and the destructor joins the threads
    // before it goes.
    auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.handle(req, res); };
    // One pattern takes all paths, so unknown ones are logged and answered by route() as well. The
    // library sends HEAD requests to the GET handler.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // An exception in a handler, such as a JSON field of the wrong type, reaches the client as a
    // 500 with a reason of its own, which a test can tell from the scripted errors.
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      sendJson(res, 500, errorEnvelope("fake service failure: " + what, "fake_failure"));
    });
    return server;
  };

  // The name localhost may stand for ::1 as well as 127.0.0.1 (Debian's own hosts file names
  // both), and a client may try only the first address it gets (WinHTTP under Wine does): by
  // that name the service is served on both loopback addresses, at one port.
  const bool bothLoopbacks = m.options.host == "localhost" && ipv6LoopbackWorks();
  // The numeric address pins the first server to IPv4, so the name cannot resolve to ::1 and take
  // the address meant for the second.
  const std::string host = m.options.host == "localhost" ? "127.0.0.1" : m.options.host;
  for (int attempt = 0;; ++attempt) {
    m.servers.clear();
    m.servers.push_back(makeServer());
    if (m.options.port > 0) {
      if (!m.servers[0]->bind_to_port(host, m.options.port)) fail("cannot bind");
      m.port = m.options.port;
    } else {
      m.port = m.servers[0]->bind_to_any_port(host);
      if (m.port <= 0) fail("cannot bind");
    }
    if (!bothLoopbacks) break;
    m.servers.push_back(makeServer());
    if (m.servers[1]->bind_to_port("::1", m.port)) break;
    // Someone else has that port on ::1: another free port then.
    if (m.options.port > 0 || attempt == 20) fail("cannot bind ::1");
  }
  // Set before a listener runs and not changed later, so handlers and the accessors can read it
  // without the lock.
  m.origin = "https://" + m.options.host + ":" + std::to_string(m.port);
  for (auto& server : m.servers) {
    m.threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread in accept().
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Handlers may be waiting in a Hold, a delay or a stalled body. They must be woken before the
// servers stop, because a listening thread ends only after its workers do, and join would wait for
// them.
FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& server : impl_->servers) server->stop();
  for (auto& thread : impl_->threads) thread.join();
}

const std::string& FakeService::Origin() const { return impl_->origin; }
// Gives the host as configured, "localhost" for example, and not the numeric address bound for it,
// since the certificate is checked against the name.
std::string FakeService::HostPort() const { return impl_->options.host + ":" + std::to_string(impl_->port); }
int FakeService::Port() const { return impl_->port; }
const std::filesystem::path& FakeService::CAPath() const { return impl_->caPath; }

void FakeService::AddAccount(FakeAccount account) {
  std::lock_guard lock(impl_->mu);
  // An account with the same key is replaced. The key is read before the assignment moves the
  // account's contents.
  impl_->accounts[account.account.Key()] = std::move(account);
}

void FakeService::AddRecord(const core::Record& record, std::vector<std::string> owners) {
  std::lock_guard lock(impl_->mu);
  impl_->records[record.id] = {core::ToJson(record), std::move(owners)};
  // A file belongs to one record; adding it with another record moves it there.
  for (const auto& f : record.files) impl_->fileRecord[f.id] = record.id;
}

core::Package FakeService::SetFilePackage(std::int64_t fileId, FakePackage package) {
  std::lock_guard lock(impl_->mu);
  core::Package p = impl_->addDownload(std::move(package), {});
  // The download is tied to the file by its path, so giving a file a new package leaves the old
  // download reachable at its former address.
  impl_->filePackage[fileId] = p.url;
  return p;
}

core::Package FakeService::AddViewer(FakePackage package) {
  std::lock_guard lock(impl_->mu);
  // A package whose adapter is still "file-bin" gets the viewers' adapter; one set to something
  // else is left alone.
  if (package.adapter == "file-bin") package.adapter = "romexis-viewer-zip-v1";
  core::Package p = impl_->addDownload(std::move(package), {});
  impl_->viewers.push_back(p.url);
  return p;
}

core::Package FakeService::SetUpdate(FakePackage package, Json changes) {
  std::lock_guard lock(impl_->mu);
  package.adapter = "kestrova-exe-v1";
  // Worked out before the package is moved, because the id is part of the download's path.
  const std::string id = package.id.empty() ? core::Sha256Hex(package.content) : package.id;
  core::Package p = impl_->addDownload(std::move(package), std::string(kFakeAPIBase) + "/updates/" + id + "/content");
  impl_->update = p.url;
  impl_->updateChanges = std::move(changes);
  return p;
}

void FakeService::ClearUpdate() {
  std::lock_guard lock(impl_->mu);
  // Only the offer is withdrawn; the package can still be fetched by a client that knows its
  // address.
  impl_->update.reset();
  impl_->updateChanges = Json::array();
}

core::Package FakeService::AddDownload(FakePackage package) {
  std::lock_guard lock(impl_->mu);
  return impl_->addDownload(std::move(package), {});
}

void FakeService::SetComponent(FakeComponent component) {
  std::lock_guard lock(impl_->mu);
  impl_->component = std::move(component);
}

void FakeService::SetReply(std::string method, std::string path, Json data) {
  std::lock_guard lock(impl_->mu);
  // The path is stored as given and compared without the API base, so it has to be written as
  // "/records" and not in the full form.
  impl_->replies[{std::move(method), std::move(path)}] = std::move(data);
}

void FakeService::ClearReply(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.erase({method, path});
}

bool FakeService::RemoveRecord(std::int64_t id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end()) return false;
  // The file ids go while the record still lists them. Their packages stay, but metadata and start
  // pages answer as for an unknown file.
  for (const auto& f : it->second.record.value("files", Json::array())) impl_->fileRecord.erase(f.value("id", std::int64_t{0}));
  impl_->records.erase(it);
  return true;
}

void FakeService::SetOnlineSaveXML(std::string xml) {
  std::lock_guard lock(impl_->mu);
  impl_->onlineSaveXML = std::move(xml);
}

void FakeService::SetVisitFeature(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->visitFeature = on;
}

void FakeService::SetDownloadPace(std::size_t bytesPerSecond) {
  std::lock_guard lock(impl_->mu);
  impl_->pace = bytesPerSecond;
}

void FakeService::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mu);
  // Applies to tokens issued from now on; those already handed out keep their end.
  impl_->tokenLifetime = lifetime;
}

FakeTokens FakeService::IssueTokens(const std::string& accountKey) {
  std::lock_guard lock(impl_->mu);
  return impl_->issue(accountKey);
}

void FakeService::ExpireAccessTokens() {
  std::lock_guard lock(impl_->mu);
  // Refresh tokens stay valid, so the client's next call gets a 401 that a refresh can cure.
  for (auto& [token, a] : impl_->access) a.expires = 0;
}

void FakeService::RevokeRefreshTokens() {
  std::lock_guard lock(impl_->mu);
  // Access tokens keep working until they expire, and only then does the client find that it
  // cannot renew them.
  impl_->refresh.clear();
}

void FakeService::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakeService::SetDownloadFault(std::string path, DownloadFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->downloadFaults[apiPath(path)] = std::move(fault);
}

std::string FakeService::FilePackagePath(std::int64_t fileId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->filePackage.find(fileId);
  return it == impl_->filePackage.end() ? std::string() : it->second;
}

void FakeService::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  // Requests already waiting at a Hold stay there: they left the list when they arrived, and only
  // ReleaseHeld or the end of the fake frees them.
  impl_->faults.clear();
  impl_->downloadFaults.clear();
}

bool FakeService::WaitHeld(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Returns at once when a request is already held, so the test need not call it before the
  // request arrives. False means that none came within the limit.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->held > 0; });
}

void FakeService::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    // A release with nobody waiting has no lasting effect; a request that arrives afterwards waits
    // for the next one.
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

std::vector<LoggedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> FakeService::Requests(std::string_view path, std::string_view method) const {
  // The download site's own paths stand outside the API.
  const std::string full = path == kFakeComponentPath ? std::string(path) : apiPath(std::string(path));
  // The comparison uses the path without its query, and an empty method matches all methods.
  std::vector<LoggedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log)
    if (r.path == full && (method.empty() || r.method == method)) out.push_back(r);
  return out;
}

std::size_t FakeService::Count(std::string_view path, std::string_view method) const {
  return Requests(path, method).size();
}

void FakeService::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::string FakeService::StartAddress(std::int64_t fileId, const std::string& accountKey) {
  std::lock_guard lock(impl_->mu);
  // An unknown account key throws, whereas the file id is not checked here: a wrong one shows only
  // when the page is opened.
  return impl_->startURL(fileId, impl_->accounts.at(accountKey));
}

// Uses the public setters, each of which locks for itself, so this function must not hold the
// mutex.
void FakeService::AddSampleData(const SampleOptions& o) {
  FakeAccount doctor;
  doctor.account = {.kind = "doctor", .id = 17, .name = "Соколова Анна Викторовна",
                    .capabilities = {{"lab", true}, {"statistics", true}, {"payments", true}}};
  doctor.login = o.doctorLogin;
  doctor.password = o.doctorPassword;
  doctor.email = "doctor@example.test";
  doctor.phone = "+7 900 000-00-17";
  AddAccount(doctor);
  FakeAccount clinic;
  clinic.account = {.kind = "clinic", .id = 5, .name = "Клиника «Улыбка»",
                    .capabilities = {{"lab", false}, {"statistics", true}, {"payments", false}}};
  clinic.login = o.clinicLogin;
  clinic.password = o.clinicPassword;
  clinic.email = "clinic@example.test";
  AddAccount(clinic);
  // One picture for every record: a small real one the card's preview and the editor decode.
  const std::string radiograph = MakeRadiographJPEG(640, 320);

  // Two more doctors of the clinic, for its employee filter; nobody signs in as them.
  FakeAccount belov;
  belov.account = {.kind = "doctor", .id = 18, .name = "Белов Игорь Сергеевич"};
  // Random, so the login cannot clash with the ones a test chooses.
  belov.login = "doctor-18-" + core::RandomID();
  belov.password = core::RandomID();
  AddAccount(belov);
  FakeAccount markova = belov;
  markova.account = {.kind = "doctor", .id = 19, .name = "Маркова Елена Олеговна"};
  markova.login = "doctor-19-" + core::RandomID();
  AddAccount(markova);
  // Given out in turn, seven at a time: of the 32 records the first doctor gets 23, doctor 18 gets
  // 5 and doctor 19 gets 4. Of the 23, 20 have a CT, a bonus of 8000, which is enough to request a
  // payout.
  const FakeAccount* doctors[] = {&doctor, &doctor, &belov, &doctor, &doctor, &doctor, &markova};

  // Enough patients for the list to page (20 a page) and for a search to narrow, with every mix
  // of kinds: a CT, a document, an image.
  struct Patient {
    const char* name;
    // The same date in two spellings, one for the record and one for the DICOM and patient files.
    // Both must be changed together, or a CT would seem to belong to someone else.
    const char* birth;  // DD.MM.YYYY as the service writes it
    const char* dicomBirth;
  };
  const Patient patients[] = {
      {"Петров Сергей Николаевич", "12.03.1980", "19800312"},
      {"Кузнецова Мария Андреевна", "05.07.1992", "19920705"},
      {"Орлов Дмитрий Павлович", "23.11.1975", "19751123"},
      {"Смирнова Ольга Игоревна", "30.01.1988", "19880130"},
      {"Волков Андрей Викторович", "17.09.1969", "19690917"},
      {"Лебедева Наталья Сергеевна", "02.04.1995", "19950402"},
      {"Новиков Артём Алексеевич", "11.12.2001", "20011211"},
      {"Морозова Екатерина Дмитриевна", "08.06.1983", "19830608"},
      {"Соловьёв Павел Андреевич", "25.02.1978", "19780225"},
      {"Васильева Ирина Михайловна", "14.10.1990", "19901014"},
      {"Зайцев Кирилл Олегович", "19.05.1986", "19860519"},
      {"Павлова Анастасия Юрьевна", "03.08.1999", "19990803"},
      {"Семёнов Виктор Петрович", "27.03.1957", "19570327"},
      {"Голубева Светлана Александровна", "09.11.1972", "19721109"},
      {"Виноградов Максим Ильич", "21.07.2005", "20050721"},
      {"Богданова Юлия Романовна", "16.01.1993", "19930116"},
      {"Воробьёв Николай Геннадьевич", "04.09.1964", "19640904"},
      {"Фёдорова Дарья Евгеньевна", "28.12.1997", "19971228"},
      {"Михайлов Роман Станиславович", "13.02.1981", "19810213"},
      {"Белова Алина Вадимовна", "06.05.2008", "20080506"},
      {"Тарасов Георгий Львович", "22.10.1970", "19701022"},
      {"Белоусова Вера Константиновна", "01.03.1985", "19850301"},
      {"Комаров Егор Денисович", "18.08.1991", "19910818"},
      {"Киселёва Полина Артёмовна", "10.06.2003", "20030610"},
      {"Петрова Людмила Васильевна", "07.04.1961", "19610407"},
      {"Ковалёв Тимур Русланович", "29.11.1989", "19891129"},
      {"Ильина Ксения Валерьевна", "15.02.1996", "19960215"},
      {"Гусев Олег Борисович", "24.07.1973", "19730724"},
      {"Титова Маргарита Игоревна", "12.12.1987", "19871212"},
      {"Орлова Евгения Николаевна", "31.05.1979", "19790531"},
      {"Щербаков Денис Аркадьевич", "20.01.1994", "19940120"},
      {"Сорокина Элина Маратовна", "26.09.2000", "20000926"},
  };
  const char* times[] = {"09:00", "09:40", "10:30", "11:15", "12:00", "14:20", "15:45", "17:10"};
  // Made for the first realistic CT only, as it takes about 40 MB, and then shared by the rest.
  // The pieces keep its bytes alive after this pointer is gone.
  std::unique_ptr<SampleVolume> volume;
  // Both counters are raised before use, so the first file is 5001 and the first record 1001.
  std::int64_t fileId = 5000;
  std::int64_t id = 1000;
  int index = 0;
  for (const auto& p : patients) {
    const int i = index++;
    const FakeAccount& by = *doctors[i % std::size(doctors)];
    core::Record r;
    r.id = ++id;
    r.name = p.name;
    r.phone = "+7 900 " + std::to_string(100 + i * 7) + "-" + std::to_string(10 + i) + "-" + std::to_string(20 + i * 3 % 70);
    // One or two visits a day from the first of December, the newest record first in the list.
    char date[24];  // wide enough for any int, as the compiler checks
    // Whole-number division spreads 32 records over 16 days: record 2 gives 30 / 31 = 0 and the
    // first, record 3 gives 45 / 31 = 1 and the second, record 31 the sixteenth.
    std::snprintf(date, sizeof date, "%02d.12.2026", 1 + i * 15 / 31);
    r.date = date;
    r.birth = p.birth;
    r.doctor = by.account.name;
    r.center = clinic.account.name;
    r.time = times[i % std::size(times)];
    r.direction = i % 4 == 1;
    // Every record but a few has a CT; documents and images come in turns.
    const bool hasCT = i % 6 != 3, hasDocument = i % 3 != 2, hasImage = i % 2 == 0;
    // No record is left without files: a CT is missing only where i % 6 is 3, and those numbers
    // divide by 3, so they have a document.
    if (hasCT) r.contentTypes.push_back("ct");
    if (hasImage) r.contentTypes.push_back("image");
    if (hasDocument) r.contentTypes.push_back("document");
    // Collected first, because the record has to list its files with their sizes before it is
    // added, while the packages can be tied to them only by id afterwards.
    std::vector<std::pair<core::File, FakePackage>> files;
    if (hasCT) {
      const std::string txt = samplePatientTXT(p.name, p.dicomBirth);
      const std::string dcmName = "CT/" + std::to_string(r.id) + ".dcm";
      core::File file{.id = ++fileId, .recordId = r.id, .name = "КТ верхней и нижней челюсти", .type = "zip", .ct = true,
                      .online = true};
      FakePackage package{.adapter = "ct-dcm-txt-v1", .version = "1"};
      if (o.realisticCTs) {
        if (!volume) volume = std::make_unique<SampleVolume>();
        const int frames = SampleVolume::kFrames[i % std::size(SampleVolume::kFrames)];
        // The head declares as many pixel bytes as the package takes from the volume for the same
        // number of slices; the two have to agree for the file to be readable.
        const std::string head = sampleDICOMHead(p.name, p.dicomBirth, SampleVolume::kSlice * frames, frames);
        package.pieces = sampleCTZip(*volume, frames, dcmName, head, "CT/patient.txt", txt, package.expanded);
        package.path = std::string(kFakeAPIBase) + "/packages/ct-" + std::to_string(file.id) + "/content";
      } else {
        const std::string dcm = sampleDICOMHead(p.name, p.dicomBirth, 0, 0);
        package.content = ZipBytes({ZipFixtureEntry::File(dcmName, dcm, true), ZipFixtureEntry::File("CT/patient.txt", txt)});
        package.expanded = static_cast<std::int64_t>(dcm.size() + txt.size());
      }
      files.push_back({file, std::move(package)});
    }
    if (hasDocument)
      files.push_back({core::File{.id = ++fileId, .recordId = r.id, .name = "Заключение", .type = "pdf"},
                       {.content = MakeReportPDF({.name = p.name, .birth = p.birth}, 1 + i % 3), .adapter = "file-pdf", .version = "1"}});
    if (hasImage)
      files.push_back({core::File{.id = ++fileId, .recordId = r.id, .name = "Ортопантомограмма", .type = "jpg"},
                       {.content = radiograph, .adapter = "file-jpg", .version = "1"}});
    for (auto& [file, package] : files) {
      // The size is that of the download. A package has either content or pieces, so one of the
      // two parts of the sum is zero.
      file.size = static_cast<std::int64_t>(package.content.size());
      for (const auto& piece : package.pieces) file.size += static_cast<std::int64_t>(piece.length);
      r.files.push_back(file);
    }
    // Both own the record: the clinic sees all 32, two pages of them, and a doctor only their own
    // share.
    AddRecord(r, {by.account.Key(), clinic.account.Key()});
    // Moves the packages away, so it comes after the sizes were taken from them.
    for (auto& [file, package] : files) SetFilePackage(file.id, std::move(package));
  }
  // A runnable Romexis version: its launcher is the fake viewer, so opening a CT works too.
  if (o.fakeViewer) OfferFakeViewer(*this, "6.4.7.R");
}

}  // namespace kestrova::test
