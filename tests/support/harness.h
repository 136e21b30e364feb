#pragma once
// A launched Receiver on fakes, with helpers to connect a phone and read what happened.
#include <gtest/gtest.h>

#include "app/receiver.h"
#include "link/protocol.h"
#include "tests/support/fakes.h"

namespace korvane::fakes {

struct Harness {
  FakeServices fake;
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();

  explicit Harness(bool loopback = true) {
    if (loopback) fake.typicalDevices();
  }
  ~Harness() {
    receiver->shutdown();
    fake.loop.runBackground();
  }

  void launch() { receiver->applicationDidFinishLaunching(); }

  // Launches, connects a paired phone, and forgets what launching logged.
  std::shared_ptr<FakeChannel> connected() {
    launch();
    auto channel = fake.bluetooth.connect();
    fake.log.lines.clear();
    return channel;
  }

  // Status keys shown since the log was last cleared (texts are "en:<key>" in the fake tables).
  std::vector<std::string> statuses() const {
    std::vector<std::string> keys;
    for (const auto& line : fake.log.lines)
      if (line.rfind("en:", 0) == 0) keys.push_back(line.substr(3));
    return keys;
  }

  // Every connection field at its between-connections value.
  void expectNoConnection() const {
    EXPECT_EQ(receiver->link, nullptr);
    EXPECT_FALSE(receiver->incoming.has_value());
    EXPECT_EQ(receiver->timeout, nullptr);
    EXPECT_FALSE(receiver->stream->view().output);
    EXPECT_FALSE(receiver->stream->view().queue);
    EXPECT_EQ(receiver->request, link::RequestNone);
    EXPECT_EQ(receiver->stream->view().heard, 0);
    EXPECT_EQ(receiver->stream->view().previous, 0);
    EXPECT_EQ(receiver->stream->view().frames, 0);
    EXPECT_EQ(fake.loop.liveTimers(), 0u);
  }
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes BigEndian32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

inline Bytes TextRequest(const Bytes& text) { return Concat({BigEndian32(std::uint32_t(text.size())), text}); }

// A PCM frame: the tag and 320 samples, each `sample` unless a generator is given.
inline Bytes Frame(std::int16_t sample, std::string_view tag = "PCM!") {
  Bytes out(tag.begin(), tag.end());
  for (int i = 0; i < 320; ++i) {
    out.push_back(std::uint8_t(std::uint16_t(sample) & 0xFF));
    out.push_back(std::uint8_t(std::uint16_t(sample) >> 8));
  }
  return out;
}

// A PCM frame of loud noise (its own for each seed): no period to take out, so it cannot be played faster.
inline Bytes NoiseFrame(std::uint32_t seed, std::string_view tag = "PCM!") {
  Bytes out(tag.begin(), tag.end());
  for (int i = 0; i < 320; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const auto sample = std::uint16_t(std::int16_t(std::int32_t(seed >> 16) - 32768) / 2);
    out.push_back(std::uint8_t(sample & 0xFF));
    out.push_back(std::uint8_t(sample >> 8));
  }
  return out;
}

}  // namespace korvane::fakes
