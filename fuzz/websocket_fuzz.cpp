// The WebSocket frame reader over the bytes a browser might send. The first
// input byte sets the size of the pieces the rest arrives in; the same bytes
// are also read whole, and both readings must agree on every data byte and
// every event, since TCP may cut a stream anywhere. Besides that: every step
// takes at least one byte, no control payload is over 125 bytes, a failure's
// code is one we send, and nothing is read after a close or a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/websocket.h"

namespace {

void Require(bool promise) {
  if (!promise) std::abort();
}

struct Reading {
  std::vector<uint8_t> data;
  std::string events;
};

Reading Read(std::vector<uint8_t> bytes, size_t piece) {
  qv::FrameReader reader;
  Reading reading;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t size = piece < bytes.size() - pos ? piece : bytes.size() - pos;
    uint8_t* p = bytes.data() + pos;
    size_t left = size;
    while (left > 0) {
      bool finishedBefore = reader.Finished();
      qv::FrameReader::Step step = reader.Next(p, left);
      Require(step.consumed > 0 && step.consumed <= left);
      if (finishedBefore) Require(step.consumed == left && step.event == qv::FrameReader::Event::kNone);
      switch (step.event) {
        case qv::FrameReader::Event::kData:
          Require(step.dataSize > 0 && step.data >= p && step.data + step.dataSize <= p + step.consumed);
          reading.data.insert(reading.data.end(), step.data, step.data + step.dataSize);
          break;
        case qv::FrameReader::Event::kPing:
          Require(reader.ControlSize() <= qv::kMaxControlPayload);
          reading.events += "ping:" +
                            std::string(reinterpret_cast<const char*>(reader.ControlPayload()),
                                        reader.ControlSize()) + ";";
          break;
        case qv::FrameReader::Event::kPong:
          reading.events += "pong;";
          break;
        case qv::FrameReader::Event::kClose:
          Require(reader.Finished());
          reading.events += "close:" + std::to_string(reader.CloseCode()) + ";";
          break;
        case qv::FrameReader::Event::kFail: {
          uint16_t code = reader.CloseCode();
          Require(reader.Finished());
          Require(code == qv::kCloseProtocolError || code == qv::kCloseUnsupportedData ||
                  code == qv::kCloseInvalidPayload || code == qv::kCloseTooBig);
          reading.events += "fail:" + std::to_string(code) + ";";
          break;
        }
        case qv::FrameReader::Event::kNone:
          break;
      }
      p += step.consumed;
      left -= step.consumed;
    }
    pos += size;
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::vector<uint8_t> bytes(data + 1, data + size);
  Reading cut = Read(bytes, piece);
  Reading whole = Read(bytes, bytes.size() + 1);
  Require(cut.data == whole.data);
  Require(cut.events == whole.events);
  return 0;
}
