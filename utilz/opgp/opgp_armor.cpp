// opgp_armor.cpp — the armoured form: header and footer lines around base64 lines, with the CRC-24
// line that checks them.
#include <cstring>

#include "utilz/base64.h"
#include "utilz/opgp/opgp_internal.h"

namespace vorn::utilz::opgp::detail {

// Works from the highest bit down: each byte is XORed into the top 8 of the 24 bits, then shifted
// through. The polynomial includes bit 24, so the XOR also clears the bit that was shifted out.
// The result can be passed back in as crc to go on with the next piece of data.
uint32_t crc24(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

Error ArmorSink::Write(const void* p, size_t n) {
  if (auto err = begin()) return err;
  crc_ = crc24(crc_, static_cast<const uint8_t*>(p), n);
  pending_.append(static_cast<const char*>(p), n);
  // Only groups of 48 bytes are encoded, since they give 64 characters without padding. With 100
  // bytes pending, 96 become two lines and 4 wait, so that "=" padding can appear only in the last
  // line, from Close.
  size_t whole = pending_.size() / 48 * 48;
  if (whole == 0) return {};
  std::string lines;
  for (size_t i = 0; i < whole; i += 48) lines += Base64Encode(std::string_view(pending_).substr(i, 48)) + "\n";
  pending_.erase(0, whole);
  return out_.Write(lines);
}

// Calls begin as well, so an empty body still gets its header. The three checksum bytes encode to
// exactly four characters. Call it once, after the last Write; it does not close the sink below.
Error ArmorSink::Close() {
  if (auto err = begin()) return err;
  std::string tail;
  if (!pending_.empty()) tail += Base64Encode(pending_) + "\n";
  char c[3] = {static_cast<char>(crc_ >> 16), static_cast<char>(crc_ >> 8), static_cast<char>(crc_)};
  tail += "=" + Base64Encode(std::string_view(c, 3)) + "\n-----END " + type_ + "-----\n";
  return out_.Write(tail);
}

Error ArmorSink::begin() {
  if (started_) return {};
  started_ = true;
  return out_.Write("-----BEGIN " + type_ + "-----\n\n");
}

// Skips any text before the header line. For "-----BEGIN Message-----", 23 characters long, it
// cuts 11 in front and 5 behind and returns the 7 of "Message"; an empty type does not count as a
// header.
Result<std::string> ArmorSource::Open() {
  for (;;) {
    auto line = nextLine();
    if (!line) return Unexpected(line.error());
    if (!*line) return Unexpected(ErrEOF);
    std::string_view l = trimRight(**line);
    constexpr std::string_view b = "-----BEGIN ", e = "-----";
    if (l.size() > b.size() + e.size() && l.substr(0, b.size()) == b && l.substr(l.size() - e.size()) == e) {
      type_ = std::string(l.substr(b.size(), l.size() - b.size() - e.size()));
      break;
    }
  }
  // Header fields up to the blank line.
  for (;;) {
    auto line = nextLine();
    if (!line) return Unexpected(line.error());
    if (!*line) return Unexpected(Error::New("unexpected EOF in armor header"));
    std::string_view l = trimRight(**line);
    if (l.empty()) break;
    if (l.find(": ") == std::string_view::npos) {
      // No header block: this line is already body text.
      pendingLine_ = std::string(l);
      break;
    }
  }
  return type_;
}

// Decodes line by line until there are bytes to give or the block ends; blank lines therefore do
// not look like the end.
Result<size_t> ArmorSource::Read(uint8_t* p, size_t n) {
  while (out_.size() - outPos_ == 0 && !done_) {
    out_.clear();
    outPos_ = 0;
    std::string l;
    if (pendingLine_) {
      l = std::move(*pendingLine_);
      pendingLine_.reset();
    } else {
      auto line = nextLine();
      if (!line) return Unexpected(line.error());
      if (!*line) return Unexpected(Error::New("armor: unexpected end of the armored block"));
      l = std::string(trimRight(**line));
    }
    // A line starting with "=" is the checksum line. It ends the block by itself, and the footer
    // after it is not read.
    if (l.rfind("-----END ", 0) == 0 || (!l.empty() && l[0] == '=')) {
      if (auto err = flushQuad(true)) return Unexpected(err);
      if (l[0] == '=') {
        auto sum = Base64Decode(l.substr(1));
        if (!sum || sum->size() != 3) return Unexpected(Error::New("armor: invalid checksum line"));
        uint32_t want = (uint32_t(uint8_t((*sum)[0])) << 16) | (uint32_t(uint8_t((*sum)[1])) << 8) | uint8_t((*sum)[2]);
        crcWanted_ = want;
      }
      done_ = true;
      break;
    }
    for (char c : l) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      quad_ += c;
      // Groups of four are decoded as soon as they are full, even when split over two lines. One
      // that ends in "=" stays in quad_ until flushQuad(true) at the end of the block.
      if (quad_.size() == 4 && quad_.back() != '=') {
        if (auto err = flushQuad(false)) return Unexpected(err);
      }
    }
  }
  size_t k = std::min(n, out_.size() - outPos_);
  // The checksum is compared only once the decoded bytes have been handed out, so a caller must
  // read until 0 or an error to have it checked.
  if (k == 0) {
    if (crcWanted_ && *crcWanted_ != crc_) return Unexpected(Error::New("armor invalid"));
    return 0;
  }
  std::memcpy(p, out_.data() + outPos_, k);
  outPos_ += k;
  return k;
}

Error ArmorSource::flushQuad(bool end) {
  if (quad_.empty()) return {};
  if (!end && quad_.size() < 4) return {};
  size_t use = end ? quad_.size() : quad_.size() / 4 * 4;
  // One to three characters left over at the end mean that the body was cut short.
  if (end && use % 4 != 0) return Error::New("armor: invalid base64 data");
  auto dec = Base64Decode(quad_.substr(0, use));
  if (!dec) return Error::New("armor: " + dec.error().Message());
  quad_.erase(0, use);
  crc_ = crc24(crc_, reinterpret_cast<const uint8_t*>(dec->data()), dec->size());
  out_ += *dec;
  return {};
}

std::string_view ArmorSource::trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Joins a line that spans several 8192-byte blocks. A last line without a line feed is still
// returned; an empty line is an empty string, which callers must tell apart from nullopt.
Result<std::optional<std::string>> ArmorSource::nextLine() {
  std::string line;
  for (;;) {
    if (bufPos_ == buf_.size()) {
      buf_.resize(8192);
      auto r = in_.Read(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size());
      if (!r) return Unexpected(r.error());
      buf_.resize(*r);
      bufPos_ = 0;
      if (*r == 0) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
    }
    size_t nl = buf_.find('\n', bufPos_);
    if (nl == std::string::npos) {
      line.append(buf_, bufPos_, std::string::npos);
      bufPos_ = buf_.size();
      // Caps a line at about 1 MiB, so data without line feeds cannot fill the memory.
      if (line.size() > (1u << 20)) return Unexpected(Error::New("armor: line too long"));
      continue;
    }
    line.append(buf_, bufPos_, nl - bufPos_);
    bufPos_ = nl + 1;
    return std::optional<std::string>(std::move(line));
  }
}

}  // namespace vorn::utilz::opgp::detail
