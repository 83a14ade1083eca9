// The browser listener's pure parts: the HTTP request head, the request
// target and file types, the WebSocket opening and the frame reader and
// writer. Expected bytes come from RFC 6455's own examples or are written
// out by hand from the RFC's rules, never from the code under test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "web/http_request.h"
#include "web/http_response.h"
#include "web/request_target.h"
#include "web/websocket.h"

namespace {

using qv::FrameReader;
using Bytes = std::vector<uint8_t>;

// Each int is cut to its low 8 bits, so byte tables can be written as plain hex literals.
Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A browser frame written out by the RFC's rules: first byte as given, the
// mask bit, the shortest length form unless told, the mask key, the payload
// masked with it.
Bytes Masked(uint8_t first, const Bytes& payload, int lengthBits = 0, bool mask = true) {
  // This is the same key the masked samples use, so Masked(0x81, Text("Hello")) yields exactly the
  // masked text bytes tested below.
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  uint64_t n = payload.size();
  // Picks the shortest form when none is forced: 125 fits the 7-bit field, 126 and 65535 take the
  // 16-bit form with marker 126, and 65536 takes the 64-bit form with marker 127. Forcing a longer
  // form builds the non-minimal encodings the reader must refuse.
  if (lengthBits == 0) lengthBits = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  Bytes out = {first};
  uint8_t m = mask ? 0x80 : 0;
  if (lengthBits == 7) {
    // The mask bit and the length share the second byte: 5 bytes masked gives 0x85.
    out.push_back(static_cast<uint8_t>(m | n));
  } else if (lengthBits == 16) {
    out.push_back(m | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(m | 127);
    // The length goes out big-endian: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  }
  if (mask) out.insert(out.end(), key, key + 4);
  // Byte i is XORed with key byte i % 4; with mask false the payload goes out as is, which makes
  // an unmasked frame.
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(mask ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}

// A header alone announcing `length` in the 64-bit form, masked.
Bytes Header64(uint8_t first, uint64_t length) {
  // Stops after the mask key with no payload, so huge lengths can be tested without allocating
  // them; the reader must decide from the header alone.
  Bytes out = {first, 0x80 | 127};
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(length >> s));
  out.insert(out.end(), {0x37, 0xfa, 0x21, 0x3d});
  return out;
}

struct Outcome {
  Bytes data;                 // every data byte handed back, in order
  std::vector<std::string> events;  // "ping:<payload>", "pong", "close:<code>", "fail:<code>"
};

// Feeds the bytes in pieces of `piece` bytes (0: all at once).
Outcome Feed(Bytes bytes, size_t piece = 0) {
  // A fresh reader per call, so no state carries over from one outcome to the next.
  FrameReader reader;
  Outcome outcome;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Each piece is the next piece bytes or whatever remains; with piece 0 the whole input is a
    // single piece.
    size_t size = piece == 0 ? bytes.size() - pos : std::min(piece, bytes.size() - pos);
    // bytes was taken by value, so the caller's vector is untouched whatever Next does through
    // this writable pointer.
    uint8_t* p = bytes.data() + pos;
    size_t left = size;
    // The reader may stop after one frame or event, so Next is called again on the rest of the
    // same piece until it is used up; anything carried across pieces lives in the reader.
    while (left > 0) {
      FrameReader::Step step = reader.Next(p, left);
      // Every step must make progress and stay within what it was given.
      EXPECT_GT(step.consumed, 0u);
      EXPECT_LE(step.consumed, left);
      switch (step.event) {
        case FrameReader::Event::kData:
          outcome.data.insert(outcome.data.end(), step.data, step.data + step.dataSize);
          break;
        case FrameReader::Event::kPing:
          // The ping payload is taken from the reader itself, not from the step.
          outcome.events.push_back("ping:" + std::string(reinterpret_cast<const char*>(reader.ControlPayload()),
                                                         reader.ControlSize()));
          break;
        case FrameReader::Event::kPong:
          outcome.events.push_back("pong");
          break;
        case FrameReader::Event::kClose:
          // Both close and fail report reader.CloseCode(): on a close it is the peer's code, on a
          // failure the code for the reason, such as 1002 or 1009.
          outcome.events.push_back("close:" + std::to_string(reader.CloseCode()));
          break;
        case FrameReader::Event::kFail:
          outcome.events.push_back("fail:" + std::to_string(reader.CloseCode()));
          break;
        case FrameReader::Event::kNone:
          break;
      }
      // A step that consumed nothing would otherwise loop forever; the outcome gathered so far is
      // returned instead.
      if (step.consumed == 0) return outcome;
      p += step.consumed;
      left -= step.consumed;
    }
    pos += size;
  }
  return outcome;
}

// ---- RFC 6455's examples ----

TEST(WebSocketRfcExamples, AcceptValueOfTheSampleKey) {
  // The accept value is derived from the key alone, so this pins the hashing and encoding against
  // the sample pair.
  EXPECT_EQ(qv::WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketRfcExamples, UnmaskedHelloIsWhatTheWriterMakes) {
  // Section 5.7: a single-frame unmasked text message.
  uint8_t header[qv::kMaxServerFrameHeader];
  // Text with FIN gives 0x81; a length of 5 fits the 7-bit field and server frames carry no mask,
  // so the header is two bytes.
  size_t n = qv::EncodeFrameHeader(qv::kOpText, 5, header);
  Bytes frame(header, header + n);
  for (char c : std::string("Hello")) frame.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(frame, B({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
  // The unmasked ping of the same section.
  n = qv::EncodeFrameHeader(qv::kOpPing, 5, header);
  EXPECT_EQ(Bytes(header, header + n), B({0x89, 0x05}));
}

TEST(WebSocketRfcExamples, UnmaskedHelloFromABrowserIsRefused) {
  // A browser must mask. This exact frame is also text, refused first as such.
  EXPECT_EQ(Feed(B({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f})).events,
            std::vector<std::string>{"fail:1003"});
  // Its binary twin, still unmasked: a protocol error.
  EXPECT_EQ(Feed(B({0x82, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f})).events,
            std::vector<std::string>{"fail:1002"});
}

TEST(WebSocketRfcExamples, MaskedHelloIsUnmasked) {
  // Section 5.7's masked "Hello", text; then the same bytes as binary, in
  // every way of cutting them.
  const Bytes text = B({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  // Even correctly masked, text is refused with 1003, so only binary payloads come through as
  // data.
  EXPECT_EQ(Feed(text).events, std::vector<std::string>{"fail:1003"});
  Bytes binary = text;
  // 0x82 sets FIN and the binary opcode; the masked bytes stay the same.
  binary[0] = 0x82;
  // Pieces of 0 and of the whole size both feed everything at once, while 1 feeds byte by byte, so
  // every header, key and payload boundary gets cut somewhere.
  for (size_t piece = 0; piece <= binary.size(); ++piece) {
    Outcome o = Feed(binary, piece);
    EXPECT_EQ(o.data, Text("Hello")) << "pieces of " << piece;
    EXPECT_TRUE(o.events.empty());
  }
}

TEST(WebSocketRfcExamples, FragmentedHello) {
  // Section 5.7's "Hel" + "lo", as binary and masked (a browser's form).
  Bytes bytes = Masked(0x02, Text("Hel"));
  Bytes tail = Masked(0x80, Text("lo"));
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  // The data arrives as one stream across both frames, with no event at the frame boundary.
  for (size_t piece : {0, 1, 3, 7}) EXPECT_EQ(Feed(bytes, piece).data, Text("Hello"));
}

TEST(WebSocketRfcExamples, PingAndMaskedPong) {
  // A masked ping carrying "Hello" is handed back for the pong; section 5.7's
  // masked pong itself asks for nothing.
  Outcome o = Feed(Masked(0x89, Text("Hello")));
  EXPECT_EQ(o.events, std::vector<std::string>{"ping:Hello"});
  // These are the masked Hello bytes with first byte 0x8a, a pong; they give a pong event and no
  // data.
  o = Feed(B({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  EXPECT_EQ(o.events, std::vector<std::string>{"pong"});
}

TEST(WebSocketRfcExamples, LengthFormsOf256BytesAnd64KiB) {
  // Section 5.7: 256 bytes in one unmasked binary frame is 0x82 0x7E 0x0100;
  // 64 KiB is 0x82 0x7F 0x0000000000010000.
  uint8_t header[qv::kMaxServerFrameHeader];
  size_t n = qv::EncodeFrameHeader(qv::kOpBinary, 256, header);
  // 256 needs the 16-bit form: marker 126, then 0x0100.
  EXPECT_EQ(Bytes(header, header + n), B({0x82, 0x7E, 0x01, 0x00}));
  n = qv::EncodeFrameHeader(qv::kOpBinary, 65536, header);
  EXPECT_EQ(Bytes(header, header + n), B({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}));
  // 125 is the largest length in the 7-bit field and 65535 the largest in the 16-bit one; one more
  // moves to the next form.
  n = qv::EncodeFrameHeader(qv::kOpBinary, 125, header);
  EXPECT_EQ(Bytes(header, header + n), B({0x82, 125}));
  n = qv::EncodeFrameHeader(qv::kOpBinary, 65535, header);
  EXPECT_EQ(Bytes(header, header + n), B({0x82, 0x7E, 0xFF, 0xFF}));

  // The same lengths from a browser, masked, arrive byte for byte.
  for (size_t size : {125, 126, 256, 65535, 65536, 70000}) {
    Bytes payload(size);
    // The pattern changes from byte to byte, so a shifted or lost byte shows up.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    Outcome o = Feed(Masked(0x82, payload), 1000);
    EXPECT_EQ(o.data, payload) << size;
    EXPECT_TRUE(o.events.empty());
  }
}

// ---- the frame reader's rules ----

TEST(FrameReader, FrameAtTheCapPassesOneOverIsRefusedByItsHeader) {
  // A payload of exactly kMaxFramePayload bytes is allowed and delivered whole, fed in 64 KiB
  // pieces.
  Bytes payload(qv::kMaxFramePayload, 0x5a);
  Outcome o = Feed(Masked(0x82, payload), 65536);
  EXPECT_EQ(o.data.size(), qv::kMaxFramePayload);
  EXPECT_TRUE(o.events.empty());
  // One byte more: the header alone ends it, nothing of the payload is read.
  EXPECT_EQ(Feed(Header64(0x82, qv::kMaxFramePayload + 1)).events,
            std::vector<std::string>{"fail:1009"});
}

TEST(FrameReader, BadFrames) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* event;
  };
  // An empty payload for the frames that carry none.
  const Bytes none;
  // 1002 marks protocol errors: reserved bits, unknown opcodes, missing masks, a fragmented or
  // oversized control frame, a non-minimal length, a 64-bit length with its top bit set (2^63,
  // 2^64-1), a one-byte close and reserved or out-of-range codes. 1003 marks text, 1007 a close
  // reason not in UTF-8, and 1009 a legal length over the cap. In the valid closes, 0x03E8 is
  // 1000, 0x0BB8 is 3000 and 0x1387 is 4999; an empty close reports 1000.
  std::vector<Case> cases = {
      {"RSV1 set", Masked(0xC2, Text("x")), "fail:1002"},
      {"RSV2 set", Masked(0xA2, Text("x")), "fail:1002"},
      {"RSV3 set", Masked(0x92, Text("x")), "fail:1002"},
      {"opcode 3", Masked(0x83, Text("x")), "fail:1002"},
      {"opcode 7", Masked(0x87, Text("x")), "fail:1002"},
      {"opcode 0xB", Masked(0x8B, none), "fail:1002"},
      {"opcode 0xF", Masked(0x8F, none), "fail:1002"},
      {"text", Masked(0x81, Text("hi")), "fail:1003"},
      {"text fragment", Masked(0x01, Text("hi")), "fail:1003"},
      {"unmasked binary", Masked(0x82, Text("hi"), 0, false), "fail:1002"},
      {"unmasked close", Masked(0x88, none, 0, false), "fail:1002"},
      {"continuation with nothing open", Masked(0x80, Text("x")), "fail:1002"},
      {"ping in fragments", Masked(0x09, Text("x")), "fail:1002"},
      {"close in fragments", Masked(0x08, none), "fail:1002"},
      {"ping of 126 bytes", Masked(0x89, Bytes(126, 1)), "fail:1002"},
      {"length 5 in the 16-bit form", Masked(0x82, Bytes(5, 1), 16), "fail:1002"},
      {"length 200 in the 64-bit form", Masked(0x82, Bytes(200, 1), 64), "fail:1002"},
      {"length 2^63", Header64(0x82, 1ull << 63), "fail:1002"},
      {"length 2^64-1", Header64(0x82, ~0ull), "fail:1002"},
      {"length 2^63-1", Header64(0x82, (1ull << 63) - 1), "fail:1009"},
      {"length 2^32", Header64(0x82, 1ull << 32), "fail:1009"},
      {"close of one byte", Masked(0x88, B({0x03})), "fail:1002"},
      {"close code 999", Masked(0x88, B({0x03, 0xE7})), "fail:1002"},
      {"close code 1004", Masked(0x88, B({0x03, 0xEC})), "fail:1002"},
      {"close code 1005", Masked(0x88, B({0x03, 0xED})), "fail:1002"},
      {"close code 1006", Masked(0x88, B({0x03, 0xEE})), "fail:1002"},
      {"close code 1015", Masked(0x88, B({0x03, 0xF7})), "fail:1002"},
      {"close code 2000", Masked(0x88, B({0x07, 0xD0})), "fail:1002"},
      {"close code 5000", Masked(0x88, B({0x13, 0x88})), "fail:1002"},
      {"close reason not UTF-8", Masked(0x88, B({0x03, 0xE8, 0xC0, 0xAF})), "fail:1007"},
      {"close reason a surrogate", Masked(0x88, B({0x03, 0xE8, 0xED, 0xA0, 0x80})), "fail:1007"},
      {"close reason cut short", Masked(0x88, B({0x03, 0xE8, 0xE2, 0x82})), "fail:1007"},
      {"close, no payload", Masked(0x88, none), "close:1000"},
      {"close 1000", Masked(0x88, B({0x03, 0xE8})), "close:1000"},
      {"close 1001 with a reason", Masked(0x88, B({0x03, 0xE9, 'b', 'y', 'e'})), "close:1001"},
      {"close 3000", Masked(0x88, B({0x0B, 0xB8})), "close:3000"},
      {"close 4999 with UTF-8", Masked(0x88, B({0x13, 0x87, 0xC3, 0xA9, 0xE2, 0x82, 0xAC})),
       "close:4999"},
  };
  // Each case must give exactly one event and no data, and byte-by-byte feeding must give the same
  // event, so no verdict depends on how the input is cut.
  for (const Case& c : cases) {
    Outcome o = Feed(c.bytes);
    ASSERT_EQ(o.events.size(), 1u) << c.what;
    EXPECT_EQ(o.events[0], c.event) << c.what;
    EXPECT_TRUE(o.data.empty()) << c.what;
    // Cut into single bytes, the verdict is the same.
    EXPECT_EQ(Feed(c.bytes, 1).events, o.events) << c.what;
  }
}

TEST(FrameReader, BinaryWhileAMessageIsOpenIsRefused) {
  // The first frame opens a binary message with FIN clear; the 0x82 that follows is a new data
  // frame, not a continuation, sent while that message is still open.
  Bytes bytes = Masked(0x02, Text("ab"));
  Bytes second = Masked(0x82, Text("cd"));
  bytes.insert(bytes.end(), second.begin(), second.end());
  Outcome o = Feed(bytes);
  // Data already delivered from the open message stays delivered; the failure comes after it.
  EXPECT_EQ(o.data, Text("ab"));
  EXPECT_EQ(o.events, std::vector<std::string>{"fail:1002"});
}

TEST(FrameReader, ControlFramesBetweenFragmentsAndNothingAfterTheClose) {
  Bytes bytes = Masked(0x02, Text("ab"));
  // In order: a ping between fragments, a middle continuation, an empty pong, the final
  // continuation, an empty binary frame, a close, then a data frame after the close.
  for (const Bytes& more : {Masked(0x89, Text("p")), Masked(0x00, Text("cd")), Masked(0x8A, Bytes()),
                            Masked(0x80, Text("ef")), Masked(0x82, Bytes()),
                            Masked(0x88, B({0x03, 0xE8})), Masked(0x82, Text("late"))}) {
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  for (size_t piece : {0, 1, 2, 5}) {
    Outcome o = Feed(bytes, piece);
    // The empty binary frame adds nothing and the frame after the close is not delivered, so only
    // the three fragments' bytes appear.
    EXPECT_EQ(o.data, Text("abcdef")) << piece;
    // The empty pong still gives its event, and the ping's payload is kept for the reply.
    EXPECT_EQ(o.events, (std::vector<std::string>{"ping:p", "pong", "close:1000"})) << piece;
  }
}

TEST(FrameReader, ManyFramesInRandomPiecesKeepEveryByte) {
  // The fixed seed makes the stream and its cutting the same on every run.
  std::mt19937 random(12);
  Bytes stream, expected;
  for (int i = 0; i < 300; ++i) {
    // About one frame in three is up to 69999 bytes long and mostly takes the 16- or 64-bit length
    // form; the rest stay under 300 bytes.
    size_t size = random() % 3 == 0 ? random() % 70000 : random() % 300;
    Bytes payload(size);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
    expected.insert(expected.end(), payload.begin(), payload.end());
    Bytes frame = Masked(0x82, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  FrameReader reader;
  Bytes got;
  size_t pos = 0;
  while (pos < stream.size()) {
    // Pieces run from 1 to 5000 bytes, the last one cut to what remains.
    size_t size = std::min<size_t>(1 + random() % 5000, stream.size() - pos);
    size_t done = 0;
    while (done < size) {
      FrameReader::Step step = reader.Next(stream.data() + pos + done, size - done);
      // After a failure the rest of the stream means nothing, so the test stops at once.
      ASSERT_NE(step.event, FrameReader::Event::kFail);
      if (step.event == FrameReader::Event::kData) got.insert(got.end(), step.data, step.data + step.dataSize);
      done += step.consumed;
    }
    pos += size;
  }
  EXPECT_EQ(got, expected);
}

TEST(WebSocketWriter, CloseFrame) {
  std::string frame = qv::CloseFrame(1009);
  // 0x88 is FIN with close, 0x02 the payload length, and 1009 is 0x03F1 big-endian.
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), B({0x88, 0x02, 0x03, 0xF1}));
}

// ---- the HTTP request head ----

qv::HeadResult Parse(const std::string& text, qv::HttpRequest* request) {
  // Passes the text's bytes with their exact length, so embedded zero bytes reach the parser.
  return qv::ParseRequestHead(reinterpret_cast<const uint8_t*>(text.data()), text.size(), request);
}

TEST(HttpRequestHead, Table) {
  struct Case {
    const char* what;
    std::string text;
    qv::HeadStatus status;
  };
  using S = qv::HeadStatus;
  // sizeof counts the terminating zero as well, so one is subtracted to keep the zero inside the
  // value and drop the last one.
  const char zeroInValue[] = "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n";
  // Lone LF endings and leading empty lines are accepted. Only a well-formed digit.digit version
  // other than 1.0 or 1.1 gets kBadVersion; any other version text is malformed. Bytes of 0x80 and
  // up, and tabs, pass in values but not in the target.
  std::vector<Case> cases = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", S::kComplete},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", S::kComplete},
      {"lone LF line ends", "GET / HTTP/1.1\nHost: a\n\n", S::kComplete},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", S::kComplete},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", S::kComplete},
      {"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", S::kIncomplete},
      {"request line cut", "GET / HT", S::kIncomplete},
      {"nothing", "", S::kIncomplete},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", S::kBadVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", S::kBadVersion},
      {"version with letters", "GET / HTTP/1.x\r\n\r\n", S::kMalformed},
      {"version too long", "GET / HTTP/1.10\r\n\r\n", S::kMalformed},
      {"no version", "GET /\r\n\r\n", S::kMalformed},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", S::kMalformed},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", S::kMalformed},
      {"tab for a space", "GET\t/ HTTP/1.1\r\n\r\n", S::kMalformed},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", S::kMalformed},
      {"control in the target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), S::kMalformed},
      {"8-bit byte in the target", "GET /\xC3\xA9 HTTP/1.1\r\n\r\n", S::kMalformed},
      {"header without a colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", S::kMalformed},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", S::kMalformed},
      {"empty header name", "GET / HTTP/1.1\r\n: a\r\n\r\n", S::kMalformed},
      {"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", S::kMalformed},
      {"zero byte in a value", std::string(zeroInValue, sizeof zeroInValue - 1), S::kMalformed},
      {"stray CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", S::kMalformed},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", S::kMalformed},
      {"8-bit bytes in a value", "GET / HTTP/1.1\r\nX: \xC3\xA9\r\n\r\n", S::kComplete},
      {"tab in a value", "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", S::kComplete},
  };
  // Only the status is checked here; the parsed fields are tested separately.
  for (const Case& c : cases) {
    qv::HttpRequest request;
    EXPECT_EQ(Parse(c.text, &request).status, c.status) << c.what;
  }
}

TEST(HttpRequestHead, FieldsAndSize) {
  qv::HttpRequest request;
  std::string text = "GET /vnc.html?x=1 HTTP/1.1\r\nHost:  example:5800 \r\nUPGRADE: WebSocket\r\n"
                     "Connection: keep-alive, Upgrade\r\nConnection: close\r\n\r\nafter";
  qv::HeadResult r = Parse(text, &request);
  ASSERT_EQ(r.status, qv::HeadStatus::kComplete);
  // The size counts through the blank line; the five bytes of after belong to whatever follows the
  // head.
  EXPECT_EQ(r.size, text.size() - 5);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/vnc.html?x=1");
  EXPECT_EQ(request.minorVersion, 1);
  ASSERT_NE(qv::FindHeader(request, "host"), nullptr);
  // Header names match without regard to case, and the value loses its surrounding spaces but
  // keeps its inner colon.
  EXPECT_EQ(*qv::FindHeader(request, "host"), "example:5800");
  // Tokens in a list also match without case, but only whole: keep does not match keep-alive. The
  // two Connection lines are searched and counted as separate headers.
  EXPECT_TRUE(qv::HeaderHasToken(request, "upgrade", "websocket"));
  EXPECT_TRUE(qv::HeaderHasToken(request, "connection", "upgrade"));
  EXPECT_TRUE(qv::HeaderHasToken(request, "connection", "CLOSE"));
  EXPECT_FALSE(qv::HeaderHasToken(request, "connection", "keep"));
  EXPECT_EQ(qv::CountHeaders(request, "connection"), 2u);
  EXPECT_EQ(qv::FindHeader(request, "origin"), nullptr);
}

TEST(HttpRequestHead, EightKibibytesAndNoMore) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = "\r\n\r\n";
  // A head of exactly the limit is whole; one byte more is too large, also
  // when its end has not arrived yet.
  std::string exact = start + std::string(qv::kMaxRequestHead - start.size() - end.size(), 'a') + end;
  qv::HttpRequest request;
  qv::HeadResult r = Parse(exact, &request);
  EXPECT_EQ(r.status, qv::HeadStatus::kComplete);
  EXPECT_EQ(r.size, qv::kMaxRequestHead);
  std::string over = start + std::string(qv::kMaxRequestHead - start.size() - end.size() + 1, 'a') + end;
  EXPECT_EQ(Parse(over, &request).status, qv::HeadStatus::kTooLarge);
  // The first kMaxRequestHead bytes of the oversized head hold no end yet, and any end would push
  // it past the limit, so it is refused now; one byte fewer could still end in time.
  EXPECT_EQ(Parse(over.substr(0, qv::kMaxRequestHead), &request).status, qv::HeadStatus::kTooLarge);
  EXPECT_EQ(Parse(over.substr(0, qv::kMaxRequestHead - 1), &request).status,
            qv::HeadStatus::kIncomplete);
}

// ---- targets and file types ----

TEST(RequestTarget, Table) {
  using K = qv::TargetKind;
  struct Case {
    const char* target;
    K kind;
    const char* path;
  };
  // Escapes are decoded, query and fragment dropped, and absolute-form URLs reduced to their path,
  // with the scheme matched without case. Refused: dot segments, even encoded, encoded slashes or
  // backslashes, drive letters, zero bytes, empty segments, a trailing slash, broken escapes and
  // targets not starting with a slash. The %c0%ae bytes are kept as they are.
  std::vector<Case> cases = {
      {"/", K::kStartPage, ""},
      {"/?x=1", K::kStartPage, ""},
      {"/vnc.html", K::kFile, "vnc.html"},
      {"/app/ui.js?v=2#frag", K::kFile, "app/ui.js"},
      {"/a%20b.html", K::kFile, "a b.html"},
      {"/%76nc.html", K::kFile, "vnc.html"},
      {"/a+b", K::kFile, "a+b"},
      {"/.well-known", K::kFile, ".well-known"},
      {"/..x", K::kFile, "..x"},
      {"/%c0%ae%c0%ae/x", K::kFile, "\xc0\xae\xc0\xae/x"},
      {"http://host:5800/vnc.html", K::kFile, "vnc.html"},
      {"HTTP://host", K::kStartPage, ""},
      {"/..", K::kRefused, ""},
      {"/../etc/passwd", K::kRefused, ""},
      {"/app/../../etc/passwd", K::kRefused, ""},
      {"/app/./ui.js", K::kRefused, ""},
      {"/%2e%2e/etc/passwd", K::kRefused, ""},
      {"/%2E%2e/etc/passwd", K::kRefused, ""},
      {"/.%2e/etc/passwd", K::kRefused, ""},
      {"/%2e", K::kRefused, ""},
      {"/%2fetc%2fpasswd", K::kRefused, ""},
      {"/app%2f..%2f..%2fetc", K::kRefused, ""},
      {"/..%5c..%5cetc", K::kRefused, ""},
      {"/a\\b", K::kRefused, ""},
      {"/C:/x", K::kRefused, ""},
      {"/c%3a/x", K::kRefused, ""},
      {"/vnc.html%00.png", K::kRefused, ""},
      {"//etc/passwd", K::kRefused, ""},
      {"/app/", K::kRefused, ""},
      {"/a%", K::kRefused, ""},
      {"/a%2", K::kRefused, ""},
      {"/a%zz", K::kRefused, ""},
      {"vnc.html", K::kRefused, ""},
      {"*", K::kRefused, ""},
      {"http://host/../etc/passwd", K::kRefused, ""},
  };
  for (const Case& c : cases) {
    qv::RequestTarget t = qv::ResolveTarget(c.target);
    EXPECT_EQ(t.kind, c.kind) << c.target;
    // Paths are compared only for files; refused and start-page results carry no path worth
    // checking.
    if (c.kind == K::kFile) {
      EXPECT_EQ(t.path, c.path) << c.target;
    }
  }
  // rawPath keeps the path without its query, also when the target is in absolute form, so the
  // socket endpoint is matched on it.
  EXPECT_EQ(qv::ResolveTarget("/websockify?token=1").rawPath, qv::kWebSocketPath);
  EXPECT_EQ(qv::ResolveTarget("http://h:1/websockify").rawPath, qv::kWebSocketPath);
}

TEST(RequestTarget, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  std::vector<Case> cases = {
      {"vnc.html", "text/html; charset=utf-8"},
      {"app/ui.js", "text/javascript; charset=utf-8"},
      {"app/styles/base.css", "text/css; charset=utf-8"},
      {"app/images/icons/novnc-16x16.png", "image/png"},
      {"app/images/alt.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"app/locale/de.json", "application/json"},
      {"VNC.HTML", "text/html; charset=utf-8"},
      {"app/sounds/bell.mp3", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"html", "application/octet-stream"},
      {"a.jsx", "application/octet-stream"},
  };
  // The type follows the last extension without regard to case; a name with no dot, like html, or
  // an unknown extension such as .jsx gets the generic binary type.
  for (const Case& c : cases) EXPECT_STREQ(qv::ContentTypeFor(c.path), c.type) << c.path;
}

// ---- the WebSocket opening ----

// The head's header lines and the blank line that ends it.
qv::HttpRequest Request(const std::string& lines) {
  qv::HttpRequest request;
  // Appends the blank line that ends a head, so callers pass header lines only.
  EXPECT_EQ(Parse(lines + "\r\n", &request).status, qv::HeadStatus::kComplete) << lines;
  return request;
}

TEST(WebSocketOpening, Decisions) {
  const std::string line = "GET /websockify HTTP/1.1\r\n";
  const std::string host = "Host: 127.0.0.1:5800\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  // A request that passes every check; each case below drops, doubles or changes one part of it.
  const std::string good = host + upgrade + key + version;
  struct Case {
    const char* what;
    std::string text;
    int status;
  };
  // 101 accepts; 403 means an Origin other than this very host and port, null included; 400 means
  // a malformed opening; 426 means a missing or different version.
  std::vector<Case> cases = {
      {"the RFC's request", line + good, 101},
      {"keep-alive, Upgrade", line + host + "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + key + version, 101},
      {"our own page as origin", line + good + "Origin: http://127.0.0.1:5800\r\n", 101},
      {"another site as origin", line + good + "Origin: http://example.com\r\n", 403},
      {"our host on another port", line + good + "Origin: http://127.0.0.1:8080\r\n", 403},
      {"a null origin", line + good + "Origin: null\r\n", 403},
      {"HTTP/1.0", "GET /websockify HTTP/1.0\r\n" + good, 400},
      {"no Host", line + upgrade + key + version, 400},
      {"two Hosts", line + host + good, 400},
      {"no Upgrade", line + host + "Connection: Upgrade\r\n" + key + version, 400},
      {"Upgrade to something else", line + host + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key + version, 400},
      {"no Connection: Upgrade", line + host + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key + version, 400},
      {"no key", line + host + upgrade + version, 400},
      {"two keys", line + good + key, 400},
      {"a key of 15 bytes", line + host + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n" + version, 400},
      {"a key with a bad character", line + host + upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n" + version, 400},
      {"version 8", line + host + upgrade + key + "Sec-WebSocket-Version: 8\r\n", 426},
      {"no version", line + host + upgrade + key, 426},
  };
  // DecideUpgrade sees only the parsed request, so each decision rests on the headers alone.
  for (const Case& c : cases) EXPECT_EQ(qv::DecideUpgrade(Request(c.text)).status, c.status) << c.what;
}

TEST(WebSocketOpening, AnswerAndSubprotocol) {
  const std::string base =
      "GET /websockify HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  qv::UpgradeDecision d = qv::DecideUpgrade(Request(base));
  // Without a subprotocol the answer carries exactly these three headers.
  EXPECT_EQ(qv::UpgradeResponse(d),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // binary is picked out of a list of offers, and the answer names it.
  d = qv::DecideUpgrade(Request(base + "Sec-WebSocket-Protocol: base64, binary\r\n"));
  EXPECT_TRUE(d.binaryProtocol);
  EXPECT_NE(qv::UpgradeResponse(d).find("\r\nSec-WebSocket-Protocol: binary\r\n"), std::string::npos);
  d = qv::DecideUpgrade(Request(base + "Sec-WebSocket-Protocol: base64\r\n"));
  EXPECT_FALSE(d.binaryProtocol);
  EXPECT_EQ(qv::UpgradeResponse(d).find("Sec-WebSocket-Protocol"), std::string::npos);
  // Subprotocol names are exact.
  EXPECT_FALSE(qv::DecideUpgrade(Request(base + "Sec-WebSocket-Protocol: Binary\r\n")).binaryProtocol);
}

TEST(HttpResponse, PlainAnswer) {
  // Content-Length 23 is the body "405 Method Not Allowed" plus its newline: 3+1+6+1+3+1+7+1. The
  // extra header lines come before the fixed ones.
  EXPECT_EQ(qv::PlainResponse(405, {"Allow: GET"}),
            "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 23\r\nConnection: close\r\n\r\n405 Method Not Allowed\n");
}

}  // namespace
