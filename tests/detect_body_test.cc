#include "service/detect_body.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "support/files.h"

namespace faceattr {
namespace {

// What cJSON's formatted printer makes of the same object, as the service's
// other clients send it.
std::string cjson_body(const std::string& image) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(doc.get(), "image", image.c_str());
  cJSON_AddStringToObject(doc.get(), "image_type", "BASE64");
  cJSON_AddStringToObject(doc.get(), "face_field", "facetype,gender,age,beauty,emotion");
  std::unique_ptr<char, decltype(&cJSON_free)> printed(cJSON_Print(doc.get()), cJSON_free);
  return printed.get();
}

TEST(DetectBody, IsLaidOutAsCjsonPrintsItWithLineFeedsEscaped) {
  const std::string text = "QUJD\nREVG\n";
  const std::string body(whole_body(text).view());
  EXPECT_EQ(body,
            "{\n\t\"image\":\t\"QUJD\\nREVG\\n\",\n\t\"image_type\":\t\"BASE64\",\n"
            "\t\"face_field\":\t\"facetype,gender,age,beauty,emotion\"\n}");
  EXPECT_EQ(body, cjson_body(text));
}

TEST(DetectBody, HasLPlusKPlus94Bytes) {
  for (const std::string& text : {std::string(), std::string("\n"), std::string(76, 'A') + "\n" + std::string(10, '/'),
                                  std::string(100000, '+')}) {
    const auto k = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(whole_body(text).size(), text.size() + k + 94);
    EXPECT_EQ(whole_body(text).view(), cjson_body(text));
  }
}

TEST(DetectBody, EscapesWhatAToolOtherThanBase64MightWriteAsCjsonWould) {
  const std::string odd = "a\r\n\t\"\\\x01\x1f\x7f\xc3\xa9 /";
  EXPECT_EQ(whole_body(odd).view(), cjson_body(odd));
  EXPECT_EQ(escaped_length(odd), 28u);
  // Every byte that is escaped, and those beside them that are not, in
  // runs long enough for the blocks of sixteen compared at once, at every
  // offset.
  std::string every;
  for (int c = 1; c < 0x30; ++c) every += static_cast<char>(c);  // (cJSON ends a text at a zero byte)
  every += "\\]^_`az{|}~\x7f\x80\xff";
  for (std::size_t shift = 0; shift < 17; ++shift) {
    const std::string text = std::string(shift, 'A') + every + every + std::string(40, 'B') + "\n";
    const std::string body = cjson_body(text);
    EXPECT_EQ(whole_body(text).view(), body) << shift;
    EXPECT_EQ(kBodyHead.size() + escaped_length(text) + kBodyTail.size(), body.size()) << shift;
  }
  // A zero byte, which cJSON cannot hold, at every lane of a block.
  for (std::size_t at = 0; at < 17; ++at) {
    std::string text(40, 'A');
    text[at] = '\0';
    std::string escaped(40, 'A');
    escaped.replace(at, 1, "\\u0000");
    EXPECT_EQ(whole_body(text).view().substr(kBodyHead.size(), escaped.size()), escaped) << at;
  }
  // More than 50 rounds of sixteen bytes, each with the longest escapes.
  const std::string controls(16 * 60, '\x01');
  EXPECT_EQ(escaped_length(controls), controls.size() * 6);
  EXPECT_EQ(whole_body(controls).view(), cjson_body(controls));
}

// An escape goes whole or not at all, and nothing is written past the room,
// whether it ends in a run of sixteen plain bytes or one byte at a time.
TEST(DetectBody, EscapesAsMuchAsTheRoomTakesWhole) {
  const std::string text = std::string(20, 'A') + "\x01" + "\n" + std::string(40, 'B');
  struct Case {
    std::size_t room, taken, written;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{17, 17, 17}, Case{20, 20, 20}, Case{25, 20, 20}, Case{26, 21, 26},
                        Case{27, 21, 26}, Case{28, 22, 28}, Case{45, 39, 45}, Case{200, 62, 68}}) {
    std::string out(c.room + 32, '#');
    const Escaped escaped = escape_into(text, out.data(), c.room);
    EXPECT_EQ(escaped.taken, c.taken) << c.room;
    EXPECT_EQ(escaped.written, c.written) << c.room;
    EXPECT_EQ(out.substr(c.room), std::string(32, '#')) << c.room;
    const std::string whole(whole_body(text).view().substr(kBodyHead.size()));
    EXPECT_EQ(out.substr(0, escaped.written), whole.substr(0, escaped.written)) << c.room;
  }
}

// A side file made by the tool from `bytes` bytes of 0xff, with the text it
// holds, as a whole text.
struct Encoded {
  testfiles::TempDir temp{"faceattr-body"};
  std::string text;
  Expected<Base64Job> job;

  explicit Encoded(std::size_t bytes) : job(encode(bytes)) {}
  Expected<Base64Job> encode(std::size_t bytes) {
    // (A name with a control byte, which messages show as '?'.)
    const std::string image = (temp.path() / "c\x1bt.jpg").string();
    std::ofstream(image, std::ios::binary) << std::string(bytes, '\xff');
    auto side = encode_to_end(image, [&](std::string_view block) { text.append(block); });
    if (!side) return side.error();
    return Base64Job::of_file(std::move(*side));
  }
  EncodedImage image(std::uint64_t escaped) { return EncodedImage{&*job, text.size(), escaped}; }
};

// The rest of the body, read in pieces of `piece` bytes; a failure gives
// its message.
Expected<std::string> read_rest(BodyStream& body, std::size_t piece) {
  std::string streamed;
  std::string buffer(piece, '\0');
  for (;;) {
    auto given = body.read(buffer.data(), buffer.size());
    if (!given) return given.error();
    if (*given == 0) return streamed;
    streamed.append(buffer, 0, *given);
  }
}

