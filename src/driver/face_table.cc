#include "driver/face_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "service/json_print.h"

namespace faceattr {
namespace {

constexpr char kMissing[] = "-";
constexpr std::size_t kLongestText = 40;

// Every digit of the value as `format` rounds it: a box at 1e308 is 309
// digits long, and no other digits are ever shown.
std::string number(double value, const char* format) {
  if (!std::isfinite(value)) return kMissing;
  const int length = std::snprintf(nullptr, 0, format, value);
  if (length <= 0) return kMissing;
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.pop_back();
  return text;
}

// A number as the service gives it: whole ones without a fraction, others
// with two decimals.
std::string amount(const cJSON* member) {
  if (!cJSON_IsNumber(member)) return kMissing;
  const double value = member->valuedouble;
  return value == std::floor(value) && std::fabs(value) < 1e15 ? number(value, "%.0f") : number(value, "%.2f");
}

// What a cell shows of the reply's texts: each whole, as the reply has it,
// printable and without secrets.
struct Texts {
  const SentStrings& sent;
  const Redactor& secrets;

  std::string cell(const cJSON* string) const {
    return printable(secrets.hide(sent.text(string), kLongestText), kLongestText);
  }
};

// {"type": "female", "probability": 0.98} as "female 0.98"; a plain text
// as itself.
std::string attribute(const cJSON* face, const char* name, const Texts& texts) {
  const cJSON* member = cJSON_GetObjectItemCaseSensitive(face, name);
  if (cJSON_IsString(member)) return texts.cell(member);
  const cJSON* type = cJSON_GetObjectItemCaseSensitive(member, "type");
  if (!cJSON_IsObject(member) || !cJSON_IsString(type)) return kMissing;
  std::string shown = texts.cell(type);
  if (const cJSON* p = cJSON_GetObjectItemCaseSensitive(member, "probability"); cJSON_IsNumber(p)) {
    shown += ' ';
    shown += number(p->valuedouble, "%.2f");
  }
  return shown;
}

// "left,top widthxheight", rounded to whole pixels.
std::string box(const cJSON* face) {
  const cJSON* location = cJSON_GetObjectItemCaseSensitive(face, "location");
  if (!cJSON_IsObject(location)) return kMissing;
  std::string parts[4];
  const char* names[] = {"left", "top", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(location, names[i]);
    if (!cJSON_IsNumber(value)) return kMissing;
    parts[i] = number(value->valuedouble, "%.0f");
  }
  return parts[0] + "," + parts[1] + " " + parts[2] + "x" + parts[3];
}

// Whether a terminal gives the character two columns: the East Asian wide
// and full-width blocks (CJK, Hangul, full-width forms).
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// How many columns a printable (so well-formed UTF-8) text takes.
std::size_t width(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    at += std::max<std::size_t>(utf8_character(text.substr(at), code), 1);
    columns += is_wide(code) ? 2 : 1;
  }
  return columns;
}

constexpr std::size_t kColumns = 7;
using Row = std::array<std::string, kColumns>;

const Row kHeader = {"FACE", "TYPE", "GENDER", "AGE", "BEAUTY", "EMOTION", "BOX (left,top width x height)"};

Row face_row(int index, const cJSON* face, const Texts& texts) {
  return {std::to_string(index),
          attribute(face, "face_type", texts),
          attribute(face, "gender", texts),
          amount(cJSON_GetObjectItemCaseSensitive(face, "age")),
          amount(cJSON_GetObjectItemCaseSensitive(face, "beauty")),
          attribute(face, "emotion", texts),
          box(face)};
}

}  // namespace

std::optional<std::string> face_table(const cJSON* reply, std::string_view source, const Redactor& secrets) {
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(reply, "result");
  const cJSON* faces = cJSON_GetObjectItemCaseSensitive(result, "face_list");
  if (!cJSON_IsObject(reply) || !cJSON_IsObject(result) || !cJSON_IsArray(faces)) return std::nullopt;
  if (cJSON_GetArraySize(faces) == 0) return std::string("no face found\n");
  const SentStrings sent(reply, source);
  const Texts texts{sent, secrets};

  // Each row is made twice, once to measure the columns and once to write
  // it, so that only the table itself is held: a reply of many tiny faces
  // takes no more than its table.
  std::array<std::size_t, kColumns> widths{};
  const auto each_row = [&](const auto& take) {
    take(kHeader);
    int index = 0;
    const cJSON* face = nullptr;
    cJSON_ArrayForEach(face, faces) take(face_row(++index, face, texts));
  };
  each_row([&](const Row& row) {
    for (std::size_t i = 0; i < kColumns; ++i) widths[i] = std::max(widths[i], width(row[i]));
  });
  std::string table;
  each_row([&](const Row& row) {
    for (std::size_t i = 0; i < kColumns; ++i) {
      table += row[i];
      if (i + 1 < kColumns) table.append(widths[i] - width(row[i]) + 2, ' ');
    }
    table += '\n';
  });
  return table;
}

}  // namespace faceattr
