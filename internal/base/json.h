// JSON helpers on nlohmann::json: one-line output as the system writes it,
// parsing without exceptions, and strict decoding that tells an absent key
// from null and fails on wrong types.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quorvane::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One line of JSON without the line feed. "<", ">" and "&" inside strings
// are written as \u003c, \u003e and \u0026; invalid UTF-8 is replaced.
std::string JsonLine(const Json& j);
std::string JsonLine(const OrderedJson& j);
// Indented with two spaces, with a final line feed (files people may read).
std::string JsonIndented(const Json& j);
std::string JsonIndented(const OrderedJson& j);

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

enum class Presence { Absent, Null, Present };

namespace jsondetail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T, class = void>
struct HasDecode : std::false_type {};
template <class T>
struct HasDecode<T, std::void_t<decltype(DecodeJson(std::declval<const Json&>(), std::declval<T&>()))>>
    : std::true_type {};
}  // namespace jsondetail

// How a field of a record is written (see JsonFieldsOf below).
enum class FieldRule {
  Always,
  OmitZero,     // a number that is 0 is left out
  NullIfEmpty,  // an empty list is written as null
  OmitEmpty,    // 0, false, an empty text or list and an absent optional are left out
};

// One field of a record C: its key, its member and how it is written.
template <class C, class V>
struct JsonField {
  std::string_view key;
  V C::*member;
  FieldRule rule = FieldRule::Always;
};

namespace jsondetail {
template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(JsonFieldsOf(std::declval<const T*>()))>> : std::true_type {};
}  // namespace jsondetail

template <class T>
Status DecodeFields(const Json& j, T& out);

// Decodes one value strictly. null decodes as the empty value of T (as an
// absent key does). User types list their fields (JsonFields below) or
// provide `Status DecodeJson(const Json&, T&)`, found by argument-dependent
// lookup.
template <class T>
Status DecodeValue(const Json& j, T& out, std::string_view where = "value") {
  auto wrong = [&](const char* want) {
    return Failf("json: " + std::string(where) + " must be " + want);
  };
  if constexpr (jsondetail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    typename T::value_type v{};
    QV_TRY(DecodeValue(j, v, where));
    out = std::move(v);
    return Ok();
  } else {
    if (j.is_null()) {
      out = T{};
      return Ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return wrong("a boolean");
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!j.is_number_integer()) {
        // A float with an integer value (1.0) is an integer in JSON text written by some peers.
        if (j.is_number_float()) {
          double d = j.get<double>();
          if (d != static_cast<double>(static_cast<int64_t>(d))) return wrong("an integer");
          if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
              d > static_cast<double>(std::numeric_limits<T>::max()))
            return wrong("an integer in range");
          out = static_cast<T>(d);
          return Ok();
        }
        return wrong("an integer");
      }
      if (j.is_number_unsigned()) {
        uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return wrong("an integer in range");
        out = static_cast<T>(u);
      } else {
        int64_t s = j.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (s < 0) return wrong("a non-negative integer");
          if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return wrong("an integer in range");
        } else {
          if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              s > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return wrong("an integer in range");
        }
        out = static_cast<T>(s);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return wrong("a number");
      out = j.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return wrong("a string");
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, Json>) {
      out = j;
    } else if constexpr (std::is_same_v<T, OrderedJson>) {
      out = OrderedJson::parse(j.dump());
    } else if constexpr (jsondetail::IsVector<T>::value) {
      if (!j.is_array()) return wrong("a list");
      out.clear();
      out.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type v{};
        QV_TRY(DecodeValue(e, v, where));
        out.push_back(std::move(v));
      }
    } else if constexpr (jsondetail::IsMap<T>::value) {
      if (!j.is_object()) return wrong("an object");
      out.clear();
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type v{};
        QV_TRY(DecodeValue(it.value(), v, where));
        out.emplace(it.key(), std::move(v));
      }
    } else if constexpr (jsondetail::HasFields<T>::value) {
      if (!j.is_object()) return wrong("an object");
      QV_TRY(DecodeFields(j, out));
    } else {
      static_assert(jsondetail::HasDecode<T>::value, "no DecodeJson for this type");
      if (!j.is_object()) return wrong("an object");
      QV_TRY(DecodeJson(j, out));
    }
    return Ok();
  }
}

