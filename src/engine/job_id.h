// Job ids: 16 random bytes, shown as a lowercase version-4 UUID.
//
//   JobId::random().text()  -> "0b6f8a3e-2c1d-4e5f-9a7b-3c2d1e0f9a8b"
//   JobId::parse("0b6f8a3e-2c1d-4e5f-9a7b-3c2d1e0f9a8b")  -> that id
//   JobId::parse("0B6F8A3E-...") or " 0b6f..." -> empty: only the exact text names a job
//
// Held as bytes rather than text: a table of many jobs keeps two ids per job (key and
// record), and text would cost two heap blocks each.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora {

struct JobId {
  std::array<uint8_t, 16> bytes{};

  // From the system's random source (getrandom, else /dev/urandom), with the version and
  // variant bits set. Throws InternalError("could not retrieve random bytes for uuid: ...").
  static JobId random();
  // The id whose text() is exactly `text`, if any.
  static std::optional<JobId> parse(std::string_view text);
  // 36 characters: 8-4-4-4-12 lowercase hexadecimal digits.
  std::string text() const;
  static constexpr size_t kTextSize = 36;
  // The same characters into out[0, kTextSize), without a terminator.
  void write_text(char* out) const;

  friend bool operator==(const JobId&, const JobId&) = default;
  // Byte order is the order of the texts.
  friend auto operator<=>(const JobId&, const JobId&) = default;
};

struct JobIdHash {
  size_t operator()(const JobId& id) const noexcept {
    uint64_t h;  // bytes 8-15 are random but for two variant bits: a good hash as they are
    std::memcpy(&h, id.bytes.data() + 8, sizeof h);
    return static_cast<size_t>(h);
  }
};

}  // namespace vexmora
