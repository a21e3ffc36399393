// Fixed-width integers in a given byte order: big-endian as the repository
// and SFTP store them, little-endian as Windows and NTFS structures do.
// Pointers may be unaligned; the caller has checked that the bytes exist.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quorvane::base {

namespace detail {
// Any type of one byte, so that char and uint8_t buffers both work. A pointer to a wider type is
// refused at compile time instead of being read as raw bytes.
template <class B>
concept Byte = sizeof(B) == 1;

template <class T, class B>
T load(const B* p) {
  T v;
  // Copying the bytes is valid at any address and for any byte type; reading through a cast
  // pointer would break the alignment and aliasing rules.
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T, class B>
void store(B* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
// Swapping is its own inverse, so this one function serves reading and writing. On a little-endian
// machine the bytes 01 02 load as 0x0201, and Be16 swaps that to 0x0102.
template <std::endian E, class T>
T fromOrder(T v) {
  if constexpr (std::endian::native == E) {
    return v;
  } else {
    return std::byteswap(v);
  }
}
// The type of v sets how many bytes are added: four for uint32_t, eight for uint64_t.
template <std::endian E, class Buf, class T>
void append(Buf& b, T v) {
  const size_t at = b.size();
  b.resize(at + sizeof v);
  // The address is taken after the resize, which may have moved the storage. The old size in at is
  // where the new field begins.
  store(b.data() + at, fromOrder<E>(v));
}
}  // namespace detail

// Reading.
template <detail::Byte B>
uint16_t Be16(const B* p) { return detail::fromOrder<std::endian::big>(detail::load<uint16_t>(p)); }
template <detail::Byte B>
uint32_t Be32(const B* p) { return detail::fromOrder<std::endian::big>(detail::load<uint32_t>(p)); }
template <detail::Byte B>
uint64_t Be64(const B* p) { return detail::fromOrder<std::endian::big>(detail::load<uint64_t>(p)); }
template <detail::Byte B>
uint16_t Le16(const B* p) { return detail::fromOrder<std::endian::little>(detail::load<uint16_t>(p)); }
template <detail::Byte B>
uint32_t Le32(const B* p) { return detail::fromOrder<std::endian::little>(detail::load<uint32_t>(p)); }
template <detail::Byte B>
uint64_t Le64(const B* p) { return detail::fromOrder<std::endian::little>(detail::load<uint64_t>(p)); }

// Writing in place.
template <detail::Byte B>
void PutBe16(B* p, uint16_t v) { detail::store(p, detail::fromOrder<std::endian::big>(v)); }
template <detail::Byte B>
void PutBe32(B* p, uint32_t v) { detail::store(p, detail::fromOrder<std::endian::big>(v)); }
template <detail::Byte B>
void PutBe64(B* p, uint64_t v) { detail::store(p, detail::fromOrder<std::endian::big>(v)); }
template <detail::Byte B>
void PutLe16(B* p, uint16_t v) { detail::store(p, detail::fromOrder<std::endian::little>(v)); }
template <detail::Byte B>
void PutLe32(B* p, uint32_t v) { detail::store(p, detail::fromOrder<std::endian::little>(v)); }
template <detail::Byte B>
void PutLe64(B* p, uint64_t v) { detail::store(p, detail::fromOrder<std::endian::little>(v)); }

// Appending to a byte container (std::vector<uint8_t>, std::string).
template <class Buf>
void AppendBe32(Buf& b, uint32_t v) { detail::append<std::endian::big>(b, v); }
// The parameter type fixes the width, so even a small value takes eight bytes.
template <class Buf>
void AppendBe64(Buf& b, uint64_t v) { detail::append<std::endian::big>(b, v); }
template <class Buf>
void AppendLe32(Buf& b, uint32_t v) { detail::append<std::endian::little>(b, v); }
template <class Buf>
void AppendLe64(Buf& b, uint64_t v) { detail::append<std::endian::little>(b, v); }

}  // namespace quorvane::base