// Reads the keys of one JSON object. null reads as an object without keys.
// The first failure is kept; later calls do nothing.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) err_ = Error::New("json: an object is expected");
  }
  Presence Has(std::string_view key) const {
    if (!j_.is_object()) return Presence::Absent;
    auto it = j_.find(key);
    if (it == j_.end()) return Presence::Absent;
    return it->is_null() ? Presence::Null : Presence::Present;
  }
  template <class T>
  ObjectReader& Get(std::string_view key, T& out) {
    if (err_ || !j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it == j_.end()) return *this;
    Status s = DecodeValue(*it, out, key);
    if (!s) err_ = s.error();
    return *this;
  }
  // As Get, and fails when the key is absent or null.
  template <class T>
  ObjectReader& Require(std::string_view key, T& out) {
    if (err_) return *this;
    if (Has(key) != Presence::Present) {
      err_ = Error::New("json: " + std::string(key) + " is missing");
      return *this;
    }
    return Get(key, out);
  }
  Status Done() const {
    if (err_) return Fail(*err_);
    return Ok();
  }

 private:
  const Json& j_;
  std::optional<Error> err_;
};

// The JSON fields of a record listed once, for writing and reading alike.
// Next to the record, a function in its namespace lists each field in the
// order it is written:
//
//   inline auto JsonFieldsOf(const Stats*) {
//     return std::tuple{base::JsonField{"blocks", &Stats::Blocks},
//                       base::JsonField{"dataBytes", &Stats::DataBytes, base::FieldRule::OmitZero}};
//   }
//
// EncodeFields writes such a record as an object; DecodeValue (and so
// ObjectReader::Get) reads one, strictly, key by key.
template <class T>
OrderedJson EncodeFields(const T& record);

// A value as JSON: records by their fields, lists element by element.
template <class T>
OrderedJson EncodeValue(const T& v) {
  if constexpr (jsondetail::HasFields<const T>::value) {
    return EncodeFields(v);
  } else if constexpr (jsondetail::IsOptional<T>::value) {
    return v ? EncodeValue(*v) : OrderedJson(nullptr);
  } else if constexpr (jsondetail::IsVector<T>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(EncodeValue(e));
    return a;
  } else {
    return OrderedJson(v);
  }
}

// Writes one field into an object under its rule.
template <class V>
void EncodeField(OrderedJson& o, std::string_view key, const V& v, FieldRule rule = FieldRule::Always) {
  if constexpr (std::is_arithmetic_v<V>) {
    if ((rule == FieldRule::OmitZero || rule == FieldRule::OmitEmpty) && v == V{}) return;
  } else if constexpr (jsondetail::IsOptional<V>::value) {
    if (rule == FieldRule::OmitEmpty && !v) return;
  } else if constexpr (requires { v.empty(); }) {
    if (rule == FieldRule::OmitEmpty && v.empty()) return;
  }
  if constexpr (jsondetail::IsVector<V>::value) {
    if (rule == FieldRule::NullIfEmpty && v.empty()) {
      o[std::string(key)] = nullptr;
      return;
    }
  }
  o[std::string(key)] = EncodeValue(v);
}

template <class T>
OrderedJson EncodeFields(const T& record) {
  OrderedJson o = OrderedJson::object();
  std::apply([&](const auto&... f) { (EncodeField(o, f.key, record.*f.member, f.rule), ...); },
             JsonFieldsOf(&record));
  return o;
}

template <class T>
Status DecodeFields(const Json& j, T& out) {
  ObjectReader r(j);
  std::apply([&](const auto&... f) { (r.Get(f.key, out.*f.member), ...); }, JsonFieldsOf(&out));
  return r.Done();
}

}  // namespace quorvane::base
