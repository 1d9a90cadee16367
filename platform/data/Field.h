#pragma once
// Column description and current value of one field of a dataset row.

#include <string>

#include "platform/data/Value.h"

namespace ostrel::data {

// The kinds of field a dataset exposes. Memo and WideMemo are text blobs:
// WideMemo on connections that use Unicode (UTF8 character set), Memo
// otherwise. Blob is a binary blob.
enum class FieldType {
  Unknown,
  Boolean,
  SmallInt,
  Integer,
  BigInt,
  Float,
  Double,
  Numeric,
  String,     // VARCHAR
  FixedChar,  // CHAR
  WideString,
  Memo,
  WideMemo,
  Blob,
  Date,
  Time,
  Timestamp,
};

inline bool isTextBlob(FieldType t) { return t == FieldType::Memo || t == FieldType::WideMemo; }

struct FieldDef {
  std::string name;
  FieldType type = FieldType::Unknown;
  int size = 0;       // characters for text, bytes for others
  int scale = 0;      // for Numeric: value = unscaled * 10^scale
  bool required = false;
  bool operator==(const FieldDef&) const = default;
};

struct Field {
  FieldDef def;
  Value value;

  const std::string& name() const { return def.name; }
  FieldType type() const { return def.type; }
  bool isNull() const { return data::isNull(value); }
  std::string asText() const { return valueToText(value); }
};

}  // namespace ostrel::data
