// uid.h — K-sortable identifiers: 27 base-62 characters, ordered by their seconds time stamp.
//
// An identifier is 20 bytes: a 4-byte big-endian count of seconds since kUIDEpoch, then 16 bytes
// of the system's random source, written as the 160-bit number in base 62 (digits 0-9, A-Z, a-z),
// left-padded with "0". Document identifiers and open-file handle ids are made here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace vorn::utilz {

// A function that gives a new identifier text.
using UIDGenerator = std::function<std::string()>;

// Seconds since Unix time that the time stamp of an identifier counts from (2014-05-13 16:53:20 UTC).
inline constexpr int64_t kUIDEpoch = 1400000000;

// UID gives a new identifier: the present time stamp and 16 bytes of the system's random source
// (read under one process-wide lock). A failing random source stops the process rather than give
// a predictable identifier. Safe from any thread.
[[nodiscard]] std::string UID();

// UIDSequence gives identifiers of the same form (same length, digits and time stamp, so they
// sort by their second among any others and read wherever an identifier is read) whose 16
// trailing bytes are a 12-byte random part drawn when the sequence starts and a 32-bit counter.
// Identifiers made close together then share most of their text, and a store that compresses
// its keys and values keeps little of each copy.
//
// Unique: the random part is drawn afresh in every process, so a restarted process or a second
// one never repeats an earlier sequence (two draws meet with a chance of 2^-96); a process made
// by fork draws its own before its first identifier. Ordered: every identifier of a sequence
// sorts after the one before it. The time stamp never goes back with the clock (it stays at the
// last second used until the clock passes it again), and when the counter runs out a new random
// part is drawn and the time stamp moves on one second, so order and uniqueness both hold across
// that step. Safe from any thread.
class UIDSequence {
 public:
  using SecondsClock = std::function<int64_t()>;                 // Unix time in whole seconds
  using RandomSource = std::function<void(std::span<uint8_t>)>;  // fills the span

  // The system clock and the system's random source (a failing source stops the process).
  UIDSequence();
  // A given clock and random source; the counter of the first random part starts at firstCount.
  UIDSequence(SecondsClock clock, RandomSource random, uint32_t firstCount = 0);

  [[nodiscard]] std::string Next();
  // NextRaw gives the next identifier's 20 bytes (EncodeUID writes them as text).
  [[nodiscard]] std::array<uint8_t, 20> NextRaw();

 private:
  void drawRandomPart();

  std::mutex mu_;
  SecondsClock clock_;
  RandomSource random_;
  std::array<uint8_t, 12> randomPart_{};
  uint64_t nextCount_ = 0;       // 2^32 once the counter has run out
  bool drawn_ = false;           // the random part is drawn at the first identifier
  uint64_t forkGeneration_ = 0;  // of the process that drew the random part
  int64_t lastSeconds_ = 0;      // time stamp (since kUIDEpoch) of the last identifier
};

// SequentialUID gives the next identifier of one process-wide UIDSequence.
[[nodiscard]] std::string SequentialUID();

// EncodeUID writes 20 identifier bytes (4-byte big-endian time stamp, 16 random bytes) as exactly
// 27 base-62 characters, padded on the left with "0".
[[nodiscard]] std::string EncodeUID(const std::array<uint8_t, 20>& raw);

}  // namespace vorn::utilz