// The body streamed from the file equals the one built from its text,
// whatever the size of the pieces asked for, and again after a rewind at
// any point.
TEST(BodyStream, GivesTheBodyBuiltWholeInPiecesOfAnySizeAndAgainAfterARewind) {
  Encoded encoded(300000);
  auto& [temp, text, job] = encoded;
  ASSERT_TRUE(job.ok()) << job.error().message;
  // A whole text's length, once escaped, is counted as it is read.
  auto image = encoded_image(*job);
  ASSERT_TRUE(image.ok()) << image.error().message;
  EXPECT_EQ(image->escaped, escaped_length(text));
  auto body = BodyStream::open(*image);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(body->size(), whole_body(text).size());
  // (Pieces of one byte split every escape, the last one's included.)
  for (std::size_t piece : {std::size_t{1} << 16, std::size_t{7}, std::size_t{1}, std::size_t{1} << 20}) {
    ASSERT_TRUE(body->rewind().ok());
    auto streamed = read_rest(*body, piece);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    EXPECT_EQ(*streamed, whole_body(text).view()) << piece;
  }
  // A rewind in the middle starts the body again from its first byte,
  // whatever was under way: in pieces of seven bytes, 24 leave the second
  // line's escaped line end given in part, 25 a block escaped in part.
  for (int reads : {24, 25}) {
    ASSERT_TRUE(body->rewind().ok());
    std::string buffer(7, '\0');
    for (int i = 0; i < reads; ++i) {
      auto given = body->read(buffer.data(), buffer.size());
      ASSERT_TRUE(given.ok()) << given.error().message;
      ASSERT_EQ(*given, 7u) << i;
    }
    ASSERT_TRUE(body->rewind().ok());
    auto streamed = read_rest(*body, std::size_t{1} << 16);
    ASSERT_TRUE(streamed.ok()) << streamed.error().message;
    EXPECT_EQ(*streamed, whole_body(text).view()) << reads;
  }
}

// A whole text's file that changed after it was measured makes no body,
// whether its size or only its time tells.
TEST(BodyStream, RefusesAFileChangedSinceItWasMeasured) {
  const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> changes = {
      {"appended", [](const std::filesystem::path& side) { std::ofstream(side, std::ios::app) << "QUJD"; }},
      {"appended, its old time put back",
       [](const std::filesystem::path& side) {
         const auto modified = std::filesystem::last_write_time(side);
         std::ofstream(side, std::ios::app) << "QUJD";
         std::filesystem::last_write_time(side, modified);
       }},
      {"rewritten in place, its size kept",
       [](const std::filesystem::path& side) {
         std::fstream(side, std::ios::in | std::ios::out | std::ios::binary) << "QUJD";
         std::filesystem::last_write_time(side, std::filesystem::last_write_time(side) + std::chrono::seconds(1));
       }},
  };
  for (const auto& [name, change] : changes) {
    Encoded encoded(3000);
    const auto& [temp, text, job] = encoded;
    ASSERT_TRUE(job.ok()) << job.error().message;
    change(temp.path() / "c\x1bt.jpg_base64");
    auto body = BodyStream::open(encoded.image(escaped_length(text)));
    ASSERT_FALSE(body.ok()) << name;
    EXPECT_EQ(body.error().message,
              "side file " + (temp.path() / "c?t.jpg_base64").string() + " changed while it was read")
        << name;
  }
}

// A text of control bytes, each escaped into six: whole blocks of them
// stream as the body built whole does.
TEST(BodyStream, StreamsBlocksOfTheLongestEscapes) {
  testfiles::TempDir temp{"faceattr-body"};
  const std::string text(200000, '\x01');
  const std::string path = (temp.path() / "controls").string();
  std::ofstream(path, std::ios::binary) << text;
  auto job = Base64Job::of_file(SideFile{path, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), text.size()});
  ASSERT_TRUE(job.ok()) << job.error().message;
  auto body = BodyStream::open(EncodedImage{&*job, text.size(), escaped_length(text)});
  ASSERT_TRUE(body.ok()) << body.error().message;
  auto streamed = read_rest(*body, std::size_t{1} << 16);
  ASSERT_TRUE(streamed.ok()) << streamed.error().message;
  EXPECT_EQ(*streamed, whole_body(text).view());
}

// A block that escapes to more than was counted while the tool wrote (the
// file changed in a way that its size and time do not show) ends the
// stream: the body never grows past the length the request stated. The
// text is several blocks long, and only its last goes past the count;
// pieces of seven bytes split escapes along the way.
TEST(BodyStream, RefusesATextLongerOnceEscapedThanCounted) {
  Encoded encoded(200000);
  const auto& [temp, text, job] = encoded;
  ASSERT_TRUE(job.ok()) << job.error().message;
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    auto body = BodyStream::open(encoded.image(escaped_length(text) - 1));
    ASSERT_TRUE(body.ok()) << body.error().message;
    std::string buffer(piece, '\0');
    std::uint64_t streamed = 0;
    for (;;) {
      auto given = body->read(buffer.data(), buffer.size());
      if (!given) {
        EXPECT_EQ(given.error().message,
                  "side file " + (temp.path() / "c?t.jpg_base64").string() + " changed while it was read");
        break;
      }
      ASSERT_NE(*given, 0u) << "the whole body was given in pieces of " << piece;
      streamed += *given;
      ASSERT_LE(streamed, body->size());
    }
  }
}

}  // namespace
}  // namespace faceattr
